// The harness turns a sanitizer report written by a child process into a failed test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/harness/process.hpp"

namespace
{

/// A child that writes a report where its sanitizer options send it, as a sanitizer would.
void ChildThatReports()
{
    harness::TempDir dir;
    const auto result = harness::Run(
        {"/bin/sh", "-c", R"(echo "ERROR: AddressSanitizer: heap-use-after-free" > "${ASAN_OPTIONS##*log_path=}.4242")"},
        dir.Path());
    ASSERT_EQ(result.ExitCode, 0) << result.Out;
}

TEST(ChildSanitizerReports, AReportFailsTheTest)
{
    EXPECT_NONFATAL_FAILURE(ChildThatReports(), "heap-use-after-free");
}

TEST(ChildSanitizerReports, EachSanitizerGetsALogPathAfterTheOptionsAlreadySet)
{
    harness::TempDir dir;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    {
        const char* old = std::getenv(name);
        const auto result = harness::Run({"/bin/sh", "-c", std::string("printf %s \"$") + name + "\""}, dir.Path());
        const std::string before = old && *old ? std::string(old) + ":" : std::string();
        EXPECT_TRUE(result.Out.starts_with(before + "log_path=/")) << name << ": " << result.Out;
        EXPECT_TRUE(result.Out.ends_with("/report")) << name << ": " << result.Out;
    }
}

} // namespace
