// Console output (one write per call, control bytes made visible) and the console keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "support/short_string.hpp"

/// Scan codes of the daemon's control keys, reported by ConReadKey with extended true.
inline constexpr char kScanAltQ = 16;
inline constexpr char kScanAltX = 45;

/// Writes S to standard output in one write; control bytes are shown as ^ and a letter.
void ConWrite(const ShortString& s);
/// S and CR LF joined inside 255 bytes, written with ConWrite.
void ConWriteLn(const ShortString& s);
/// Writes CR LF.
void ConNewLine();
/// True when a key is waiting; never waits.
bool ConKeyPressed();
/// Waits up to limit for a key, reading the keys as they arrive (so that an ESC typed alone
/// stays a lone ESC), or until the console is woken (a stop signal); true when a key is
/// waiting. Without a terminal to read (none, or in the background) it just waits.
bool ConWaitForKey(std::chrono::milliseconds limit);
/// Waits for one key. Extended keys (Alt+letter) give their scan code with extended true.
/// Without a terminal on standard input (or at its end) it returns at once with extended
/// false and ch 0.
void ConReadKey(bool& extended, char& ch);

/// One key as ConReadKey reports it.
struct TConKey
{
    bool Extended = false;
    char Ch = 0;
    friend bool operator==(const TConKey&, const TConKey&) = default;
};

/// Turns the bytes a terminal sends into keys. Alt+Q and Alt+X arrive as ESC and the letter
/// (either case) and become extended keys with their scan codes; other escape sequences
/// (cursor and function keys, other Alt combinations) are swallowed whole; every other byte
/// is an ordinary key.
class TKeyDecoder
{
public:
    /// Takes one byte from the terminal; a completed key joins the queue.
    void Feed(char byte);
    bool HasKey() const { return !keys_.empty(); }
    /// The oldest completed key; only when HasKey().
    TConKey TakeKey();
    /// True while an escape sequence has begun and is not complete.
    bool InSequence() const { return state_ != ksGround; }
    /// Gives up an unfinished sequence (nothing more came in time): a lone ESC is no key.
    void DropSequence() { state_ = ksGround; }

private:
    enum TKeyState : unsigned char { ksGround, ksEscape, ksControlSequence, ksSingleShift };
    void Ground(unsigned char b);
    TKeyState state_ = ksGround;
    std::deque<TConKey> keys_;
};

/// How long the rest of an escape sequence may take to arrive before a lone ESC is dropped.
inline constexpr std::chrono::milliseconds kEscapeWait{50};
