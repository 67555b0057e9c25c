// REST, SIZE, RETR and STOR against the running daemon: replies, bytes on the data connection,
// files on disk, usage-log lines and the user's statistics.
#include <sys/mount.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using filedrive::FileDriveTest;
using harness::DataConnection;
using harness::FtpClient;

// Drives transfers as a client would and checks the outcome from several sides. SetUp lays out the
// drive first, and a test then starts the daemon, mostly through StartWithShares, so extra files
// and attributes are made before that call. Commands without data go through Say or Walk, while
// Retrieve and Store open a passive connection, send the command, move the bytes and read the
// closing reply, in that order. What the client saw is then compared with the files on disk, the
// latest matching log message and the figures Statistics decodes from the users file.
const std::string kRefused = "550 Requested action not taken.\r\n";
const std::string kComplete = "226 Transfer complete.\r\n";
const std::string kAborted = "426 Connection closed; transfer aborted.\r\n";

/// DownloadKB, DownloadCount, UploadKB, UploadCount.
using TStatistics = std::array<std::int32_t, 4>;

/// A transfer as the client saw it: the first reply, the bytes, the final reply.
struct TSeen
{
    // When this does not start with 150 the transfer never began, and Bytes and Final stay empty.
    std::string First;
    std::string Bytes;
    std::string Final;
};

/// Bytes 0, 1, 2, ... (mod 251) of the given length: every offset tells where it came from.
std::string Pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    // 251 does not divide the usual power-of-two buffer sizes, so a lost or repeated block shows:
    // 1024 % 251 is 20, and data shifted by 1024 bytes no longer matches.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// More than 2^32 (4294967296), so a size or offset kept in 32 bits gives a wrong answer.
constexpr std::uintmax_t kOverFourGiB = 5'000'000'000;

/// Drive C: holds ftp/pub (r for everybody, w too in ftp/pub/up) and closed (no share).
class TransferTest : public FileDriveTest
{
protected:
    void SetUp() override
    {
        WriteFile(drive_ / "ftp/pub/file.txt", "data\r\n");
        WriteFile(drive_ / "ftp/pub/f150.bin", Pattern(150));
        WriteFile(drive_ / "ftp/pub/f1023.bin", Pattern(1023));
        WriteFile(drive_ / "ftp/pub/f2048.bin", Pattern(2048));
        WriteFile(drive_ / "ftp/pub/empty.txt", "");
        WriteFile(drive_ / "ftp/pub/hidden.txt", "hidden");
        WriteFile(drive_ / "closed/secret.txt", "secret");
        std::filesystem::create_directories(drive_ / "ftp/pub/up");
        WriteFile(drive_ / "ftp/pub/big.bin", "");
        // Growing the file by resize writes no data, so the new range reads back as zero bytes.
        // SparseFileOverFourGiBResumesNearItsEnd relies on that.
        std::filesystem::resize_file(drive_ / "ftp/pub/big.bin", kOverFourGiB);
        // The result is kept because the attribute may fail to be set; checks that need a hidden
        // file run only when this is true.
        hidden_ = SetAttributes(drive_ / "ftp/pub/hidden.txt", "0x2");
    }

    void StartWithShares(const std::string& daemonSettings = "")
    {
        // The shares are entered between making the daemon and starting it. The one on up is
        // needed for uploads, since pub alone grants no write. After login, relative names resolve
        // against ftp/pub.
        MakeDaemon(daemonSettings);
        Share("C:/ftp/pub", "r----");
        Share("C:/ftp/pub/up", "rw---");
        StartAndLogIn();
    }

    /// PASV, then a connection to the port it announced.
    static DataConnection Passive(FtpClient& client)
    {
        const std::string reply = Say(client, "PASV");
        DataConnection data;
        const std::optional<int> port = harness::PassivePort(reply);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // The test of port comes first so that an empty optional is never dereferenced.
        EXPECT_TRUE(port && data.Connect(*port)) << reply;
        return data;
    }

