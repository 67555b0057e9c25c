// What the transfer and file commands do with what is not a plain file at rest: FIFOs, sockets
// and device nodes in a served tree, a restart offset after a refusal, SIZE of a directory, a
// DELE of a file that another session is moving, and a download of a file that the daemon
// itself writes while the download holds it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using filedrive::FileDriveTest;
using harness::DataConnection;
using harness::FtpClient;

const std::string kRefused = "550 Requested action not taken.\r\n";
const std::string kComplete = "226 Transfer complete.\r\n";
const std::string kAborted = "426 Connection closed; transfer aborted.\r\n";
const std::string kRestAgreed = "350 Requested file action pending further information.\r\n";
const std::string kNoSize = "550 Unable to SIZE file.\r\n";

/// Bytes 0, 1, 2, ... (mod 251) of the given length: every offset tells where it came from.
std::string Pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

/// Threads and open descriptors of the daemon process.
struct TUsage
{
    int Threads = 0;
    int Descriptors = 0;
    bool operator==(const TUsage&) const = default;
};

TUsage UsageOf(harness::Daemon& daemon)
{
    const int pid = daemon.Process().Pid();
    return {harness::RunningThreads(pid), harness::OpenDescriptors(pid)};
}

/// Drive C: holds ftp/pub (r for everybody, w too in ftp/pub/up) and closed (no share).
class ServedFilesTest : public FileDriveTest
{
protected:
    void SetUp() override
    {
        WriteFile(drive_ / "ftp/pub/f150.bin", Pattern(150));
        WriteFile(drive_ / "closed/secret.txt", "secret");
        std::filesystem::create_directories(drive_ / "ftp/pub/up");
    }

    void StartWithShares(const std::string& daemonSettings = "")
    {
        MakeShares(daemonSettings);
        StartAndLogIn();
    }

    void MakeShares(const std::string& daemonSettings = "")
    {
        MakeDaemon(daemonSettings);
        Share("C:/ftp/pub", "r----");
        Share("C:/ftp/pub/up", "rw---");
    }

    /// PASV, then a connection to the port it announced.
    static DataConnection Passive(FtpClient& client)
    {
        const std::string reply = Say(client, "PASV");
        DataConnection data;
        const std::optional<int> port = harness::PassivePort(reply);
        EXPECT_TRUE(port && data.Connect(*port)) << reply;
        return data;
    }

    /// A whole RETR: the 150 line, the bytes and the final reply; the refusal alone when refused.
    static std::string Retrieve(FtpClient& client, const std::string& name, std::string* bytes = nullptr)
    {
        DataConnection data = Passive(client);
        std::string seen = Say(client, "RETR " + name);
        if (!seen.starts_with("150"))
            return seen;
        const std::string got = data.ReadAll(std::chrono::seconds(30)).value_or("<no end of data>");
        if (bytes)
            *bytes = got;
        return seen + client.ReadReply(std::chrono::seconds(30)).value_or("<no reply>");
    }

    static std::string Opening(const std::string& arg, std::size_t size)
    {
        return "150 Opening ASCII mode data connection for \"" + arg + "\" (" + std::to_string(size) +
               " bytes).\r\n";
    }
};

// ---- FIFOs, sockets and device nodes ----

