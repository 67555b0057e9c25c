// ABOR and STAT with the extensions on, against the running daemon: an abort of downloads,
// uploads and listings in their middle and while they wait for their connection (also after
// Telnet interrupt and synch bytes and as urgent data), STAT during a transfer and outside
// one, lines sent during a transfer answered after it in order; with the extensions off
// everything as before.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

namespace fs = std::filesystem;
using filedrive::FileDriveTest;
using harness::DataConnection;

const std::string kAborted = "426 Connection closed; transfer aborted.\r\n";
const std::string kAbortDone = "226 ABOR command successful.\r\n";
const std::string kComplete = "226 Transfer complete.\r\n";
const std::string kOk = "220 Ok.\r\n";
const std::string kUnknown = "502 Command not implemented.\r\n";

constexpr std::uintmax_t kBigSize = 1ull << 30; // never sent whole to a client that reads little
constexpr std::size_t kMediumSize = 32u << 20;  // read to its end
// A listing far longer than the socket buffers between the daemon and a client that reads
// nothing hold, so it is still being sent when the ABOR comes.
constexpr int kListedFiles = 40000;
constexpr std::size_t kListedNameLength = 200;

enum class TMode : bool { Passive, Active };

/// Drive C: holds pub (everybody r, w, v): big.bin (1 GiB, sparse), medium.bin, a.txt,
/// old.txt; many/ with kListedFiles long names when a test asks for it.
class AbortTest : public FileDriveTest
{
protected:
    void Start(bool extensions, bool bigDirectory = false)
    {
        WriteFile(drive_ / "pub/a.txt", "alpha");
        WriteFile(drive_ / "pub/old.txt", "old content");
        WriteFile(drive_ / "pub/medium.bin", std::string(kMediumSize, 'm'));
        WriteFile(drive_ / "pub/big.bin", "");
        fs::resize_file(drive_ / "pub/big.bin", kBigSize);
        if (bigDirectory)
        {
            fs::create_directories(drive_ / "pub/many");
            for (int i = 0; i < kListedFiles; ++i)
            {
                std::string name = std::to_string(i);
                name.resize(kListedNameLength, 'n');
                WriteFile(drive_ / "pub/many" / name, "");
            }
        }
        MakeDaemon(extensions ? "[vuskd]\r\nextensions: 1\r\n" : "");
        Share("C:/pub", "rw-v-");
        StartAndLogIn();
        ASSERT_EQ(Say("CWD /pub"), filedrive::CwdDone("/pub/"));
        ASSERT_EQ(Say("TYPE I"), "200 Transfer type is set to IMAGE.\r\n");
        statistics_ = Statistics();
    }

    /// demo's transfer statistics as vuskacct shows them.
    std::string Statistics()
    {
        const harness::RunResult result = harness::RunAcct(daemon_->Dir().Path(), {"-lu", "demo"});
        EXPECT_EQ(result.ExitCode, 0) << result.Out;
        std::string figures;
        for (const char* field : {"Uploads  : ", "Downloads: "})
        {
            const std::size_t at = result.Out.find(field);
            if (at == std::string::npos)
                return "<no " + std::string(field) + "in:\n" + result.Out + ">";
            figures += result.Out.substr(at, result.Out.find_first_of("\r\n", at) - at) + "\n";
        }
        return figures;
    }

    /// The data connection for the next transfer command: PASV and a connection to its port,
    /// or PORT to a listener of ours (accepted once the command has opened it).
    struct TDataSide
    {
        DataConnection Connection;
        std::unique_ptr<harness::ActiveListener> Listener;
        /// The connection, accepted first in active mode.
        DataConnection& Open()
        {
            if (Listener && !Connection.IsOpen())
                Connection = Listener->Accept();
            return Connection;
        }
    };
    TDataSide DataSide(TMode mode)
    {
        TDataSide side;
        if (mode == TMode::Active)
        {
            side.Listener = std::make_unique<harness::ActiveListener>();
            EXPECT_EQ(Say("PORT " + side.Listener->PortArgument()), "200 PORT command successful.\r\n");
            return side;
        }
        const std::string reply = Say("PASV");
        const std::optional<int> port = harness::PassivePort(reply);
        EXPECT_TRUE(port && side.Connection.Connect(*port)) << reply;
        return side;
    }

