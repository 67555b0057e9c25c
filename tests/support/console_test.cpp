// Console output bytes (escaping, line ends inside 255 bytes, whole lines from many threads)
// and console keys: the byte decoder, and the real path through a pseudo-terminal.
#include "support/console.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/terminal.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/wait.hpp"

namespace
{

// Sends standard output to a file until Stop(), which returns what was written.
class TStdoutCapture
{
public:
    TStdoutCapture() : path_((dir_ / "stdout").string())
    {
        std::fflush(stdout);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~TStdoutCapture() { Restore(); }

    std::string Stop()
    {
        Restore();
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void Restore()
    {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    harness::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

template <typename TWrite> std::string Captured(TWrite write)
{
    TStdoutCapture capture;
    write();
    return capture.Stop();
}

TEST(ConWrite, BytesGoOutWithControlBytesMadeVisible)
{
    struct TCase
    {
        std::string Text;
        std::string Out;
    };
    const TCase cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\x1b]0;owned\x07", "^[]0;owned^G"},
        {"\x1b[2J", "^[[2J"},
        {std::string("a\0b", 3), "a^@b"},
        {"tab\there\r\n", "tab^Ihere^M^J"},
        {"\x1f\x7f", "^_^?"},
        {"beta \xce\xb2 \xe5\xff", "beta \xce\xb2 \xe5\xff"}, // bytes of 128 and above pass
        {"csi \xc2\x9b"
         "2J nel \xc2\x85",
         "csi ^[[2J nel ^[E"},              // C1 controls in UTF-8 form
        {"\xc2\xa0 \xc2", "\xc2\xa0 \xc2"}, // not C1: unchanged
        // C1 controls as single bytes, which a terminal reading 8-bit bytes obeys (0x9B is CSI)
        {"\x9b"
         "2J \x9d"
         "0;x\x9c \x80\x9f",
         "<9B>2J <9D>0;x<9C> <80><9F>"},
        // Letters in UTF-8 whose later bytes fall in 0x80-0x9F pass whole: \u00c5 \u00d6 \u201b \U0001f600
        {"\xc3\x85\xc3\x96 \xe2\x80\x9b \xf0\x9f\x98\x80", "\xc3\x85\xc3\x96 \xe2\x80\x9b \xf0\x9f\x98\x80"},
        // A broken sequence: its bytes are taken one by one
        {"\xe2\x9b"
         "2J \xed\xa0\x80 \xc0\x9b",
         "\xe2<9B>2J \xed\xa0<80> \xc0<9B>"},
    };
    for (const auto& c : cases)
    {
        const std::string out = Captured([&] { ConWrite(c.Text); });
        EXPECT_EQ(out, c.Out) << c.Text;
    }
}

TEST(ConWrite, FullLengthTextGoesOutWhole)
{
    const std::string text(255, 'x');
    EXPECT_EQ(Captured([&] { ConWrite(text); }), text);
    const std::string controls(255, '\x01');
    std::string expected;
    for (int i = 0; i < 255; ++i)
        expected += "^A";
    EXPECT_EQ(Captured([&] { ConWrite(controls); }), expected);
}

TEST(ConWriteLn, LineEndJoinedInside255Bytes)
{
    struct TCase
    {
        std::string Text;
        std::string Out;
    };
    const TCase cases[] = {
        {"", "\r\n"},
        {"hello", "hello\r\n"},
        {std::string(253, 'a'), std::string(253, 'a') + "\r\n"},
        {std::string(254, 'a'), std::string(254, 'a') + "\r"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {"evil\r\nline", "evil^M^Jline\r\n"}, // only the added line end is real
        {std::string(254, '\r'),
         [] {
             std::string s;
             for (int i = 0; i < 254; ++i)
                 s += "^M";
             return s + "\r";
         }()},
    };
    for (const auto& c : cases)
    {
        const std::string out = Captured([&] { ConWriteLn(c.Text); });
        EXPECT_EQ(out, c.Out) << "length " << c.Text.size();
    }
    EXPECT_EQ(Captured([] { ConNewLine(); }), "\r\n");
}

// Lines written at once from several threads come out whole: each call is one write.
TEST(ConWriteLn, LinesFromManyThreadsDoNotMix)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        expected.insert(std::string(200, static_cast<char>('a' + t)));
    const std::string out = Captured([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                const ShortString line = std::string(200, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    ConWriteLn(line);
            });
        for (auto& th : threads)
            th.join();
    });
    std::size_t pos = 0;
    int lines = 0;
    int broken = 0;
    while (pos < out.size())
    {
        const std::size_t end = out.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        broken += expected.count(out.substr(pos, end - pos)) == 1 ? 0 : 1;
        ++lines;
        pos = end + 2;
    }
    EXPECT_EQ(lines, kThreads * kLines);
    EXPECT_EQ(broken, 0);
}

// ---- key decoding --------------------------------------------------------------------

std::vector<TConKey> Decode(TKeyDecoder& decoder, const std::string& bytes)
{
    for (char b : bytes)
        decoder.Feed(b);
    std::vector<TConKey> keys;
    while (decoder.HasKey())
        keys.push_back(decoder.TakeKey());
    return keys;
}

TEST(TKeyDecoder, Table)
{
    constexpr TConKey kAltQ{true, kScanAltQ};
    constexpr TConKey kAltX{true, kScanAltX};
    auto plain = [](char c) { return TConKey{false, c}; };
    struct TCase
    {
        std::string Bytes;
        std::vector<TConKey> Keys;
        bool Unfinished;
    };
    const TCase cases[] = {
        {"\x1bq", {kAltQ}, false},
        {"\x1bQ", {kAltQ}, false},
        {"\x1bx", {kAltX}, false},
        {"\x1bX", {kAltX}, false},
        {"\x1b[Aa", {plain('a')}, false}, // cursor up is swallowed whole
        {"a", {plain('a')}, false},
        {"\x1bqa", {kAltQ, plain('a')}, false}, // an ordinary key after an extended one
        {"\x1bxq", {kAltX, plain('q')}, false},
        {"\x1bOPq", {plain('q')}, false},    // F1
        {"\x1b[15~x", {plain('x')}, false},  // F5
        {"\x1b[1;3Cz", {plain('z')}, false}, // Alt+Right with parameters
        {"\x1b\x1bq", {kAltQ}, false},       // a lone ESC before Alt+Q
        {"\x1b"
         "a",
         {},
         false},                               // another Alt combination: nothing
        {"\x10", {plain('\x10')}, false},      // Ctrl+P is byte 16 but no extended key
        {"\x1b[\x03", {plain('\x03')}, false}, // a control byte breaks a sequence off
        {"\xc3\xa5", {plain('\xc3'), plain('\xa5')}, false},
        {"\x1b", {}, true},
        {"\x1b[1;", {}, true},
        {"\x1bO", {}, true},
    };
    for (const auto& c : cases)
    {
        TKeyDecoder decoder;
        const auto keys = Decode(decoder, c.Bytes);
        ASSERT_EQ(keys.size(), c.Keys.size()) << testing::PrintToString(c.Bytes);
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            EXPECT_EQ(keys[i].Extended, c.Keys[i].Extended)
                << testing::PrintToString(c.Bytes) << " key " << i;
            EXPECT_EQ(keys[i].Ch, c.Keys[i].Ch) << testing::PrintToString(c.Bytes) << " key " << i;
        }
        EXPECT_EQ(decoder.InSequence(), c.Unfinished) << testing::PrintToString(c.Bytes);
    }
}

TEST(TKeyDecoder, DroppedLoneEscapeLeavesTheNextKeyPlain)
{
    TKeyDecoder decoder;
    EXPECT_TRUE(Decode(decoder, "\x1b").empty());
    decoder.DropSequence();
    const auto keys = Decode(decoder, "q");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], (TConKey{false, 'q'}));
}