    static TSeen Retrieve(FtpClient& client, const std::string& name)
    {
        // The data connection is made before RETR is sent, so the daemon has a peer as soon as it
        // answers 150.
        DataConnection data = Passive(client);
        TSeen seen;
        seen.First = Say(client, "RETR " + name);
        if (!seen.First.starts_with("150"))
            return seen;
        // The data is drained before the final reply is read: a file larger than the socket
        // buffers cannot finish while nobody reads. The placeholder texts make a missing end or
        // reply show up as a failed comparison.
        seen.Bytes = data.ReadAll().value_or("<no end of data>");
        seen.Final = client.ReadReply().value_or("<no reply>");
        return seen;
    }
    TSeen Retrieve(const std::string& name) { return Retrieve(client_, name); }

    TSeen Store(const std::string& name, const std::string& bytes)
    {
        DataConnection data = Passive(client_);
        TSeen seen;
        seen.First = Say("STOR " + name);
        if (!seen.First.starts_with("150"))
            return seen;
        EXPECT_TRUE(data.Send(bytes));
        // Closing the data connection is what marks the end of the upload. Without it the daemon
        // would go on waiting for bytes and the final reply would not come.
        data.Close();
        seen.Final = client_.ReadReply().value_or("<no reply>");
        return seen;
    }

    /// The statistics of demo (user id 0) as the users file holds them now.
    TStatistics Statistics() const
    {
        // The file is opened afresh on each call, so the figures include what the daemon has
        // written since the last one.
        std::ifstream users(daemon_->Dir().Path() / "vuskd.usr", std::ios::binary);
        // 34 bytes reach just past the fourth figure: 18 bytes in front, then 4 * 4. The zero fill
        // makes bytes missing from a short file count as 0.
        std::array<char, 34> head{};
        users.read(head.data(), head.size());
        TStatistics figures{};
        for (std::size_t i = 0; i < figures.size(); ++i)
        {
            // The figures are little-endian, so the highest byte is shifted in first: 24 01 00 00
            // gives 0x124, or 292. The cast to unsigned char keeps bytes from 0x80 up from being
            // sign-extended over the others.
            std::uint32_t value = 0;
            for (int b = 3; b >= 0; --b)
                value = value << 8 | static_cast<unsigned char>(head[18 + 4 * i + static_cast<std::size_t>(b)]);
            figures[i] = static_cast<std::int32_t>(value);
        }
        return figures;
    }

    bool hidden_ = false;
};

// The size is that of the whole file even when REST makes the daemon send less. The reply says
// ASCII, yet the tests expect the bytes unchanged, including the bare 10 and 13 inside Pattern.
std::string Opening(const std::string& arg, const std::string& size)
{
    return "150 Opening ASCII mode data connection for \"" + arg + "\" (" + size + " bytes).\r\n";
}

std::string OpeningStor(const std::string& arg)
{
    return "150 Opening ASCII mode data connection for \"" + arg + "\".\r\n";
}

/// "Sent file" log line of a completed RETR, the seconds left open.
void ExpectSentLine(const std::string& message, const std::string& local, const std::string& size)
{
    const std::string front = "Sent file \"" + local + "\", " + size + " bytes in ";
    EXPECT_TRUE(message.starts_with(front) && message.ends_with(" seconds.")) << message;
}

// Names match without regard to case. For the pattern *.txt, empty.txt sorts before file.txt,
// hence 0. In the unshared directory a missing file gets the same reply as an existing one, so the
// answer does not reveal which names exist.
TEST_F(TransferTest, SizeAnswersInTheFormClientsRead)
{
    StartWithShares();
    Walk({
        {"SIZE file.txt", "213 6\r\n"},
        {"SIZE /FTP/PUB/FILE.TXT", "213 6\r\n"},
        {"SIZE empty.txt", "213 0\r\n"},
        {"SIZE big.bin", "213 5000000000\r\n"},
        // A pattern takes its first match in name order.
        {"SIZE *.txt", "213 0\r\n"},
        {"SIZE fi?e.*", "213 6\r\n"},
        {"SIZE missing.txt", "550 Unable to SIZE file.\r\n"},
        {"SIZE /closed/secret.txt", "550 No access to read file.\r\n"},
        {"SIZE /closed/missing.txt", "550 No access to read file.\r\n"},
    });
    if (hidden_)
    {
        EXPECT_EQ(Say("SIZE hidden.txt"), "550 Unable to SIZE file.\r\n");
    }
}

