// Account files under crash and contention: vuskacct killed at random moments in the middle
// of adds and password changes, while the daemon logs a user in from the same files. The
// files must hold only whole records afterwards, each name once, each password one we set.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_files.hpp"
#include "accounts/record_codec.hpp"
#include "tests/harness/daemon.hpp"

namespace
{

using namespace std::chrono_literals;

const bool kCheapVerifiers = setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1) == 0;

// The runs killed at random skip the leak check at exit: a kill that lands while the leak
// checker inspects the process makes the checker report that it lost the process, which is
// no fault of vuskacct. Every other sanitizer check stays on.
const std::string kNoLeakCheck = [] {
    const char* old = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (old && *old ? std::string(old) + ":" : "") + "detect_leaks=0";
}();

constexpr int kUsers = 12;
// Each run starts vuskacct; a sanitizer build starts it several times slower, so it runs fewer
// within the test's time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRuns = 80;
#else
constexpr int kRuns = 300;
#endif
const std::vector<std::string> kPasswords{"first1", "second2", "third3"};

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string UserName(int n)
{
    return "user" + std::to_string(n);
}

/// Every record of the users file whole: a name within its capacity, flags a record can
/// have, a live name at most once and a password that is one of those set for it.
void ExpectWholeUsersFile(const std::filesystem::path& path)
{
    const std::vector<std::uint8_t> bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size() % kUserRecordSize, 0u) << "a record was cut short";
    std::set<std::string> names;
    for (std::size_t at = 0; at < bytes.size(); at += kUserRecordSize)
    {
        TUserBytes raw;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kUserRecordSize, raw.begin());
        const std::size_t id = at / kUserRecordSize;
        ASSERT_LE(raw[UserLayout::kUserName], UserLayout::kUserNameCapacity) << "record " << id;
        ASSERT_LE(raw[UserLayout::kRecordFlags], kRecordDeleted) << "record " << id;
        const UserRecord user = DecodeUser(raw);
        if (user.Deleted())
            continue;
        const std::string name = user.UserName.str();
        EXPECT_TRUE(names.insert(name).second) << "record " << id << ": " << name << " twice";
        if (name == "steady")
        {
            EXPECT_TRUE(PasswordMatches(user, "steadypw"));
            continue;
        }
        bool known = false;
        for (const std::string& password : kPasswords)
            known = known || PasswordMatches(user, password);
        EXPECT_TRUE(known) << "record " << id << ": " << name << " has a password nobody set";
    }
}

TEST(AccountFilesUnderKills, KilledAddsAndChangesLeaveWholeRecordsWhileLoginsGoOn)
{
    ASSERT_TRUE(kCheapVerifiers);
    harness::TempDir drive;
    std::filesystem::create_directories(drive / "ftp");
    harness::DaemonOptions options;
    options.ExtraConfig = "[drives]\r\nC: " + drive.Path().string() + "\r\n";
    harness::Daemon daemon(options);
    const auto dir = daemon.Dir().Path();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-au", "steady", "steadypw"},
          std::vector<std::string>{"-as", "C:/ftp", "ftp", "r--v-r--v-r--v-", "0", "0"}})
        ASSERT_EQ(harness::RunAcct(dir, args).ExitCode, 0);
    ASSERT_TRUE(daemon.Start());

    std::atomic<bool> running{true};
    std::atomic<int> logins{0};
    std::atomic<int> refused{0};
    std::string firstRefusal;
    std::thread loginLoop([&] {
        while (running)
        {
            harness::FtpClient client;
            std::string reply = "<no greeting>";
            if (daemon.Connect(client))
            {
                reply = "<no reply to USER>";
                if (client.SendLine("USER steady") && client.ReadReply(30s) && client.SendLine("PASS steadypw"))
                    reply = client.ReadReply(30s).value_or("<no reply to PASS>");
            }
            if (reply.starts_with("230 "))
                ++logins;
            else if (refused++ == 0)
                firstRefusal = reply;
            client.SendLine("QUIT");
            client.ReadUntilClose(10s);
        }
    });

    // How long a whole run takes here and now: the kills are spread over that time, so they
    // land before, during and after the writes.
    const auto started = std::chrono::steady_clock::now();
    for (int probe = 0; probe < 3; ++probe)
        ASSERT_EQ(harness::RunAcct(dir, {"-au", "probe" + std::to_string(probe), kPasswords[0]}).ExitCode, 0);
    const auto wholeRun =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 3;

    std::mt19937 random(20261216);
    int kills = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        const int n = static_cast<int>(random() % kUsers);
        const std::string& password = kPasswords[random() % kPasswords.size()];
        const std::string& guess = kPasswords[random() % kPasswords.size()];
        const std::vector<std::string> args =
            random() % 2 ? std::vector<std::string>{VUSKACCT_PATH, "-au", UserName(n), password}
                         : std::vector<std::string>{VUSKACCT_PATH, "-cupc", UserName(n), guess, password};
        harness::Child acct(args, dir, false, false, {kNoLeakCheck});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (wholeRun.count() * 5 / 4 + 1)));
        acct.Signal(SIGKILL);
        const std::optional<int> code = acct.Wait(30s);
        ASSERT_TRUE(code.has_value()) << "vuskacct did not end";
        kills += *code == 128 + SIGKILL ? 1 : 0;
        if (run % 50 == 49)
            ExpectWholeUsersFile(dir / "vuskd.usr");
    }
    running = false;
    loginLoop.join();

    std::printf("account files: %d runs of vuskacct (a whole run %lld us), %d killed before their end; %d "
                "logins meanwhile, %d refused\n",
                kRuns, static_cast<long long>(wholeRun.count()), kills, logins.load(), refused.load());
    ExpectWholeUsersFile(dir / "vuskd.usr");
    EXPECT_GT(kills, 0);
    EXPECT_LT(kills, kRuns);
    EXPECT_GT(logins.load(), 0);
    EXPECT_EQ(refused.load(), 0) << firstRefusal;
    // Whatever the kills left behind, the manager still works on the files.
    const harness::RunResult add = harness::RunAcct(dir, {"-au", "afterwards", kPasswords[0]});
    EXPECT_EQ(add.ExitCode, 0) << add.Out;
    ExpectWholeUsersFile(dir / "vuskd.usr");
}

} // namespace
