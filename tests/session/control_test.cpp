// The control connection over a local socket pair: line reading (ends, cut, deadline,
// closed peer), reply formats, multi-line replies from a file, and the gate after End().
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "session/control.hpp"
#include "session/replies.hpp"
#include "tests/harness/process.hpp"

namespace
{

using namespace std::chrono_literals;

/// A control connection with the client's end of the pair.
struct Pair
{
    std::shared_ptr<TControlConnection> Conn;
    plat::TSocket Peer;

    Pair()
    {
        plat::TSocket ours;
        EXPECT_TRUE(plat::TSocket::MakePair(ours, Peer));
        Conn = std::make_shared<TControlConnection>(std::move(ours), 1);
    }

    void Send(const std::string& bytes) { ASSERT_EQ(Peer.SendAll(bytes.data(), bytes.size()), plat::neOk); }

    /// What the client receives until nothing more comes for a short while, or the end.
    /// The replies here are sent before this is called, so a short quiet time is enough.
    std::string Received(std::chrono::milliseconds quiet = 50ms, bool* ended = nullptr)
    {
        std::string all;
        for (;;)
        {
            if (Peer.WaitReadable(static_cast<int>(quiet.count())) != plat::TWaitResult::wrReady)
                return all;
            char buffer[4096];
            std::size_t got = 0;
            const plat::TNetError err = Peer.Receive(buffer, sizeof buffer, got);
            if (err == plat::neClosed)
            {
                if (ended)
                    *ended = true;
                return all;
            }
            all.append(buffer, got);
        }
    }
};

struct LineCase
{
    const char* Name;
    std::string Sent;
    std::vector<std::string> Lines;
};

/// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ReadControlLineTest : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(ReadControlLineTest, ReadsTheLinesSent)
{
    Pair pair;
    pair.Send(GetParam().Sent);
    for (const std::string& expected : GetParam().Lines)
    {
        ShortString line = "left over";
        ASSERT_TRUE(ReadControlLine(*pair.Conn, line, 5));
        EXPECT_EQ(line.str(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadControlLineTest,
    ::testing::Values(LineCase{"CrLf", "USER anonymous\r\n", {"USER anonymous"}},
                      LineCase{"LfAlone", "USER anonymous\n", {"USER anonymous"}},
                      LineCase{"CrCrLf", "USER anonymous\r\r\n", {"USER anonymous"}},
                      LineCase{"CrAtTheFront", "\r\n\rUSER x\n", {"", "USER x"}},
                      LineCase{"InnerCrStays", "A\rB\n", {"A\rB"}},
                      LineCase{"BytesAfterTheLfWait", "NOOP\nSYST\r\nQUIT\n", {"NOOP", "SYST", "QUIT"}},
                      LineCase{"LongLineCutRestDropped",
                               std::string(255, 'a') + std::string(45, 'b') + "\nNEXT\n",
                               {std::string(255, 'a'), "NEXT"}},
                      LineCase{"BlanksKept", "  RETR a b  \r\n", {"  RETR a b  "}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ReadControlLine, LineInPiecesIsJoined)
{
    Pair pair;
    std::thread sender([&] {
        for (const char* piece : {"US", "ER a", "non\r", "\n"})
        {
            pair.Send(piece);
            std::this_thread::sleep_for(20ms);
        }
    });
    ShortString line;
    EXPECT_TRUE(ReadControlLine(*pair.Conn, line, 5));
    EXPECT_EQ(line, "USER anon");
    sender.join();
}

TEST(ReadControlLine, NoLineFeedMeansNoLineWithinTheDeadline)
{
    Pair pair;
    pair.Send("NOOP\r");
    ShortString line;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadControlLine(*pair.Conn, line, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ReadControlLine, ClosedPeerEndsTheReadAtOnce)
{
    // Lines that arrived before the end are still read; then the end is reported at once,
    // an unfinished line with it, long before the deadline.
    Pair pair;
    pair.Send("USER a\r\nSYST\r\nNOO");
    pair.Peer.Close();
    ShortString line;
    ASSERT_TRUE(ReadControlLine(*pair.Conn, line, 600));
    EXPECT_EQ(line, "USER a");
    ASSERT_TRUE(ReadControlLine(*pair.Conn, line, 600));
    EXPECT_EQ(line, "SYST");
    auto result = std::async(std::launch::async, [&] { return ReadControlLine(*pair.Conn, line, 600); });
    if (result.wait_for(10s) != std::future_status::ready)
    {
        pair.Conn->End(TEndHow::ehQuitAnswered); // lets the reader go before failing
        FAIL() << "the read waited for its deadline after the peer had closed";
    }
    EXPECT_FALSE(result.get());
}

TEST(ReadControlLine, EndingTheSessionCutsTheWaitShort)
{
    for (bool peerClosed : {false, true})
    {
        Pair pair;
        if (peerClosed)
            pair.Peer.Close();
        std::atomic<bool> result{true};
        std::thread reader([&] {
            ShortString line;
            result = ReadControlLine(*pair.Conn, line, 600);
        });
        std::this_thread::sleep_for(100ms);
        pair.Conn->End(TEndHow::ehQuitAnswered);
        reader.join(); // would take ten minutes if End did not wake it
        EXPECT_FALSE(result) << "peer closed: " << peerClosed;
    }
}

TEST(Replies, LineFormatsAndCut)
{
    Pair pair;
    Reply(*pair.Conn, 220, "Ok.");
    EXPECT_EQ(pair.Received(), "220 Ok.\r\n");
    // A line holds 255 characters in all; the text is cut so that the line end always fits.
    Reply(*pair.Conn, 200, std::string(260, 'x'));
    EXPECT_EQ(pair.Received(), "200 " + std::string(249, 'x') + "\r\n");
    Reply(*pair.Conn, 200, std::string(250, 'y'));
    EXPECT_EQ(pair.Received(), "200 " + std::string(249, 'y') + "\r\n");
    Reply(*pair.Conn, 200, std::string(249, 'w'));
    EXPECT_EQ(pair.Received(), "200 " + std::string(249, 'w') + "\r\n");
    ReplyNotLoggedIn(*pair.Conn);
    EXPECT_EQ(pair.Received(), "530 Not logged in, please login.\r\n");
    SendReplyLine(*pair.Conn, ReplyEntry(221));
    EXPECT_EQ(pair.Received(), "221 Service closing control connection.\r\n");
    SendReplyLine(*pair.Conn, ReplyEntry(502));
    EXPECT_EQ(pair.Received(), "502 Command not implemented.\r\n");
    SendText(*pair.Conn, "200-a\r\n200 b");
    EXPECT_EQ(pair.Received(), "200-a\r\n200 b");
}

TEST(Replies, EveryTableEntryHasItsCodeAndOneLineEnd)
{
    for (std::string_view entry : kReplyTable)
    {
        ASSERT_GE(entry.size(), 4u);
        EXPECT_EQ(entry[3], ' ') << entry;
        const std::string_view code = entry.substr(0, 3);
        const bool ownLineEnd = code == "220" || code == "221" || code == "421";
        EXPECT_EQ(entry.ends_with("\r\n"), ownLineEnd) << entry;
        Pair pair;
        SendReplyLine(*pair.Conn, entry);
        const std::string sent = pair.Received();
        EXPECT_TRUE(sent.ends_with("\r\n")) << entry;
        EXPECT_EQ(sent.find("\r\n"), sent.size() - 2) << entry;
    }
}

struct FileReplyCase
{
    const char* Name;
    std::optional<std::string> FileText; // nothing: no file
    std::string Expected;
};

/// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FileReplyCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ReplyWithFileTest : public ::testing::TestWithParam<FileReplyCase>
{
};

TEST_P(ReplyWithFileTest, SendsTheLinesThenTheFinalLine)
{
    harness::TempDir dir;
    const std::string name = (dir / "welcome.txt").string();
    if (GetParam().FileText)
        std::ofstream(name, std::ios::binary) << *GetParam().FileText;
    Pair pair;
    ReplyWithFile(*pair.Conn, 230, "Welcome.", name);
    EXPECT_EQ(pair.Received(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplyWithFileTest,
    ::testing::Values(FileReplyCase{"ThreeLines", "one\r\ntwo\nthree",
                                    "230-one\r\n230-two\r\n230-three\r\n230 Welcome.\r\n"},
                      FileReplyCase{"NoFile", std::nullopt, "230 Welcome.\r\n"},
                      FileReplyCase{"EmptyFile", "", "230 Welcome.\r\n"},
                      // A 300-character line comes as a 255-character piece (its reply line cut to
                      // 255 characters with its line end) and a 45-character piece.
                      FileReplyCase{"LongLine", std::string(300, 'z') + "\r\n",
                                    "230-" + std::string(249, 'z') + "\r\n230-" + std::string(45, 'z') +
                                        "\r\n230 Welcome.\r\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Gate, NothingPassesAfterEnd)
{
    Pair pair;
    int console = 0;
    EXPECT_TRUE(pair.Conn->PassGate([&] { ++console; }));
    pair.Conn->End(TEndHow::ehSayGoodbye);
    EXPECT_TRUE(pair.Conn->Ended());
    EXPECT_FALSE(pair.Conn->PassGate([&] { ++console; }));
    Reply(*pair.Conn, 220, "Ok.");
    SendReplyLine(*pair.Conn, ReplyEntry(221));
    EXPECT_EQ(console, 1);
    bool ended = false;
    EXPECT_EQ(pair.Received(200ms, &ended), "221 Service closing control connection.\r\n");
    EXPECT_TRUE(ended);
}

TEST(Gate, QuietEndSendsNothing)
{
    Pair pair;
    pair.Conn->End(TEndHow::ehQuitAnswered);
    bool ended = false;
    EXPECT_EQ(pair.Received(200ms, &ended), "");
    EXPECT_TRUE(ended);
}

TEST(Gate, EndDoesNotHangOnAClientThatReadsNothing)
{
    Pair pair;
    std::atomic<bool> writing{false};
    std::thread session([&] {
        const ShortString text(std::string(250, 'x'));
        while (!pair.Conn->Ended())
        {
            writing = true;
            SendText(*pair.Conn, text); // blocks once the pair is full
        }
    });
    while (!writing)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms); // long enough to fill the pair and block
    pair.Conn->End(TEndHow::ehSayGoodbye);
    session.join(); // the blocked send was broken off
    EXPECT_TRUE(pair.Conn->Ended());
}

} // namespace
