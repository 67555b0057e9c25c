// The control connection of a session: the command-line reader, the reply writers and the
// release of the connection, all behind one gate per session.
#include "session/control.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>

#include "platform/resolved_path.hpp"
#include "session/replies.hpp"
#include "support/console.hpp"
#include "support/file_helpers.hpp"
#include "support/record_file.hpp"
#include "support/strings.hpp"

namespace
{

constexpr std::size_t kReceiveChunk = 4096;
constexpr std::string_view kLineEnd = "\r\n";

/// One reply line: head and text cut so that the CR LF still fits in the 255 bytes. A line
/// that lost its end would run into the next reply and put the client out of step.
ShortString ReplyLine(const ShortString& head, const ShortString& text)
{
    ShortString line = head + text;
    line.Truncate(ShortString::kCapacity - kLineEnd.size());
    line += kLineEnd;
    return line;
}

} // namespace

TControlConnection::TControlConnection(plat::TSocket socket, std::uint32_t generation)
    : socket_(std::move(socket)), socketNumber_(socket_.Number()), generation_(generation)
{
}

void TControlConnection::TGate::lock()
{
    std::unique_lock held(mutex_);
    freed_.wait(held, [this] { return !held_; });
    held_ = true;
}

bool TControlConnection::TGate::try_lock_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock held(mutex_);
    if (!freed_.wait_until(held, deadline, [this] { return !held_; }))
        return false;
    held_ = true;
    return true;
}

void TControlConnection::TGate::unlock()
{
    {
        std::lock_guard held(mutex_);
        held_ = false;
    }
    freed_.notify_one();
}

bool TControlConnection::SendHeld(std::string_view bytes)
{
    if (failed_.load())
        return false;
    const auto limitMs = static_cast<int>(std::clamp<std::int64_t>(sendLimit_.count(), 0, 1 << 30));
    const plat::TNetError err = tlsReady_ ? tls_->SendAllWithin(bytes.data(), bytes.size(), limitMs)
                                          : socket_.SendAllWithin(bytes.data(), bytes.size(), limitMs);
    if (err == plat::neOk)
        return true;
    // Gone, broken, or not reading for the whole limit: no later reply could get through
    // either. The read side sees the end and the session ends as on QUIT.
    failed_.store(true);
    socket_.Shutdown(plat::TShutdownHow::sdBoth);
    return false;
}

bool TControlConnection::Send(std::string_view bytes)
{
    bool sent = false;
    PassGate([&] { sent = SendHeld(bytes); });
    return sent;
}

bool TControlConnection::SendClosing(std::string_view bytes)
{
    bool sent = false;
    PassGate([&] {
        // Set before the send: a release waiting at the gate must not follow a closing line
        // that went out (or was cut off) with a 221 of its own.
        closingSent_ = true;
        sent = SendHeld(bytes);
    });
    return sent;
}

void TControlConnection::End(TEndHow how, const std::function<void()>& lastLine,
                             std::chrono::steady_clock::time_point gateDeadline)
{
    // Data and passive sockets, sleeps and file waits of the session obey the stop token and
    // are woken here; from now on nothing new passes the gate.
    stop_.request_stop();
    if (gateDeadline == std::chrono::steady_clock::time_point{})
        gateDeadline = std::chrono::steady_clock::now() + kGateWait;
    std::unique_lock held(gate_, std::defer_lock);
    bool broken = false;
    if (!held.try_lock_until(gateDeadline))
    {
        // A line is stuck on a client that reads nothing; it could not get the 221 either.
        // The shutdown wakes the stuck send at once, so the gate comes free. Should the
        // holder be stuck elsewhere (a console nobody reads), the release goes on without
        // the gate: nothing new passes it anyway.
        socket_.Shutdown(plat::TShutdownHow::sdBoth);
        broken = true;
        held.try_lock_until(std::chrono::steady_clock::now() + kGateWait);
    }
    if (lastLine)
        lastLine();
    // A closing line the session sent itself (QUIT answered, too many failed logins) was
    // its last: a release meeting it adds no second goodbye.
    // Under TLS the line would have to go through the session thread's TLS state, which this
    // thread must not touch: the client sees the connection end without it.
    if (how == TEndHow::ehSayGoodbye && !broken && !failed_.load() && !closingSent_ && !tlsBegun_.load())
    {
        // Sent without waiting: the console loop must not hang on a full connection.
        constexpr std::string_view goodbye = ReplyEntry(221);
        std::size_t sent = 0;
        socket_.SendNow(goodbye.data(), goodbye.size(), sent);
    }
    // Both directions: the client sees the end at once, and a session thread blocked on the
    // socket wakes. The descriptor itself is closed by the last owner.
    socket_.Shutdown(plat::TShutdownHow::sdBoth);
}