// ---- keys through a real terminal --------------------------------------------------------

// Standard input replaced by the slave side of a fresh pseudo-terminal for the test's life.
class TPtyStdin
{
public:
    TPtyStdin()
    {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            return;
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(slave_, STDIN_FILENO);
    }
    ~TPtyStdin()
    {
        if (saved_ >= 0)
        {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        }
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
    }
    bool Ok() const { return saved_ >= 0; }
    void Type(const std::string& bytes)
    {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    tcflag_t LocalFlags() const
    {
        termios mode{};
        ::tcgetattr(slave_, &mode);
        return mode.c_lflag;
    }
    int Slave() const { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
    int saved_ = -1;
};

// Polls ConKeyPressed until it is true or a generous limit passes.
bool WaitForKey()
{
    return harness::WaitUntil([] { return ConKeyPressed(); }, std::chrono::seconds(10),
                              std::chrono::milliseconds(5));
}

TEST(ConsoleKeys, AltKeysAndPlainKeysThroughATerminal)
{
    TPtyStdin pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(pty.LocalFlags() & ICANON);
    {
        plat::TTerminalMode mode;
        ASSERT_TRUE(mode.Active());
        EXPECT_FALSE(pty.LocalFlags() & (ICANON | ECHO));
        EXPECT_TRUE(pty.LocalFlags() & ISIG); // Ctrl+C still stops the daemon
        EXPECT_FALSE(ConKeyPressed());

        struct TTyped
        {
            std::string Bytes;
            bool Extended;
            char Ch;
        };
        const TTyped typed[] = {
            {"\x1bq", true, kScanAltQ},
            {"\x1bX", true, kScanAltX},
            {"\x1b[Ab", false, 'b'}, // no Enter needed: the key arrives at once
            {"z", false, 'z'},
        };
        for (const auto& t : typed)
        {
            pty.Type(t.Bytes);
            ASSERT_TRUE(WaitForKey()) << testing::PrintToString(t.Bytes);
            bool extended = !t.Extended;
            char ch = 0;
            ConReadKey(extended, ch);
            EXPECT_EQ(extended, t.Extended) << testing::PrintToString(t.Bytes);
            EXPECT_EQ(ch, t.Ch) << testing::PrintToString(t.Bytes);
        }
        EXPECT_FALSE(ConKeyPressed());

        // A lone ESC is no key, and is forgotten once nothing follows it for a while.
        pty.Type("\x1b");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(ConKeyPressed());
        std::this_thread::sleep_for(kEscapeWait * 4);
        EXPECT_FALSE(ConKeyPressed());
        pty.Type("q");
        ASSERT_TRUE(WaitForKey());
        bool extended = true;
        char ch = 0;
        ConReadKey(extended, ch);
        EXPECT_FALSE(extended);
        EXPECT_EQ(ch, 'q');

        // ConReadKey waits for a key that is still on its way.
        std::thread typist([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pty.Type("\x1bx");
        });
        ConReadKey(extended, ch);
        typist.join();
        EXPECT_TRUE(extended);
        EXPECT_EQ(ch, kScanAltX);

        plat::TTerminalMode second; // only one object switches the terminal
        EXPECT_FALSE(second.Active());
    }
    EXPECT_TRUE(pty.LocalFlags() & ICANON);
    EXPECT_TRUE(pty.LocalFlags() & ECHO);
}

TEST(ConsoleKeys, NoKeysWithoutATerminal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ASSERT_EQ(::write(fds[1], "\x1bq", 2), 2);
    const bool pressed = ConKeyPressed();
    bool extended = true;
    char ch = 'x';
    ConReadKey(extended, ch); // returns at once
    plat::TTerminalMode mode;
    const bool active = mode.Active();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(pressed);
    EXPECT_FALSE(extended);
    EXPECT_EQ(ch, 0);
    EXPECT_FALSE(active);
}

// The terminal mode comes back when the process ends by exit() or by a fatal signal without
// the mode object being destroyed. The death tests fork, so child and parent share the
// pseudo-terminal and the parent sees the mode the child left.
void SwitchThenEnd(bool bySignal)
{
    static plat::TTerminalMode* leaked = new plat::TTerminalMode;
    if (!leaked->Active())
        std::_Exit(3);
    if (bySignal)
        std::abort();
    std::exit(0);
}

TEST(ConsoleKeysDeathTest, ModeRestoredAtExitAndOnFatalSignal)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    TPtyStdin pty;
    ASSERT_TRUE(pty.Ok());
    EXPECT_EXIT(SwitchThenEnd(false), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(pty.LocalFlags() & ICANON);
    EXPECT_TRUE(pty.LocalFlags() & ECHO);
    EXPECT_EXIT(SwitchThenEnd(true), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_TRUE(pty.LocalFlags() & ICANON);
    EXPECT_TRUE(pty.LocalFlags() & ECHO);
}

} // namespace
