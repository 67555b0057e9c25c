// The listener thread: binds the daemon's port (one dot per attempt while it is taken),
// then accepts control connections, claims a slot for each and starts its session thread.
#include "server/listener.hpp"

#include <system_error>

#include "server/server_app.hpp"
#include "session/commands.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "support/cancel.hpp"
#include "support/console.hpp"
#include "support/metrics.hpp"
#include "support/strings.hpp"

namespace
{

constexpr int kExitUnknownBindError = 0;
constexpr int kExitBindGaveUp = 255; // -1 as the process sees it
constexpr int kExitAfterBindRefused = 1;
constexpr int kNoExitRequest = -1;

ShortString Number(std::int32_t value)
{
    return IntToStrPad(value, 0);
}

bool SleepFor(std::chrono::milliseconds pause)
{
    return SleepMs(static_cast<int>(pause.count()));
}

} // namespace

TListener::TListener(TListenerSettings settings) : settings_(std::move(settings)) {}

TListener::~TListener()
{
    Stop();
}

bool TListener::Start()
{
    try
    {
        thread_ = std::jthread([this](std::stop_token stop) { Body(std::move(stop)); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    return true;
}

void TListener::Stop()
{
    if (!thread_.joinable())
        return;
    thread_.request_stop();
    thread_.join();
}

std::optional<int> TListener::ExitRequest() const
{
    const int code = exitRequest_.load();
    if (code == kNoExitRequest)
        return std::nullopt;
    return code;
}

void TListener::WaitBound() const
{
    bindSettled_.wait(false);
}

void TListener::Body(std::stop_token stop)
{
    // However the body ends, a waiter for the bind is let go.
    struct TSettle
    {
        std::atomic<bool>& Settled;
        void Now() const
        {
            Settled.store(true);
            Settled.notify_all();
        }
        ~TSettle() { Now(); }
    } settle{bindSettled_};
    // Pauses on this thread end at once when the listener is stopped.
    SetThreadStopToken(stop);
    // There is no socket layer to initialise here; the line keeps its place on the console.
    if (!settings_.ImplicitTls)
        ConWriteLn("SockInit = 0, 0");
    const auto family = static_cast<TAddrFamily>(settings_.Address.Family);
    plat::TSocket listenSocket = plat::TSocket::CreateTcp(family);
    if (!settings_.ImplicitTls)
        ConWriteLn("Socket = " + Number(plat::LastNetErrorNumber()));
    if (listenSocket.IsOpen())
    {
        listenSocket.SetReuseAddress();
        // Said outright rather than left to the system's default, so that "::" means both.
        if (family == afIpv6)
            listenSocket.SetDualStack();
    }
    if (App != nullptr)
        App->ListenSocket = listenSocket.Number();
    // Declared after the socket, so it is gone before the socket closes. Shutting the
    // listening socket down wakes a waiting accept.
    std::stop_callback wake(stop, [&listenSocket] { listenSocket.Shutdown(plat::TShutdownHow::sdBoth); });

    const bool bound = BindPort(listenSocket);
    settle.Now();
    if (!bound)
        return;
    if (settings_.AfterBind && !settings_.AfterBind())
    {
        exitRequest_ = kExitAfterBindRefused;
        return;
    }
    // Listening starts before the ready line, so a client that waits for the line is never
    // refused. Once only: listening again after the stop's shutdown would reopen the socket.
    // A burst of connects waits in the backlog until its turn; with a short one the system
    // drops the handshake's last step and such a client hangs, connected but never greeted.
    const int backlog = settings_.ListenBacklog > 0 ? settings_.ListenBacklog : plat::kMaxListenBacklog;
    const bool listening = listenSocket.Listen(backlog) == plat::neOk;
    if (settings_.ImplicitTls)
    {
        if (listening)
            ConWriteLn("Implicit TLS on port " + Number(settings_.Port) + ".");
        else
            ConWriteLn("Implicit TLS port " + Number(settings_.Port) + " cannot listen.");
    }
    else
    {
        ConNewLine();
        ConWriteLn("Press ALT+Q to quit");
    }
    // A socket that cannot listen ends the listener; the console loop goes on.
    if (listening)
        AcceptLoop(stop, listenSocket);
}

bool TListener::BindPort(plat::TSocket& socket)
{
    TSockAddr local = settings_.Address;
    local.SetHostPort(static_cast<std::uint16_t>(settings_.Port));
    plat::TNetError err = socket.Bind(local);
    if (settings_.ImplicitTls && err != plat::neOk)
        ConWriteLn("Implicit TLS port " + Number(settings_.Port) + ":");
    if (!settings_.ImplicitTls || err != plat::neOk)
        ConWriteLn("SockBind = " + Number(err == plat::neOk ? 0 : -1) + ", " +
                   Number(plat::LastNetErrorNumber()));
    if (err == plat::neOk)
        return true;

    ConNewLine();
    if (err == plat::neAddrInUse)
        ConWrite("Unable to bind socket, already in use.");
    else if (err == plat::neAddrNotAvail)
        ConWrite("Unable to bind socket, no interface found.");
    else
    {
        ConWriteLn("Unable to bind socket, unknown error.");
        exitRequest_ = kExitUnknownBindError;
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    while (err != plat::neOk)
    {
        if (std::chrono::steady_clock::now() - start >= settings_.Timing.BindGiveUp)
        {
            exitRequest_ = kExitBindGaveUp;
            return false;
        }
        ConWrite(".");
        if (!SleepFor(settings_.Timing.BindRetryPause))
            return false;
        err = socket.Bind(local);
    }
    return true;
}

void TListener::AcceptLoop(const std::stop_token& stop, plat::TSocket& listenSocket)
{
    const TSessionSettings session = settings_.Session;
    const TSessionBody body = [session](SessionSlot& slot, std::shared_ptr<TControlConnection> conn) {
        SessionThread(slot, std::move(conn), session);
    };
    while (!stop.stop_requested())
    {
        TNewConnection conn;
        plat::TNetError err = plat::neOk;
        conn.Socket = listenSocket.Accept(conn.Peer, err);
        if (!conn.Socket.IsOpen())
        {
            // Out of descriptors, or a connection that went away before we took it: pause,
            // so a lasting failure does not keep this thread busy.
            if (!SleepFor(settings_.Timing.AcceptFailurePause))
                return;
            continue;
        }
        // The session looks the name up and writes the console line of an accepted client;
        // this thread never waits for a resolver.
        // A reply written while the one before still waits for its acknowledgement would
        // otherwise sit out the client's delayed ACK (40 ms after every transfer's 150 line).
        conn.Socket.SetNoDelay();
        conn.IdleTimeout = settings_.DefaultTimeout;
        const TSockAddr peer = conn.Peer;
        std::int32_t slotNo = 0;
        switch (ClaimSlot(conn, body, slotNo))
        {
        case TClaimResult::crStarted:
            break;
        case TClaimResult::crNoSlot: {
            CountRefusal(rfFull);
            // Every slot is busy: say so and close, rather than leave the client waiting. A
            // client of the implicit port expects TLS, not a line in clear text.
            ConWriteLn("ftp request from hostname not found [" + plat::AddressText(peer) + "]");
            constexpr std::string_view busy = ReplyEntry(421);
            std::size_t sent = 0;
            if (!settings_.ImplicitTls)
                conn.Socket.SendNow(busy.data(), busy.size(), sent);
            conn.Socket.Shutdown(plat::TShutdownHow::sdBoth);
            conn.Socket.Close();
            break;
        }
        case TClaimResult::crNoThread:
            // The slot is free again and the connection closed.
            ConWriteLn("ftp request from hostname not found [" + plat::AddressText(peer) + "]");
            break;
        }
        if (!SleepFor(settings_.Timing.AcceptPause))
            return;
    }
}