// No file is named yet, so the offset cannot be checked against a size. Text that is no number is
// accepted too; the "REST abc" case of RestartTest shows that the next RETR then starts at 0.
TEST_F(TransferTest, RestAgreesToAnyOffset)
{
    StartWithShares();
    for (const char* line : {"REST 100", "REST 0", "REST 5000000000", "REST abc", "REST -5", "REST"})
        EXPECT_EQ(Say(line), "350 Requested file action pending further information.\r\n") << line;
}

struct RestartCase
{
    std::string Rest; // REST line sent first, none when empty
    std::size_t From; // first byte the client gets
};

class RestartTest : public TransferTest, public ::testing::WithParamInterface<RestartCase>
{
};

TEST_P(RestartTest, RetrSendsFromTheOffsetAndCountsTheWholeFile)
{
    const RestartCase& c = GetParam();
    StartWithShares();
    if (!c.Rest.empty())
    {
        ASSERT_EQ(Say(c.Rest), "350 Requested file action pending further information.\r\n");
    }
    const TSeen seen = Retrieve("f150.bin");
    EXPECT_EQ(seen.First, Opening("f150.bin", "150"));
    // From may equal the length, where substr gives an empty string, but a larger value would
    // throw. That is why the REST 500 case carries 150.
    EXPECT_EQ(seen.Bytes, Pattern(150).substr(c.From));
    EXPECT_EQ(seen.Final, kComplete);
    ExpectSentLine(LastLogMessage("Sent file"), Local("ftp/pub/f150.bin"), "150");
    // 150 bytes make no whole kilobyte, so DownloadKB stays 0 while the count goes up. This holds
    // even for REST 150, where no byte is sent. The check must come before the second RETR, which
    // counts as well.
    EXPECT_EQ(Statistics(), (TStatistics{0, 1, 0, 0}));
    // A completed RETR clears the offset: the next one starts at 0.
    EXPECT_EQ(Retrieve("f150.bin").Bytes, Pattern(150));
}

