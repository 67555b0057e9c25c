// The console keys on a pseudo-terminal: keys read as they arrive (a lone ESC stays alone),
// and a daemon started as a background job that leaves the terminal to the foreground.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::Daemon;
using harness::DaemonOptions;
using harness::FtpClient;

/// The process state letter from /proc (T: stopped).
char ProcessState(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST(Keys, EscapeAndALetterHalfASecondApartAreNoAltQ)
{
    DaemonOptions options;
    options.PseudoTerminal = true;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    daemon.Process().Type("\x1b");
    std::this_thread::sleep_for(500ms);
    daemon.Process().Type("q");
    // A lone ESC, then a plain q: nothing happens.
    EXPECT_FALSE(daemon.Process().Wait(1500ms).has_value());
    EXPECT_FALSE(std::filesystem::exists(daemon.Dir() / "VUSKDOWN"));
    // Typed together they are Alt+Q.
    daemon.Process().Type("\x1bq");
    EXPECT_EQ(daemon.Process().Wait(10s), 0);
    EXPECT_TRUE(std::filesystem::exists(daemon.Dir() / "VUSKDOWN"));
}

TEST(Keys, BackgroundJobIsNeverStoppedByItsTerminal)
{
    DaemonOptions options;
    options.PseudoTerminal = true;
    options.Background = true;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    // Keys typed at the terminal belong to the foreground job, not to the daemon.
    daemon.Process().Type("x\x1bq");
    std::this_thread::sleep_for(1s); // more than a sweep: a daemon that read them would have
    FtpClient client;
    std::string greeting;
    ASSERT_TRUE(daemon.Connect(client, &greeting)) << "state " << ProcessState(daemon.Process().Pid());
    EXPECT_TRUE(greeting.starts_with("220 ")) << greeting;
    EXPECT_NE(ProcessState(daemon.Process().Pid()), 'T');
    EXPECT_FALSE(std::filesystem::exists(daemon.Dir() / "VUSKDOWN"));
    EXPECT_EQ(daemon.Stop(), 0);
}

} // namespace