plat::TTlsHandshake TControlConnection::StartTls(std::shared_ptr<const plat::TTlsContext> context,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::string& failure)
{
    tlsBegun_.store(true);
    pending_.clear();
    tls_ = plat::TTlsChannel::Create(std::move(context), socket_, plat::NewTlsSessionName(), false);
    if (!tls_)
    {
        failure = "no TLS connection could be made";
        return plat::TTlsHandshake::thFailed;
    }
    const plat::TTlsHandshake result = tls_->Accept(deadline, failure);
    if (result != plat::TTlsHandshake::thDone)
        return result;
    std::lock_guard held(gate_);
    tlsReady_ = true;
    return result;
}

plat::TNetError TControlConnection::Receive(void* buffer, std::size_t size, std::size_t& got)
{
    const plat::TNetError err =
        tlsReady_ ? tls_->Receive(buffer, size, got) : socket_.Receive(buffer, size, got);
    if (err == plat::neClosed)
        inputEnded_ = true;
    return err;
}

plat::TWaitResult TControlConnection::WaitReadable(int timeoutMs)
{
    if (tlsReady_)
        return tls_->WaitReadable(timeoutMs);
    return socket_.WaitReadable(timeoutMs);
}

ShortString ReceivedLine(std::string_view raw)
{
    static const TCharSet lineEndChars = CharSetOf(kLineEnd);
    // Bytes beyond 255 fall off.
    return StrStrip(ShortString(raw), lineEndChars, {shFront, shEnd});
}

bool ReadControlLine(TControlConnection& conn, ShortString& line, std::int32_t timeoutSeconds)
{
    using Clock = std::chrono::steady_clock;
    line.clear();
    const auto deadline = Clock::now() + std::chrono::seconds(std::max<std::int32_t>(timeoutSeconds, 0));
    std::string& pending = conn.Pending();
    for (;;)
    {
        if (conn.Ended() || conn.Failed())
            return false;
        const std::size_t lf = pending.find('\n');
        // Bytes beyond 255 fall off in Append; they are consumed all the same.
        line.Append(std::string_view(pending).substr(0, lf));
        if (lf != std::string::npos)
        {
            pending.erase(0, lf + 1);
            line = ReceivedLine(line.view());
            return true;
        }
        pending.clear();

        // Nothing more can come: the session ends now, as at the deadline, instead of
        // holding its slot for a client that has gone.
        if (conn.InputEnded())
            return false;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        switch (conn.WaitReadable(static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))))
        {
        case plat::TWaitResult::wrTimeout:
            continue;
        case plat::TWaitResult::wrError:
            return false;
        case plat::TWaitResult::wrReady:
            break;
        }
        std::array<char, kReceiveChunk> buffer;
        std::size_t got = 0;
        if (conn.Receive(buffer.data(), buffer.size(), got) == plat::neOk)
            pending.append(buffer.data(), got);
    }
}

void SendText(TControlConnection& conn, const ShortString& text)
{
    conn.Send(text.view());
}

void Reply(TControlConnection& conn, std::uint16_t code, const ShortString& text)
{
    SendText(conn, ReplyLine(IntToStrPad(code, 0) + " ", text));
}

namespace
{

/// The lines of an open text file as continuation lines, then Reply(code, text); closes it.
void ReplyWithLines(TControlConnection& conn, std::uint16_t code, const ShortString& text, TRecordFile& file)
{
    const ShortString prefix = IntToStrPad(code, 0) + "-";
    ShortString piece;
    while (!conn.Ended() && file.ReadLine(piece))
        SendText(conn, ReplyLine(prefix, piece));
    file.Close();
    Reply(conn, code, text);
}

} // namespace

void ReplyWithFile(TControlConnection& conn, std::uint16_t code, const ShortString& text,
                   const ShortString& fileName)
{
    if (!FileExists(fileName))
    {
        Reply(conn, code, text);
        return;
    }
    TRecordFile file;
    file.Init(fileName, kOpenReadDenyNone, 1, 0);
    if (!file.OpenExisting())
    {
        Reply(conn, code, text);
        return;
    }
    ReplyWithLines(conn, code, text, file);
}

void ReplyWithFile(TControlConnection& conn, std::uint16_t code, const ShortString& text,
                   const plat::TResolvedPath& path)
{
    TRecordFile file;
    file.Init(ShortString(), kOpenReadDenyNone, 1, 0);
    if (!file.OpenExisting(path))
    {
        Reply(conn, code, text);
        return;
    }
    ReplyWithLines(conn, code, text, file);
}

void ReplyNotLoggedIn(TControlConnection& conn)
{
    Reply(conn, 530, "Not logged in, please login.");
}

void SendReplyLine(TControlConnection& conn, std::string_view entry)
{
    ShortString line = entry;
    if (!entry.ends_with(kLineEnd))
        line += kLineEnd;
    SendText(conn, line);
}

void SessionConsoleLine(TControlConnection& conn, const ShortString& text)
{
    conn.PassGate([&] { ConWriteLn(text); });
}
