// Console output (one write per call, control bytes made visible) and the console keys read
// from a terminal on standard input.
#include "support/console.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/terminal.hpp"
#include "support/visible_text.hpp"

namespace
{

constexpr std::string_view kLineEnd = "\r\n";
constexpr unsigned char kEsc = 27;

// Keyboard state of the console loop.
std::mutex gKeyMutex;
TKeyDecoder gDecoder;
std::chrono::steady_clock::time_point gLastByte;
constexpr std::size_t kReadChunk = 64;

// Feeds what the terminal has sent into the decoder.
plat::TStdinRead FeedKeys(int waitMs)
{
    std::array<char, kReadChunk> buffer{};
    const plat::TStdinRead got = plat::ReadStdin(buffer, waitMs);
    if (got.Count > 0)
    {
        gLastByte = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < got.Count; ++i)
            gDecoder.Feed(buffer[i]);
    }
    return got;
}

// Feeds what the terminal has sent into the decoder; true when input has ended.
bool ReadKeys(int waitMs)
{
    const plat::TStdinRead got = FeedKeys(waitMs);
    return got.Count == 0 && got.Ended;
}

// Milliseconds left before an unfinished escape sequence counts as abandoned.
long long EscapeWaitLeft()
{
    const auto waited = std::chrono::steady_clock::now() - gLastByte;
    return std::chrono::duration_cast<std::chrono::milliseconds>(kEscapeWait - waited).count();
}

} // namespace

void ConWrite(const ShortString& s)
{
    std::string out;
    out.reserve(2 * s.size());
    AppendVisible(out, s.view());
    plat::WriteStdout(out);
}

void ConWriteLn(const ShortString& s)
{
    // The line end is joined inside the 255-byte limit first: a 254-byte text keeps only CR,
    // a 255-byte text none. Only the line end added here goes out as real CR and LF.
    ShortString line = s;
    line += kLineEnd;
    const std::size_t added = line.size() - s.size();
    std::string out;
    out.reserve(2 * s.size() + added);
    AppendVisible(out, s.view());
    out += kLineEnd.substr(0, added);
    plat::WriteStdout(out);
}

void ConNewLine()
{
    plat::WriteStdout(kLineEnd);
}

bool ConKeyPressed()
{
    if (!plat::StdinIsForegroundTerminal())
        return false;
    std::lock_guard lock(gKeyMutex);
    if (gDecoder.HasKey())
        return true;
    ReadKeys(0);
    if (!gDecoder.HasKey() && gDecoder.InSequence() && EscapeWaitLeft() <= 0)
        gDecoder.DropSequence();
    return gDecoder.HasKey();
}

bool ConWaitForKey(std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    auto msLeft = [&] {
        return std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    if (!plat::StdinIsForegroundTerminal())
    {
        plat::WaitForConsoleWake(static_cast<int>(msLeft()));
        return false;
    }
    std::lock_guard lock(gKeyMutex);
    for (;;)
    {
        if (gDecoder.HasKey())
            return true;
        if (gDecoder.InSequence() && EscapeWaitLeft() <= 0)
            gDecoder.DropSequence(); // nothing followed the ESC in time: it was a lone ESC
        long long waitMs = msLeft();
        if (gDecoder.InSequence())
            waitMs = std::min(waitMs, EscapeWaitLeft());
        if (waitMs <= 0)
            return false;
        const plat::TStdinRead got = FeedKeys(static_cast<int>(waitMs));
        if (got.Woken)
            return gDecoder.HasKey();
        if (got.Count == 0 && got.Ended)
        {
            // The terminal is gone: no more keys, but the wait still lasts its time.
            gDecoder.DropSequence();
            plat::WaitForConsoleWake(static_cast<int>(msLeft()));
            return false;
        }
    }
}

void ConReadKey(bool& extended, char& ch)
{
    extended = false;
    ch = 0;
    if (!plat::StdinIsForegroundTerminal())
        return;
    std::lock_guard lock(gKeyMutex);
    while (!gDecoder.HasKey())
    {
        int waitMs = -1;
        if (gDecoder.InSequence())
        {
            const long long left = EscapeWaitLeft();
            if (left <= 0)
            {
                gDecoder.DropSequence();
                continue;
            }
            waitMs = static_cast<int>(left);
        }
        if (ReadKeys(waitMs))
        {
            gDecoder.DropSequence();
            return;
        }
    }
    const TConKey key = gDecoder.TakeKey();
    extended = key.Extended;
    ch = key.Ch;
}

// ---- key decoding -----------------------------------------------------------------------

TConKey TKeyDecoder::TakeKey()
{
    const TConKey key = keys_.front();
    keys_.pop_front();
    return key;
}

void TKeyDecoder::Ground(unsigned char b)
{
    if (b == kEsc)
        state_ = ksEscape;
    else
        keys_.push_back({false, static_cast<char>(b)});
}

void TKeyDecoder::Feed(char byte)
{
    const auto b = static_cast<unsigned char>(byte);
    switch (state_)
    {
    case ksGround:
        Ground(b);
        return;
    case ksEscape:
        state_ = ksGround;
        if (b == 'q' || b == 'Q')
            keys_.push_back({true, kScanAltQ});
        else if (b == 'x' || b == 'X')
            keys_.push_back({true, kScanAltX});
        else if (b == '[')
            state_ = ksControlSequence; // cursor, editing and most function keys
        else if (b == 'O')
            state_ = ksSingleShift; // F1 to F4 and keypad keys on many terminals
        else if (b == kEsc)
            state_ = ksEscape; // ESC ESC ...: the first one was a lone ESC
        // any other byte: another Alt combination, swallowed
        return;
    case ksControlSequence:
        // Parameter and intermediate bytes (0x20-0x3F) continue, a final byte (0x40-0x7E)
        // ends it. Anything else breaks the sequence off and counts on its own.
        if (b >= 0x20 && b <= 0x3F)
            return;
        state_ = ksGround;
        if (b >= 0x40 && b <= 0x7E)
            return;
        Ground(b);
        return;
    case ksSingleShift:
        state_ = ksGround;
        if (b >= 0x20 && b <= 0x7E)
            return;
        Ground(b);
        return;
    }
}