    /// Sends the command and expects its 150 line.
    void Begin(const std::string& line, const std::string& opening) { EXPECT_EQ(Say(line), opening) << line; }

    /// A download of name (size bytes) under way: its 150 line read, and the first bytes
    /// (at least firstBytes), which go into received.
    TDataSide Downloading(const std::string& name, std::uintmax_t size, std::string& received,
                          TMode mode = TMode::Passive, std::size_t firstBytes = 1000)
    {
        TDataSide side = DataSide(mode);
        Begin("RETR " + name, Opening(name, std::to_string(size)));
        received = side.Open().ReadAtLeast(firstBytes).value_or("");
        EXPECT_GE(received.size(), firstBytes) << "the download did not begin";
        return side;
    }

    /// The replies after an abort: the transfer command's 426, then ABOR's 226.
    void ExpectAbortReplies()
    {
        EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kAborted);
        EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kAbortDone);
    }

    /// The session goes on: a command answers, a small download completes, and the
    /// statistics changed only by that download (1 file, 0 KB).
    void ExpectSessionGoesOn()
    {
        EXPECT_EQ(Say("NOOP"), kOk);
        EXPECT_EQ(Statistics(), statistics_) << "an aborted transfer counted";
        TDataSide side = DataSide(TMode::Passive);
        EXPECT_EQ(Say("RETR a.txt"), Opening("a.txt", "5"));
        EXPECT_EQ(side.Open().ReadAll().value_or("<no end of data>"), "alpha");
        EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    }

    static std::string Opening(const std::string& arg, const std::string& size)
    {
        return "150 Opening IMAGE mode data connection for \"" + arg + "\" (" + size + " bytes).\r\n";
    }
    static std::string OpeningUpload(const std::string& arg)
    {
        return "150 Opening IMAGE mode data connection for \"" + arg + "\".\r\n";
    }

    /// The byte count of a "213 Status: N bytes transferred." reply; -1 for any other.
    static long long StatusCount(const std::string& reply)
    {
        const std::string front = "213 Status: ";
        const std::string back = " bytes transferred.\r\n";
        if (!reply.starts_with(front) || !reply.ends_with(back))
            return -1;
        return std::stoll(reply.substr(front.size(), reply.size() - front.size() - back.size()));
    }

    /// Sends STAT until its count reaches at least count; the last count.
    long long StatusReaching(long long count)
    {
        long long seen = -1;
        harness::WaitUntil([&] {
            seen = StatusCount(Say("STAT"));
            return seen >= count;
        });
        return seen;
    }

    std::string statistics_;
};

class AbortDownloadTest : public AbortTest, public ::testing::WithParamInterface<TMode>
{
};

TEST_P(AbortDownloadTest, AbortEndsTheDownloadOfAClientThatReadsSlowly)
{
    Start(true);
    std::string first;
    TDataSide side = Downloading("big.bin", kBigSize, first, GetParam(), 100000);
    DataConnection& data = side.Open();
    ASSERT_TRUE(client_.SendLine("ABOR"));
    ExpectAbortReplies();
    // The data connection ends long before the file.
    const std::optional<std::string> rest = data.ReadAll();
    ASSERT_TRUE(rest);
    EXPECT_LT(first.size() + rest->size(), kBigSize);
    const std::string line = LastLogMessage("Aborted sending");
    EXPECT_TRUE(line.starts_with("Aborted sending file \"C:/pub/big.bin\", ")) << line;
    EXPECT_NE(line.find(" of 1073741824 bytes in "), std::string::npos) << line;
    ExpectSessionGoesOn();
}