// The offsets cover none, the middle, the exact end, beyond the end and not a number. An offset
// past the end is no error: the transfer completes with no data.
INSTANTIATE_TEST_SUITE_P(Offsets, RestartTest,
                         ::testing::Values(RestartCase{"", 0}, RestartCase{"REST 100", 100},
                                           RestartCase{"REST 150", 150}, RestartCase{"REST 500", 150},
                                           RestartCase{"REST abc", 0}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(TransferTest, RetrRefusesWhatIsNoNormalFileOrNotReadable)
{
    WriteFile(drive_ / "ftp/pub/system.txt", "system");
    const bool system = SetAttributes(drive_ / "ftp/pub/system.txt", "0x4");
    StartWithShares();
    // The list holds no PASV, so these refusals must come without a data connection. A directory
    // is refused both by relative name and by full path.
    Walk({
        {"RETR missing.txt", kRefused},
        {"RETR up", kRefused},
        {"RETR /ftp/pub", kRefused},
        // A pattern names no one file, even when it matches.
        {"RETR f*.bin", kRefused},
        {"RETR f150.bi?", kRefused},
        {"RETR /closed/secret.txt", "550 No access to read file.\r\n"},
    });
    // Both attributes must have been set, otherwise the files are ordinary ones and RETR would
    // send them.
    if (hidden_ && system)
    {
        EXPECT_EQ(Say("RETR hidden.txt"), kRefused);
        EXPECT_EQ(Say("RETR system.txt"), kRefused);
    }
    EXPECT_EQ(Statistics(), (TStatistics{0, 0, 0, 0}));
}

// Kilobytes are rounded down: 1023 bytes add 0 and 2048 add 2, while the file count rises by one
// either way. Uploads move just the last two figures.
TEST_F(TransferTest, StatisticsCountWholeKilobytesAndOneFile)
{
    StartWithShares();
    EXPECT_EQ(Retrieve("f1023.bin").Final, kComplete);
    EXPECT_EQ(Statistics(), (TStatistics{0, 1, 0, 0}));
    EXPECT_EQ(Retrieve("f2048.bin").Final, kComplete);
    EXPECT_EQ(Statistics(), (TStatistics{2, 2, 0, 0}));
    EXPECT_EQ(Store("up/new1023.bin", Pattern(1023)).Final, kComplete);
    EXPECT_EQ(Statistics(), (TStatistics{2, 2, 0, 1}));
    EXPECT_EQ(Store("up/new2048.bin", Pattern(2048)).Final, kComplete);
    EXPECT_EQ(Statistics(), (TStatistics{2, 2, 2, 2}));
}

// Guards the update of the shared user record. If two sessions read the old figures and both wrote
// back their own sum, one download would be lost and the totals would fall short.
TEST_F(TransferTest, TwoSessionsOfOneUserFinishingTogetherBothCount)
{
    StartWithShares();
    FtpClient second;
    LogIn(second);
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round)
    {
        DataConnection first = Passive(client_);
        DataConnection other = Passive(second);
        // Both transfers are under way before either client reads anything.
        ASSERT_TRUE(client_.SendLine("RETR f2048.bin"));
        // SendLine does not wait for a reply as Say does, so the second command goes out while the
        // first transfer may still be running.
        ASSERT_TRUE(second.SendLine("RETR f2048.bin"));
        EXPECT_EQ(first.ReadAll(), Pattern(2048));
        EXPECT_EQ(other.ReadAll(), Pattern(2048));
        for (FtpClient* client : {&client_, &second})
        {
            // Both replies are read only now; until then they wait in the control connection, in
            // the order they were sent.
            EXPECT_EQ(client->ReadReply(), Opening("f2048.bin", "2048"));
            EXPECT_EQ(client->ReadReply(), kComplete);
        }
    }
    // Five rounds of two downloads at 2 KB each give 20 KB and 10 files.
    EXPECT_EQ(Statistics(), (TStatistics{4 * kRounds, 2 * kRounds, 0, 0}));
}

TEST_F(TransferTest, StorMakesANewFileAndLogsIt)
{
    StartWithShares();
    const std::string bytes = Pattern(300000);
    const TSeen seen = Store("up/new.bin", bytes);
    EXPECT_EQ(seen.First, OpeningStor("up/new.bin"));
    EXPECT_EQ(seen.Final, kComplete);
    EXPECT_EQ(LastLogMessage("Received"), "Received file \"" + Local("ftp/pub/up/new.bin") + "\"");
    EXPECT_EQ(ReadFile(drive_ / "ftp/pub/up/new.bin"), bytes);
    // 300000 / 1024 is 292.97, counted as 292.
    EXPECT_EQ(Statistics(), (TStatistics{0, 0, 292, 1}));
    // The uploaded file is there to download, and never replaced by a second upload: it is
    // deleted first.
    EXPECT_EQ(Retrieve("up/new.bin").Bytes, bytes);
    EXPECT_EQ(Say("STOR up/new.bin"), kRefused);
    EXPECT_EQ(Say("DELE up/new.bin"),
              "250 DELE command successful, \"/ftp/pub/up/new.bin\" is no longer with us.\r\n");
    EXPECT_EQ(Store("up/new.bin", "again").Final, kComplete);
    EXPECT_EQ(ReadFile(drive_ / "ftp/pub/up/new.bin"), "again");
}

TEST_F(TransferTest, StorNeverReplacesAnything)
{
    const std::filesystem::path up = drive_ / "ftp/pub/up";
    for (const char* name : {"normal.txt", "hidden.txt", "system.txt", "attr-ro.txt", "ro.txt"})
        WriteFile(up / name, "original");
    MakeReadOnly(up / "ro.txt");
    std::filesystem::create_directories(up / "dir");
    // The && stops at the first failure, and then all three names are left out of the STOR list
    // below. Their contents are still compared at the end.
    const bool attributes = SetAttributes(up / "hidden.txt", "0x2") && SetAttributes(up / "system.txt", "0x4") &&
                            SetAttributes(up / "attr-ro.txt", "0x1");
    // A refusal that cannot clear comes at once, not after the open wait.
    StartWithShares("[vuskd]\r\nopen_wait: 600\r\n");
    // The upper-case names must hit the existing entries, or a second file differing only in case
    // would appear. missing/new.txt has no parent directory, and STOR must not create one.
    std::vector<std::string> names{"normal.txt", "NORMAL.TXT", "ro.txt", "dir", "DIR", "missing/new.txt"};
    if (attributes)
        names.insert(names.end(), {"hidden.txt", "system.txt", "attr-ro.txt"});
    for (const std::string& name : names)
    {
        ASSERT_TRUE(client_.SendLine("STOR up/" + name));
        // The 20-second limit is far below the open wait of 600, so a refusal that sat out the
        // wait would fail here.
        EXPECT_EQ(client_.ReadReply(std::chrono::seconds(20)), kRefused) << name;
    }
    // These two are stopped by rights, not by an existing entry: closed has no share and pub is
    // read-only, hence the different reply.
    EXPECT_EQ(Say("STOR /closed/new.txt"), "550 No access to write file.\r\n");
    EXPECT_EQ(Say("STOR new.txt"), "550 No access to write file.\r\n");
    for (const char* name : {"normal.txt", "hidden.txt", "system.txt", "attr-ro.txt", "ro.txt"})
        EXPECT_EQ(ReadFile(up / name), "original") << name;
    EXPECT_TRUE(std::filesystem::is_directory(up / "dir"));
    EXPECT_FALSE(std::filesystem::exists(up / "missing"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "closed/new.txt"));
}

TEST_F(TransferTest, ClientResettingMidRetrGets426AndCountsNothing)
{
    StartWithShares();
    DataConnection data = Passive(client_);
    ASSERT_EQ(Say("RETR big.bin"), Opening("big.bin", "5000000000"));
    // Having received 1 MiB proves the transfer is under way, and the rest of the 5 GB cannot fit
    // in the socket buffers, so the reset hits a daemon that is still sending.
    ASSERT_TRUE(data.ReadAtLeast(1 << 20));
    data.Reset();
    EXPECT_EQ(client_.ReadReply(std::chrono::seconds(30)), kAborted);
    const std::string logged = LastLogMessage("Aborted");
    EXPECT_TRUE(logged.starts_with("Aborted sending file \"" + Local("ftp/pub/big.bin") + "\", ")) << logged;
    // How much was sent before the reset varies, so the check covers the total and the words
    // around it.
    EXPECT_NE(logged.find(" of 5000000000 bytes in "), std::string::npos) << logged;
    EXPECT_EQ(Statistics(), (TStatistics{0, 0, 0, 0}));
    // The session goes on.
    EXPECT_EQ(Retrieve("f150.bin").Bytes, Pattern(150));
}

TEST_F(TransferTest, ClientResettingMidStorGets426KeepsTheFileAndCountsNothing)
{
    StartWithShares();
    DataConnection data = Passive(client_);
    ASSERT_EQ(Say("STOR up/cut.bin"), OpeningStor("up/cut.bin"));
    ASSERT_TRUE(data.Send(Pattern(1 << 20)));
    ASSERT_TRUE(harness::WaitUntil([&] {
        std::error_code err;
        return std::filesystem::file_size(drive_ / "ftp/pub/up/cut.bin", err) > 0;
    }));
    data.Reset();
    EXPECT_EQ(client_.ReadReply(std::chrono::seconds(30)), kAborted);
    const std::string logged = LastLogMessage("Aborted");
    EXPECT_TRUE(logged.starts_with("Aborted receiving file \"" + Local("ftp/pub/up/cut.bin") + "\", ")) << logged;
    EXPECT_EQ(Statistics(), (TStatistics{0, 0, 0, 0}));
    // What arrived is kept for the operator to look at.
    const std::string kept = ReadFile(drive_ / "ftp/pub/up/cut.bin");
    // An empty file would equal an empty prefix and pass the next comparison, so the size is
    // checked first.
    EXPECT_GT(kept.size(), 0u);
    // The reset may drop bytes still in flight, so the kept length varies. Whatever is there must
    // be an unbroken start of what was sent.
    EXPECT_EQ(kept, Pattern(1 << 20).substr(0, kept.size()));
}

TEST_F(TransferTest, StorOnAFullFileSystemAnswers451)
{
    const std::filesystem::path small = drive_ / "ftp/pub/up/small";
    std::filesystem::create_directories(small);
    // Mounting needs privileges the test run may lack, so the test is skipped then. The 64 KB file
    // system cannot hold the 1 MiB upload.
    if (mount("vusk-test", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount
    {
        std::filesystem::path Dir;
        // Runs however the test body is left, while the fixture's daemon still exists. MNT_DETACH
        // lets the unmount succeed even if something there is still in use.
        ~Unmount() { umount2(Dir.c_str(), MNT_DETACH); }
    } unmount{small};
    StartWithShares();
    const TSeen seen = Store("up/small/big.bin", Pattern(1 << 20));
    EXPECT_EQ(seen.First, OpeningStor("up/small/big.bin"));
    // A failed write on the daemon's side answers 451, while a connection broken by the client
    // answers 426.
    EXPECT_EQ(seen.Final, "451 Requested action aborted. Local error in processing.\r\n");
    EXPECT_TRUE(LastLogMessage("Aborted").starts_with("Aborted receiving file")) << daemon_->Log();
    EXPECT_EQ(Statistics(), (TStatistics{0, 0, 0, 0}));
}

TEST_F(TransferTest, FileHeldInAConflictingModeIsRefusedAfterTheOpenWait)
{
    const std::string held = (drive_ / "ftp/pub/f150.bin").string();
    harness::HoldingProcess holder([&] {
        // Static so that the handle outlives the lambda; the file has to stay open until Release.
        static plat::TFileHandle file;
        return file.Open(held, plat::TOpenAction::oaOpenExisting, 0x12) == plat::feOk;
    });
    ASSERT_TRUE(holder.Holding());
    StartWithShares("[vuskd]\r\nopen_wait: 1\r\n");
    DataConnection data = Passive(client_);
    EXPECT_EQ(Say("RETR f150.bin"), kRefused);
    holder.Release();
    data.Close();
    // With the holder gone the same file opens normally, so the earlier refusal left nothing
    // behind that blocks it.
    EXPECT_EQ(Retrieve("f150.bin").Bytes, Pattern(150));
}

TEST_F(TransferTest, ConnectionLeftFromARefusedRetrIsSkippedForTheNextOne)
{
    StartWithShares();
    DataConnection first = Passive(client_);
    EXPECT_EQ(Say("RETR missing.bin"), kRefused);
    // The client gives up its connection and asks again; the daemon has the first one still.
    first.Close();
    // The client asks for the port but does not connect yet, so the closed connection is the one
    // the daemon meets first.
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the close reaches the daemon
    // The 150 reply comes before the new connection exists. The daemon then has to pass over the
    // dead one and wait for the Connect below.
    EXPECT_EQ(Say("RETR f150.bin"), Opening("f150.bin", "150"));
    DataConnection second;
    ASSERT_TRUE(second.Connect(*port));
    EXPECT_EQ(second.ReadAll().value_or("<no end of data>"), Pattern(150));
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
}

TEST_F(TransferTest, AdminWhoShowsADownloadWithItsBytesAndAnUploadAsIdle)
{
    MakeDaemon();
    Acct({"-au", "admin", "boss", "-s"});
    Share("C:/ftp/pub", "r----");
    Share("C:/ftp/pub/up", "rw---");
    StartAndLogIn();
    FtpClient admin;
    ASSERT_TRUE(daemon_->Connect(admin));
    ASSERT_EQ(Say(admin, "USER admin"), "331 Password required for admin.\r\n");
    ASSERT_EQ(Say(admin, "PASS boss"), "230 User admin logged in.\r\n");
    const auto statusOfDemo = [&] {
        const std::string who = Say(admin, "SITE ADMIN WHO");
        const std::size_t at = who.find("demo");
        // Cuts out the text between the name and the line end: with demo at 10 and the line end at
        // 30 it takes 16 characters from 14. If demo is not listed, the whole reply comes back for
        // the failure message.
        return at == std::string::npos ? who : who.substr(at + 4, who.find("\r\n", at) - at - 4);
    };

    // The 5 GB file fills the socket buffers and then waits for this client to read.
    DataConnection data = Passive(client_);
    ASSERT_EQ(Say("RETR big.bin"), Opening("big.bin", "5000000000"));
    ASSERT_TRUE(data.ReadAtLeast(1 << 20));
    std::string status;
    ASSERT_TRUE(harness::WaitUntil([&] {
        status = statusOfDemo();
        return status.find("Download (") != std::string::npos;
    })) << status;
    const std::size_t number = status.find('(') + 1;
    // stoll stops at the first character that is no digit, so it reads just the byte count. The
    // daemon must report at least the 1 MiB this client has already received.
    EXPECT_GE(std::stoll(status.substr(number)), 1 << 20) << status;
    EXPECT_NE(status.find(" bytes in "), std::string::npos) << status;
    data.Reset();
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kAborted);
    // The session turns Idle just after its 426 reply, so the admin may ask in between.
    EXPECT_TRUE(harness::WaitUntil([&] {
        status = statusOfDemo();
        return status.find("Idle") != std::string::npos;
    })) << status;

    DataConnection upload = Passive(client_);
    ASSERT_EQ(Say("STOR up/new.bin"), OpeningStor("up/new.bin"));
    ASSERT_TRUE(upload.Send(Pattern(1000)));
    // The upload is still open here, with its 150 reply sent and its data connection not closed,
    // yet the list shows Idle.
    EXPECT_NE(statusOfDemo().find("Idle"), std::string::npos);
    upload.Close();
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
}

TEST_F(TransferTest, SparseFileOverFourGiBResumesNearItsEnd)
{
    StartWithShares();
    EXPECT_EQ(Say("SIZE big.bin"), "213 5000000000\r\n");
    // Ten bytes before the end. Cut to 32 bits the offset would be 705032694, and the daemon would
    // send gigabytes instead of ten zero bytes.
    EXPECT_EQ(Say("REST 4999999990"), "350 Requested file action pending further information.\r\n");
    const TSeen seen = Retrieve("big.bin");
    EXPECT_EQ(seen.First, Opening("big.bin", "5000000000"));
    EXPECT_EQ(seen.Bytes, std::string(10, '\0'));
    EXPECT_EQ(seen.Final, kComplete);
    ExpectSentLine(LastLogMessage("Sent file"), Local("ftp/pub/big.bin"), "5000000000");
    // The statistics take the whole file, not the ten bytes sent: 5000000000 / 1024 is 4882812.5,
    // rounded down.
    EXPECT_EQ(Statistics(), (TStatistics{4882812, 1, 0, 0}));
}

} // namespace
