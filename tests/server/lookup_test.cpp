// Host-name lookups of new clients on the running daemon: done by each session, with a
// deadline of their own, never holding up the admission of others; and switched off.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"
#include "tests/harness/wait.hpp"

namespace
{

using namespace std::chrono_literals;
using harness::Daemon;
using harness::DaemonOptions;
using harness::FtpClient;

/// Environment that makes every getnameinfo and getaddrinfo of the daemon take ms.
std::vector<std::string> SlowResolver(int ms)
{
    std::string asan = "ASAN_OPTIONS=";
    // Options already set are kept in front, separated by a colon: an inherited "a=1" gives
    // "ASAN_OPTIONS=a=1:verify_asan_link_order=0". With none set, the entry holds the link-order
    // option alone.
    if (const char* old = std::getenv("ASAN_OPTIONS"))
        asan += std::string(old) + ":";
    asan += "verify_asan_link_order=0"; // the shim is preloaded ahead of the sanitizer
    return {std::string("LD_PRELOAD=") + SLOW_RESOLVER_PATH, "VUSK_SLOW_RESOLVER_MS=" + std::to_string(ms), asan};
}

/// The host text the daemon found for 127.0.0.1 with a resolver that answers at once.
std::string LocalHostText()
{
    Daemon daemon;
    if (!daemon.Start())
        return "";
    FtpClient client;
    daemon.Connect(client);
    const std::string prefix = "ftp request from ";
    // The awaited text comes after the host and the address on its line, so both are in the
    // console before the host is cut out.
    daemon.WaitForOutput(" - accepted socket ");
    const std::string console = daemon.Output();
    const std::size_t at = console.find(prefix);
    return console.substr(at + prefix.size(), console.find(" [127.0.0.1]", at) - at - prefix.size());
}

TEST(Lookup, ASlowResolverDelaysNoOtherClient)
{
    constexpr int kClients = 20;
    const std::string host = LocalHostText();
    ASSERT_NE(host, "hostname not found") << "this test needs a name for 127.0.0.1";
    DaemonOptions options;
    options.Environment = SlowResolver(1000); // reverse and forward lookup: 2 s a client
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    std::vector<FtpClient> clients(kClients);
    // No greeting is read in this loop. Waiting for each one before the next connect would keep
    // the lookups from overlapping, and the test would prove nothing.
    for (FtpClient& client : clients)
        ASSERT_TRUE(client.Connect(daemon.Port()));
    // Looked up one after the other, the last would wait 40 s; side by side, all are
    // greeted after about one lookup.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (FtpClient& client : clients)
    {
        // All clients share one deadline, so the time left shrinks from one read to the next; the
        // clamp below keeps a passed deadline from becoming a negative wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        const std::optional<std::string> greeting = client.ReadReply(std::max(left, 0ms));
        ASSERT_TRUE(greeting.has_value());
        EXPECT_TRUE(greeting->starts_with("220 ")) << *greeting;
    }
    // Each console line is whole, and names the confirmed host.
    const std::string line = "ftp request from " + host + " [127.0.0.1] - accepted socket ";
    // A greeting may arrive before its console line, hence the wait. Only an unbroken line matches
    // the full text, so two lines mixed together would leave the count short of 20.
    ASSERT_TRUE(harness::WaitUntil([&] {
        const std::string console = daemon.Output();
        int count = 0;
        for (std::size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1))
            ++count;
        return count == kClients;
    })) << daemon.Output();
    EXPECT_TRUE(daemon.WaitForLog("Connection from " + host + " [127.0.0.1]\r\n"));
}

struct NotFoundCase
{
    const char* Name;
    std::string Config;
};

class LookupNotFoundTest : public ::testing::TestWithParam<NotFoundCase>
{
};

// Both cases must end in the same host text: in one the 3 s lookup overruns a deadline of 1 s, in
// the other lookups are switched off. Neither may cost the client its greeting.
TEST_P(LookupNotFoundTest, ClientIsGreetedAsNotFound)
{
    DaemonOptions options;
    options.Environment = SlowResolver(3000);
    options.ExtraConfig = GetParam().Config;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.Start());
    FtpClient client;
    std::string greeting;
    ASSERT_TRUE(daemon.Connect(client, &greeting));
    EXPECT_TRUE(greeting.starts_with("220 ")) << greeting;
    EXPECT_TRUE(daemon.WaitForOutput("ftp request from hostname not found [127.0.0.1] - accepted socket "));
    EXPECT_TRUE(daemon.WaitForLog("Connection from hostname not found [127.0.0.1]\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupNotFoundTest,
                         ::testing::Values(NotFoundCase{"DeadlinePassed", "dns_timeout: 1\r\n"},
                                           NotFoundCase{"LookupsOff", "reverse_lookup: 0\r\n"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The same deny rule is tried with lookups on and off. It names the host, so it can match only
// when the session has learned that name; without it the login succeeds.
TEST(Lookup, NameRulesSelectByTheConfirmedName)
{
    const std::string host = LocalHostText();
    ASSERT_NE(host, "hostname not found") << "this test needs a name for 127.0.0.1";
    setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
    for (const bool lookups : {true, false})
    {
        // Declared before the daemon and so destroyed after it: the directory behind C: exists for
        // as long as the daemon object does.
        harness::TempDir drive;
        std::filesystem::create_directories(drive / "ftp/pub");
        DaemonOptions options;
        // The lookup setting comes ahead of the first section header, so that it does not fall
        // under [drives] or [accessrules].
        options.ExtraConfig = std::string("reverse_lookup: ") + (lookups ? "1" : "0") + "\r\n[drives]\r\nC: " +
                              drive.Path().string() + "\r\n[accessrules]\r\nname=" + host + "|deny\r\n";
        Daemon daemon(options);
        // These runs finish before the daemon starts, and their order matters: the third refers to
        // both the user and the group named in the first two.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"-au", "demo", "secret"},
                 {"-ag", "users"},
                 {"-am", "users", "demo"},
                 {"-as", "C:/ftp/pub", "pub", ".....r--v-.....", "0", "0"}})
            ASSERT_EQ(harness::RunAcct(daemon.Dir().Path(), args).ExitCode, 0);
        ASSERT_TRUE(daemon.Start());
        FtpClient client;
        ASSERT_TRUE(daemon.Connect(client));
        ASSERT_TRUE(client.SendLine("USER demo"));
        ASSERT_TRUE(client.ReadReply().has_value());
        ASSERT_TRUE(client.SendLine("PASS secret"));
        const std::string reply = client.ReadReply().value_or("<none>");
        // With lookups on, a reply starting with 230 is the failure; with them off, any other
        // reply is.
        EXPECT_EQ(reply.starts_with("230"), !lookups) << "lookups " << lookups << ": " << reply;
        if (lookups)
            EXPECT_TRUE(daemon.WaitForLog("Client access not allowed")) << daemon.Log();
        else
            EXPECT_EQ(daemon.Log().find("Client access not allowed"), std::string::npos) << daemon.Log();
    }
}

} // namespace