INSTANTIATE_TEST_SUITE_P(AbortModes, AbortDownloadTest, ::testing::Values(TMode::Passive, TMode::Active),
                         [](const auto& info) {
                             return info.param == TMode::Passive ? "Passive" : "Active";
                         });

TEST_F(AbortTest, AbortEndsAnUploadAndKeepsWhatAnAbortedUploadKeeps)
{
    Start(true);
    const std::string sent(300000, 'u');
    struct Case
    {
        std::string Name;
        std::string Log;     // the usage-log line
        std::string Content; // the file afterwards
    };
    const Case cases[] = {
        // A new file keeps what arrived, as a broken upload does.
        {"new.bin", "Aborted receiving file \"C:/pub/new.bin\", 300000 bytes kept.", sent},
        // A replacing upload leaves the old file whole and no file of its own.
        {"old.txt", "Aborted receiving file \"C:/pub/old.txt\", 0 bytes kept.", "old content"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        TDataSide side = DataSide(TMode::Passive);
        Begin("STOR " + c.Name, OpeningUpload(c.Name));
        ASSERT_TRUE(side.Open().Send(sent));
        // STAT counts the bytes received so far; the connection stays open meanwhile.
        EXPECT_EQ(StatusReaching(static_cast<long long>(sent.size())), static_cast<long long>(sent.size()));
        ASSERT_TRUE(client_.SendLine("ABOR"));
        ExpectAbortReplies();
        EXPECT_EQ(LastLogMessage("Aborted receiving"), c.Log);
        EXPECT_EQ(ReadFile(drive_ / "pub" / c.Name), c.Content);
    }
    EXPECT_EQ(Names(drive_ / "pub"),
              (std::vector<std::string>{"a.txt", "big.bin", "medium.bin", "new.bin", "old.txt"}));
    ExpectSessionGoesOn();
}

TEST_F(AbortTest, AbortEndsListingsOfABigDirectory)
{
    Start(true, true);
    struct Case
    {
        std::string Line;
        std::string Opening;
    };
    const Case cases[] = {
        {"LIST many", "150 Opening IMAGE mode data connection for \"/pub/many\".\r\n"},
        {"NLST many", "150 Opening IMAGE mode data connection for \"/pub/many\".\r\n"},
        {"MLSD many", "150 Opening IMAGE mode data connection for \"many\".\r\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Line);
        TDataSide side = DataSide(TMode::Passive);
        Begin(c.Line, c.Opening);
        ASSERT_TRUE(side.Open().ReadAtLeast(1000));
        ASSERT_TRUE(client_.SendLine("ABOR"));
        ExpectAbortReplies();
        const std::optional<std::string> rest = side.Open().ReadAll();
        ASSERT_TRUE(rest);
        EXPECT_LT(rest->size(), kListedFiles * kListedNameLength);
        EXPECT_EQ(LastLogMessage("Sent directory listing"), "Sent directory listing: \"C:/pub/many\"");
    }
    ExpectSessionGoesOn();
}

TEST_F(AbortTest, AbortEndsTheWaitForThePassiveConnection)
{
    Start(true);
    // PASV, but no connection: without the ABOR the daemon would wait out data_timeout (60 s).
    ASSERT_TRUE(harness::PassivePort(Say("PASV")));
    Begin("RETR a.txt", Opening("a.txt", "5"));
    ASSERT_TRUE(client_.SendLine("ABOR"));
    ExpectAbortReplies();
    const std::string line = LastLogMessage("Aborted sending");
    EXPECT_TRUE(line.starts_with("Aborted sending file \"C:/pub/a.txt\", 0 of 5 bytes in ")) << line;
    // The upload that waits is ended the same way, and what it made for itself goes again.
    Begin("STOR waiting.bin", OpeningUpload("waiting.bin"));
    ASSERT_TRUE(client_.SendLine("ABOR"));
    ExpectAbortReplies();
    EXPECT_EQ(LastLogMessage("Aborted receiving"),
              "Aborted receiving file \"C:/pub/waiting.bin\", 0 bytes kept.");
    EXPECT_FALSE(fs::exists(drive_ / "pub/waiting.bin"));
    ExpectSessionGoesOn();
}

TEST_F(AbortTest, AbortIsRecognisedAfterTelnetCommandsAndAsUrgentData)
{
    Start(true);
    struct Case
    {
        const char* How;
        std::string Urgent; // sent first, as urgent data
        std::string Normal; // then sent as it is
    };
    const Case cases[] = {
        {"interrupt and synch", "",
         "\xff\xf4\xff\xf2"
         "ABOR\r\n"},
        {"a doubled IAC before the synch", "",
         "\xff\xf4\xff\xff\xf2"
         "ABOR\r\n"},
        {"lower case", "", "abor\r\n"},
        {"the synch's IAC as urgent data", "\xff\xf4\xff",
         "\xf2"
         "ABOR\r\n"},
        {"the whole line as urgent data", "ABOR\r\n", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.How);
        std::string first;
        TDataSide side = Downloading("big.bin", kBigSize, first);
        if (!c.Urgent.empty())
        {
            ASSERT_TRUE(client_.SendUrgent(c.Urgent));
        }
        if (!c.Normal.empty())
        {
            ASSERT_TRUE(client_.SendRaw(c.Normal));
        }
        ExpectAbortReplies();
        EXPECT_EQ(Say("NOOP"), kOk);
    }
    // Before any other word the same bytes are dropped too.
    EXPECT_EQ(Say("\xff\xf4\xff\xf2NOOP"), kOk);
    ExpectSessionGoesOn();
}

TEST_F(AbortTest, StatusDuringATransferCountsTheBytesAndTheTransferGoesOn)
{
    Start(true);
    std::string received;
    TDataSide side = Downloading("medium.bin", kMediumSize, received);
    DataConnection& data = side.Open();
    const long long first = StatusCount(Say("STAT"));
    ASSERT_GE(first, static_cast<long long>(received.size()));
    // Once more has arrived than had been sent at the first STAT, the count has grown.
    const std::optional<std::string> more =
        data.ReadAtLeast(static_cast<std::size_t>(first) + 1 - received.size());
    ASSERT_TRUE(more);
    received += *more;
    const long long second = StatusCount(Say("STAT"));
    EXPECT_GE(second, static_cast<long long>(received.size()));
    EXPECT_GT(second, first);
    // The transfer completes as usual and counts.
    const std::optional<std::string> rest = data.ReadAll();
    ASSERT_TRUE(rest);
    EXPECT_EQ(received.size() + rest->size(), kMediumSize);
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    EXPECT_EQ(Statistics(), "Uploads  : 0/0KB\nDownloads: 1/32768KB\n");
    EXPECT_TRUE(
        LastLogMessage("Sent file").starts_with("Sent file \"C:/pub/medium.bin\", 33554432 bytes in "));
}

TEST_F(AbortTest, LinesSentDuringATransferAreAnsweredAfterItInOrder)
{
    Start(true);
    std::string first;
    TDataSide side = Downloading("medium.bin", kMediumSize, first);
    DataConnection& data = side.Open();
    // A long line is cut at 255 bytes as ever: cut, it is NOOP; whole, it would be unknown.
    const std::string longLine = std::string(251, '\x01') + "NOOP" + std::string(45, 'X');
    ASSERT_TRUE(client_.SendRaw("NOOP\r\n" + longLine + "\r\nSTAT\r\nSYST\r\nPWD"));
    // STAT is answered at once; nothing else while the transfer runs, nor for an unfinished line.
    EXPECT_GE(StatusCount(client_.ReadReply().value_or("<no reply>")), 1000);
    EXPECT_TRUE(client_.QuietFor(std::chrono::milliseconds(300)));
    ASSERT_TRUE(data.ReadAll());
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kOk);
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kOk);
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), "215 UNIX Type: L8\r\n");
    // The line that was still arriving is completed and answered next.
    EXPECT_TRUE(client_.QuietFor(std::chrono::milliseconds(100)));
    ASSERT_TRUE(client_.SendRaw("\r\n"));
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), "257 \"/pub/\" is current directory.\r\n");
}