TEST_F(ServedFilesTest, FifoSocketAndDeviceAreRefusedAtOnceAndLeaveNothingBehind)
{
    const std::filesystem::path pub = drive_ / "ftp/pub";
    ASSERT_EQ(::mkfifo((pub / "fifo").c_str(), 0644), 0);
    ASSERT_TRUE(harness::MakeSocketFile(pub / "socket"));
    // A link to a character device stands for a device node where mknod is not allowed.
    std::filesystem::create_symlink("/dev/null", pub / "null-link");
    std::vector<std::string> names{"fifo", "socket", "null-link"};
    // A device node of its own needs root; the link above covers the kind without it.
    if (::mknod((pub / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        names.push_back("device");
    // The same kinds as the target of an upload.
    ASSERT_EQ(::mkfifo((pub / "up/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(harness::MakeSocketFile(pub / "up/socket"));

    MakeShares();
    ASSERT_TRUE(daemon_->Start());
    const TUsage baseline = UsageOf(*daemon_);
    LogIn(client_);
    for (const std::string& name : names)
    {
        // Each answer comes at once: the default wait for a reply is far below any idle limit.
        EXPECT_EQ(Say("RETR " + name), kRefused) << name;
        EXPECT_EQ(Say("SIZE " + name), kNoSize) << name;
    }
    for (const char* name : {"up/fifo", "up/socket"})
        EXPECT_EQ(Say(std::string("STOR ") + name), kRefused) << name;
    // A FIFO opened by a download in passive mode, with the client's connection waiting.
    DataConnection data = Passive(client_);
    EXPECT_EQ(Say("RETR fifo"), kRefused);
    data.Close();
    // The session goes on, and its downloads still work.
    std::string bytes;
    EXPECT_EQ(Retrieve(client_, "f150.bin", &bytes), Opening("f150.bin", 150) + kComplete);
    EXPECT_EQ(bytes, Pattern(150));
    EXPECT_EQ(Say("QUIT"), "221 Service closing control connection.\r\n");
    EXPECT_TRUE(harness::WaitUntil([&] { return UsageOf(*daemon_) == baseline; }, std::chrono::seconds(30)))
        << "now " << UsageOf(*daemon_).Threads << " threads, " << UsageOf(*daemon_).Descriptors
        << " descriptors; at start " << baseline.Threads << " and " << baseline.Descriptors;
    EXPECT_TRUE(std::filesystem::is_fifo(pub / "fifo"));
    EXPECT_TRUE(std::filesystem::is_fifo(pub / "up/fifo"));
}

TEST_F(ServedFilesTest, DirectoryInfoThatIsAFifoIsSkipped)
{
    const std::filesystem::path dir = drive_ / "ftp/pub/piped";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / ".vuskd.dirinfo").c_str(), 0644), 0);
    StartWithShares();
    EXPECT_EQ(Say("CWD piped"), "250 CWD command successful, \"/ftp/pub/piped/\" is current directory.\r\n");
    EXPECT_EQ(Say("CDUP"), "250 CWD command successful, \"/ftp/pub/\" is current directory.\r\n");
    EXPECT_EQ(Say("NOOP"), "220 Ok.\r\n");
}

// ---- REST ----

// The offset belongs to the next RETR or STOR, whatever becomes of that command.
TEST_F(ServedFilesTest, RestOffsetIsUsedUpByTheNextTransferCommandEvenWhenRefused)
{
    StartWithShares();
    const std::vector<std::string> refusals = {
        "RETR missing.bin",
        "RETR f*.bin",
        "RETR /closed/secret.txt",
        "RETR up",
        "STOR f150.bin",
    };
    for (const std::string& refusal : refusals)
    {
        ASSERT_EQ(Say("REST 100"), kRestAgreed);
        EXPECT_TRUE(Say(refusal).starts_with("550 ")) << refusal;
        std::string bytes;
        EXPECT_EQ(Retrieve(client_, "f150.bin", &bytes), Opening("f150.bin", 150) + kComplete) << refusal;
        EXPECT_EQ(bytes, Pattern(150)) << "after " << refusal;
    }
    // A completed upload uses it up too.
    ASSERT_EQ(Say("REST 100"), kRestAgreed);
    DataConnection data = Passive(client_);
    ASSERT_EQ(Say("STOR up/new.bin"), "150 Opening ASCII mode data connection for \"up/new.bin\".\r\n");
    ASSERT_TRUE(data.Send("uploaded"));
    data.Close();
    EXPECT_EQ(client_.ReadReply(), kComplete);
    EXPECT_EQ(ReadFile(drive_ / "ftp/pub/up/new.bin"), "uploaded");
    std::string bytes;
    EXPECT_EQ(Retrieve(client_, "f150.bin", &bytes), Opening("f150.bin", 150) + kComplete);
    EXPECT_EQ(bytes, Pattern(150));
}

TEST_F(ServedFilesTest, RestReadsItsOffsetAsTheNumberReaderDoes)
{
    struct TCase
    {
        std::string Argument;
        std::size_t From; // first byte the client gets
    };
    const TCase cases[] = {
        {"100", 100},
        {"+100", 100},
        {"   100", 100},
        {"$64", 100},
        {"$0000000000000064", 100},
        {"-100", 0},
        {"$FFFFFFFFFFFFFFFF", 0}, // -1
        {"$00000000000000064", 0}, // seventeen hex digits: no number
        {"100x", 0},
        {"1e2", 0},
    };
    StartWithShares();
    for (const TCase& c : cases)
    {
        ASSERT_EQ(Say("REST " + c.Argument), kRestAgreed) << c.Argument;
        std::string bytes;
        EXPECT_EQ(Retrieve(client_, "f150.bin", &bytes), Opening("f150.bin", 150) + kComplete) << c.Argument;
        EXPECT_EQ(bytes, Pattern(150).substr(c.From)) << c.Argument;
    }
}

// ---- SIZE ----

TEST_F(ServedFilesTest, SizeOfADirectoryIsRefused)
{
    std::filesystem::create_directories(drive_ / "ftp/pub/sub.d");
    StartWithShares();
    for (const char* name : {"up", "UP", "/ftp/pub", ".", "sub.d", "/ftp/pub/up/"})
        EXPECT_EQ(Say(std::string("SIZE ") + name), kNoSize) << name;
    // A pattern takes the first file it matches, passing over directories.
    EXPECT_EQ(Say("SIZE *"), "213 150\r\n");
    EXPECT_EQ(Say("SIZE sub.*"), kNoSize);
    EXPECT_EQ(Say("SIZE f150.bin"), "213 150\r\n");
}

// ---- DELE during a transfer ----

TEST_F(ServedFilesTest, DeleDuringAnUploadIsRefusedAndTheUploadArrivesWhole)
{
    StartWithShares();
    FtpClient other;
    LogIn(other);
    const std::string bytes = Pattern(3 << 20);
    const std::size_t half = bytes.size() / 2;
    DataConnection data = Passive(client_);
    ASSERT_EQ(Say("STOR up/growing.bin"), "150 Opening ASCII mode data connection for \"up/growing.bin\".\r\n");
    ASSERT_TRUE(data.Send(bytes.substr(0, half)));
    ASSERT_TRUE(harness::WaitUntil([&] {
        std::error_code err;
        return std::filesystem::file_size(drive_ / "ftp/pub/up/growing.bin", err) > 0 && !err;
    }));
    EXPECT_EQ(Say(other, "DELE up/growing.bin"),
              "550 DELE command failed, \"up/growing.bin\" not found or no access.\r\n");
    EXPECT_EQ(LastLogMessage("Unable to delete"), "Unable to delete file: \"up/growing.bin\"");
    ASSERT_TRUE(data.Send(bytes.substr(half)));
    data.Close();
    EXPECT_EQ(client_.ReadReply(std::chrono::seconds(30)), kComplete);
    EXPECT_EQ(ReadFile(drive_ / "ftp/pub/up/growing.bin"), bytes);
    // Once the upload is done the file goes.
    EXPECT_EQ(Say(other, "DELE up/growing.bin"),
              "250 DELE command successful, \"/ftp/pub/up/growing.bin\" is no longer with us.\r\n");
    EXPECT_FALSE(std::filesystem::exists(drive_ / "ftp/pub/up/growing.bin"));
}

// A download opens its file denying writers, so a DELE waits for no one and is refused.
TEST_F(ServedFilesTest, DeleDuringADownloadIsRefused)
{
    WriteFile(drive_ / "ftp/pub/up/big.bin", "");
    std::filesystem::resize_file(drive_ / "ftp/pub/up/big.bin", std::uintmax_t{1} << 32);
    StartWithShares();
    FtpClient other;
    LogIn(other);
    DataConnection data = Passive(client_);
    ASSERT_EQ(Say("RETR up/big.bin"), Opening("up/big.bin", std::size_t{1} << 32));
    ASSERT_TRUE(data.ReadAtLeast(1 << 20));
    EXPECT_EQ(Say(other, "DELE up/big.bin"), "550 DELE command failed, \"up/big.bin\" not found or no access.\r\n");
    EXPECT_TRUE(std::filesystem::exists(drive_ / "ftp/pub/up/big.bin"));
    data.Reset();
    EXPECT_EQ(client_.ReadReply(std::chrono::seconds(30)), kAborted);
    EXPECT_EQ(Say(other, "DELE up/big.bin"),
              "250 DELE command successful, \"/ftp/pub/up/big.bin\" is no longer with us.\r\n");
}

// ---- a download of a file that the daemon writes itself ----

struct TOwnFile
{
    std::string Name; // in the daemon's start directory
};

/// DownloadCount of demo (user id 0) as the users file holds it now.
std::int32_t DownloadCount(const std::filesystem::path& usersFile)
{
    std::ifstream users(usersFile, std::ios::binary);
    std::array<unsigned char, 26> head{};
    users.read(reinterpret_cast<char*>(head.data()), head.size());
    std::uint32_t value = 0;
    for (int b = 3; b >= 0; --b)
        value = value << 8 | head[22 + static_cast<std::size_t>(b)];
    return static_cast<std::int32_t>(value);
}

std::ostream& operator<<(std::ostream& out, const TOwnFile& file)
{
    return out << file.Name;
}

class OwnFileDownloadTest : public ServedFilesTest, public ::testing::WithParamInterface<TOwnFile>
{
};

// The download holds its file with a lock until it is closed; the user's statistics and the
// usage-log line that end it open the users file and the log. Reached under another name (a
// second link to the same file), the download must not be left waiting for itself.
TEST_P(OwnFileDownloadTest, CompletesAndTheDaemonKeepsServing)
{
    const TOwnFile& own = GetParam();
    StartWithShares();
    ASSERT_TRUE(daemon_->WaitForLog("Successful login by demo"));
    const std::filesystem::path target = daemon_->Dir().Path() / own.Name;
    const std::filesystem::path link = drive_ / "ftp/pub/own.bin";
    std::error_code err;
    std::filesystem::create_hard_link(target, link, err);
    if (err)
        GTEST_SKIP() << "no hard link from " << target << " to " << link << ": " << err.message();
    const std::string before = ReadFile(link);

    std::string bytes;
    const std::string seen = Retrieve(client_, "own.bin", &bytes);
    EXPECT_TRUE(seen.starts_with("150 ") && seen.ends_with(kComplete)) << seen;
    // The whole file as it was when the download began (the log has grown since the test read it;
    // the users file may show the new statistics already, as the kernel sends from its cache).
    EXPECT_GE(bytes.size(), before.size());
    EXPECT_TRUE(daemon_->WaitForLog("Sent file \"C:/ftp/pub/own.bin\"")) << daemon_->Log();
    EXPECT_EQ(DownloadCount(daemon_->Dir().Path() / "vuskd.usr"), 1);
    EXPECT_EQ(Say("NOOP"), "220 Ok.\r\n");
    FtpClient later;
    std::string greeting;
    EXPECT_TRUE(daemon_->Connect(later, &greeting));
    EXPECT_TRUE(greeting.starts_with("220")) << greeting;
}

INSTANTIATE_TEST_SUITE_P(Files, OwnFileDownloadTest,
                         ::testing::Values(TOwnFile{"vuskduse.log"}, TOwnFile{"vuskd.usr"}),
                         [](const auto& info) { return "file" + std::to_string(info.index); });

} // namespace