TEST_F(AbortTest, AbortAndStatusOutsideATransfer)
{
    WriteFile(drive_ / "pub/a.txt", "alpha");
    MakeDaemon("[vuskd]\r\nextensions: 1\r\n");
    Share("C:/pub", "rw-v-");
    ASSERT_TRUE(daemon_->Start());
    ASSERT_TRUE(daemon_->Connect(client_));
    // Before the login the status names no account, and there is nothing to abort.
    Walk({
        {"STAT", "211-Server status:\r\n211-Connected from 127.0.0.1\r\n211-Not logged in\r\n"
                 "211-TYPE: ASCII\r\n211-Data connections: none set up\r\n211 End of status.\r\n"},
        {"ABOR", "530 Not logged in, please login.\r\n"},
        {"USER demo", "331 Password required for demo.\r\n"},
        {"PASS secret", "230 User demo logged in.\r\n"},
        {"ABOR", "225 No transfer to abort.\r\n"},
        {"TYPE I", "200 Transfer type is set to IMAGE.\r\n"},
        {"STAT", "211-Server status:\r\n211-Connected from 127.0.0.1\r\n211-Logged in as demo\r\n"
                 "211-TYPE: IMAGE\r\n211-Data connections: none set up\r\n211 End of status.\r\n"},
        // A name would ask for a listing on the control connection, which is not offered.
        {"STAT /pub", "504 Command not implemented for that parameter.\r\n"},
    });
    ASSERT_TRUE(harness::PassivePort(Say("PASV")));
    EXPECT_EQ(Say("STAT"), "211-Server status:\r\n211-Connected from 127.0.0.1\r\n211-Logged in as demo\r\n"
                           "211-TYPE: IMAGE\r\n211-Data connections: passive\r\n211 End of status.\r\n");
    harness::ActiveListener listener;
    ASSERT_EQ(Say("PORT " + listener.PortArgument()), "200 PORT command successful.\r\n");
    EXPECT_EQ(Say("STAT"), "211-Server status:\r\n211-Connected from 127.0.0.1\r\n211-Logged in as demo\r\n"
                           "211-TYPE: IMAGE\r\n211-Data connections: active\r\n211 End of status.\r\n");
    // An ABOR after a completed transfer has nothing left to abort.
    EXPECT_EQ(Say("RETR /pub/a.txt"),
              "150 Opening IMAGE mode data connection for \"/pub/a.txt\" (5 bytes).\r\n");
    EXPECT_EQ(listener.Accept().ReadAll().value_or("<no end of data>"), "alpha");
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    EXPECT_EQ(Say("ABOR"), "225 No transfer to abort.\r\n");
}

TEST_F(AbortTest, WithoutTheExtensionsLinesWaitForTheTransferAsBefore)
{
    Start(false);
    std::string first;
    TDataSide side = Downloading("medium.bin", kMediumSize, first);
    DataConnection& data = side.Open();
    ASSERT_TRUE(client_.SendRaw("ABOR\r\nSTAT\r\n\xff\xf4\xff\xf2NOOP\r\n"));
    EXPECT_TRUE(client_.QuietFor(std::chrono::milliseconds(300)));
    ASSERT_TRUE(data.ReadAll());
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    for (const char* line : {"ABOR", "STAT", "NOOP after Telnet bytes"})
        EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kUnknown) << line;
    EXPECT_EQ(Say("NOOP"), kOk);
    EXPECT_EQ(Statistics(), "Uploads  : 0/0KB\nDownloads: 1/32768KB\n");
}

} // namespace
