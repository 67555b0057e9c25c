// The data connection of one session: PORT's socket, PASV's listener and accept thread, and
// the hand-over of a connection to a transfer, all under one lock per session.
#include "session/dataconn.hpp"

#include <numeric>
#include <system_error>

#include "support/strings.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

/// The accept thread's pause after a failed accept (out of descriptors), so a lasting
/// failure does not keep it busy; a stop ends the pause at once.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
/// The accept thread's longest wait for the listener before it looks at the stop flag again
/// (a shutdown of the listener ends the wait at once).
constexpr int kAcceptLookMs = 1000;
/// Backlog of the passive listener: one client makes one connection at a time.
constexpr int kPassiveBacklog = 1;

} // namespace

void TDataConnection::TWake::operator()() const
{
    {
        std::lock_guard held(Owner->lock_);
        Owner->stopping_ = true;
        Owner->listener_.Shutdown(plat::TShutdownHow::sdBoth);
        Owner->pending_.Shutdown(plat::TShutdownHow::sdBoth);
        Owner->activeSocket_.Shutdown(plat::TShutdownHow::sdBoth);
    }
    Owner->changed_.notify_all();
}

TDataConnection::TDataConnection(const TDataSettings& settings, const TSockAddr& clientAddress,
                                 const TSockAddr& localAddress, std::stop_token stop, TLogLine log)
    : settings_(settings), clientAddress_(clientAddress), localAddress_(localAddress), stop_(std::move(stop)),
      log_(std::move(log))
{
    wake_ = std::make_unique<std::stop_callback<TWake>>(stop_, TWake{this});
}

TDataConnection::~TDataConnection()
{
    Stop();
    wake_.reset();
}

void TDataConnection::Stop()
{
    {
        std::lock_guard held(lock_);
        stopping_ = true;
        // Wakes the accept thread's wait; close waits until it has gone.
        listener_.Shutdown(plat::TShutdownHow::sdBoth);
    }
    changed_.notify_all();
    if (acceptThread_.joinable())
        acceptThread_.join();
    const std::lock_guard inOrder(logOrder_);
    TLines lines;
    {
        std::lock_guard held(lock_);
        listener_.Close();
        pending_.Close();
        activeSocket_.Close();
        CountRefused(lines);
        refusedLogged_ = false;
        passive_ = TPassiveState::psOff;
        // A session being ended stays stopped: nothing may start again.
        stopping_ = stop_.stop_requested();
    }
    WriteLines(lines);
}

void TDataConnection::Port(const TSockAddr& target)
{
    Stop();
    plat::TSocket socket = plat::TSocket::CreateTcp(static_cast<TAddrFamily>(target.Family));
    std::lock_guard held(lock_);
    activeSocket_ = std::move(socket);
    activeTarget_ = target;
    if (stop_.stop_requested())
        activeSocket_.Close();
}

bool TDataConnection::PassiveOn() const
{
    std::lock_guard held(lock_);
    return passive_ == TPassiveState::psOn;
}

bool TDataConnection::Ready() const
{
    std::lock_guard held(lock_);
    return passive_ == TPassiveState::psOn || activeSocket_.IsOpen();
}

TPassiveResult TDataConnection::Passive(TSockAddr& announced)
{
    std::unique_lock inOrder(logOrder_);
    std::unique_lock held(lock_);
    if (passive_ == TPassiveState::psOn)
    {
        // The same listener serves on; what a client opened before this PASV is for no
        // transfer it will send now.
        TLines lines;
        DropWaiting(lines);
        CountRefused(lines);
        announced = announced_;
        held.unlock();
        WriteLines(lines);
        return TPassiveResult::prAlready;
    }
    inOrder.unlock();
    if (stopping_)
        return TPassiveResult::prNotBound;
    if (passive_ == TPassiveState::psOff)
    {
        // An earlier thread that gave up has ended; collect it before starting another.
        if (acceptThread_.joinable())
        {
            held.unlock();
            acceptThread_.join();
            held.lock();
        }
        // Passive mode replaces an unused PORT socket.
        activeSocket_.Close();
        passive_ = TPassiveState::psStarting;
        try
        {
            acceptThread_ = std::thread(&TDataConnection::AcceptThread, this);
        }
        catch (const std::system_error&)
        {
            passive_ = TPassiveState::psOff;
            return TPassiveResult::prNoThread;
        }
    }
    changed_.wait_until(held, Clock::now() + settings_.PasvBindWait,
                        [this] { return passive_ != TPassiveState::psStarting || stopping_; });
    if (passive_ != TPassiveState::psOn)
        return TPassiveResult::prNotBound;
    announced = announced_;
    return TPassiveResult::prEntered;
}

bool TDataConnection::PassiveWaitOver(TDataDirection direction)
{
    // An end of stream means nothing to a download's connection but the client's close; for
    // an upload it may be an empty file.
    if (direction == TDataDirection::ddSend && pending_.IsOpen() && pending_.PeerGone())
        pending_.Close();
    return pending_.IsOpen() || stopping_ || passive_ != TPassiveState::psOn;
}

bool TDataConnection::AwaitPassiveWatched(std::unique_lock<std::mutex>& held, TDataDirection direction,
                                          Clock::time_point deadline)
{
    while (!PassiveWaitOver(direction) && Clock::now() < deadline)
    {
        held.unlock();
        // listener_ stays open while passive mode is on: only this thread closes it. The
        // accept thread waits on it too; whichever of the two accepts first hands the
        // connection over under the lock.
        const plat::TStreamWait waited = plat::WaitForInput(listener_, deadline, Limits());
        if (waited == plat::TStreamWait::swAborted)
        {
            held.lock();
            return false;
        }
        const bool accepted = TakeWaitingNow();
        held.lock();
        if (waited == plat::TStreamWait::swError)
            break;
        if (!accepted)
            changed_.wait_for(held, kAcceptRetryPause, [this] { return stopping_; });
    }
    return true;
}

bool TDataConnection::OpenForTransfer(plat::TDataStream& stream, TDataDirection direction)
{
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.DataTimeout);
    std::unique_lock held(lock_);
    if (passive_ == TPassiveState::psOn)
    {
        // The client may still be on its way: wait for the connection it announced by sending
        // the command, up to the data timeout. With a watch on the control connection the
        // wait also ends at the client's ABOR.
        if (watch_ == nullptr)
            changed_.wait_until(held, deadline, [&] { return PassiveWaitOver(direction); });
        else if (!AwaitPassiveWatched(held, direction, deadline))
            return false;
        if (!pending_.IsOpen() || stopping_)
            return false;
        stream = plat::TDataStream(std::move(pending_), stop_);
        return true;
    }
    if (!activeSocket_.IsOpen())
        return false;
    // The socket leaves the object under the lock; from here the stream's own stop callback
    // is what wakes its connect.
    stream = plat::TDataStream(std::move(activeSocket_), stop_);
    const TSockAddr target = activeTarget_;
    held.unlock();
    if (stream.Connect(target, deadline, stop_, watch_) != plat::neOk)
    {
        stream.Close();
        return false;
    }
    return true;
}

void TDataConnection::CloseAfterTransfer(plat::TDataStream& stream)
{
    stream.Close();
}

void TDataConnection::BeginTransferCommand()
{
    const std::lock_guard inOrder(logOrder_);
    TLines lines;
    {
        std::lock_guard held(lock_);
        // The client connects before it sends the command, so its connection has been
        // accepted by the kernel by now: it is pending or taken in here, and counted.
        TakeWaiting(lines);
        commandSaw_ = accepted_;
    }
    WriteLines(lines);
}

bool TDataConnection::TakeWaitingNow()
{
    const std::lock_guard inOrder(logOrder_);
    TLines lines;
    bool taken = true;
    {
        std::lock_guard held(lock_);
        taken = TakeWaiting(lines);
    }
    changed_.notify_all();
    WriteLines(lines);
    return taken;
}

void TDataConnection::EndTransferCommand()
{
    const std::lock_guard inOrder(logOrder_);
    TLines lines;
    {
        std::lock_guard held(lock_);
        TakeWaiting(lines);
        // Opened for this command and not taken by it: it would carry the next command's
        // data, or deliver an empty upload. One opened while the command ran (a client that
        // connects after the 150 line, or for its next command as soon as it has the reply)
        // has replaced it already and stays.
        if (pending_.IsOpen() && pendingNumber_ <= commandSaw_)
            pending_.Close();
        activeSocket_.Close();
        CountRefused(lines);
    }
    WriteLines(lines);
}

plat::TDataLimits TDataConnection::Limits() const
{
    return plat::TDataLimits{stop_, std::chrono::seconds(settings_.DataTimeout), watch_};
}

plat::TSocket TDataConnection::BindPassive(std::uint16_t& port)
{
    const std::uint32_t first = settings_.PasvFirstPort;
    const std::uint32_t count = settings_.PasvLastPort >= first ? settings_.PasvLastPort - first + 1 : 1;
    // From a random start, a step that shares no factor with the range's size visits every
    // port once before it comes back: a small range is used up before PASV gives up, and
    // sessions starting together spread over it.
    const std::uint32_t start = plat::RandomBelow(count);
    std::uint32_t step = 1;
    if (count > 2)
    {
        do
            step = 1 + plat::RandomBelow(count - 1);
        while (std::gcd(step, count) != 1);
    }
    // IPv4: every local address. IPv6: the one the client reached, its interface too.
    TSockAddr local = localAddress_.IsIpv6() ? localAddress_ : TSockAddr{};
    plat::TSocket socket;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (!socket.IsOpen())
        {
            socket = plat::TSocket::CreateTcp(static_cast<TAddrFamily>(local.Family));
            if (!socket.IsOpen())
                return socket;
            // A port whose earlier connections wait out TIME_WAIT is free to listen on again.
            socket.SetReuseAddress();
        }
        port = static_cast<std::uint16_t>(first + (start + std::uint64_t{i} * step) % count);
        local.SetHostPort(port);
        if (socket.Bind(local) != plat::neOk)
            continue;
        // Another session may have bound the same port in the same instant: only one of
        // them listens, the other goes on with a new socket.
        if (socket.Listen(kPassiveBacklog) == plat::neOk && socket.SetNonBlocking() == plat::neOk)
            return socket;
        socket.Close();
    }
    socket.Close();
    return socket;
}

bool TDataConnection::TakeWaiting(TLines& lines, bool onlyOne)
{
    if (!listener_.IsOpen())
        return true;
    for (bool more = true; more; more = !onlyOne)
    {
        TSockAddr peer{};
        plat::TNetError err = plat::neOk;
        plat::TSocket accepted = listener_.Accept(peer, err, true);
        if (!accepted.IsOpen())
            return err == plat::neWouldBlock || err == plat::neInterrupted;
        if (!peer.SameHost(clientAddress_))
        {
            // Only the client itself may connect: anyone else could take its data.
            accepted.Close();
            NoteRefused(peer, lines);
            continue;
        }
        // The connection that arrived last is the one a transfer uses; an unused older one goes.
        pending_ = std::move(accepted);
        pendingNumber_ = ++accepted_;
    }
    return true;
}

void TDataConnection::DropWaiting(TLines& lines)
{
    TakeWaiting(lines);
    pending_.Close();
}

void TDataConnection::NoteRefused(const TSockAddr& peer, TLines& lines)
{
    // One line per refused connection would let anyone who can reach the port fill the
    // usage log and slow the session down: the first names its address, the rest are counted.
    ++refusedCount_;
    if (refusedLogged_)
        return;
    refusedLogged_ = true;
    lines.push_back("Refused passive data connection from " + ShortString(plat::AddressText(peer)) + ".");
}

void TDataConnection::CountRefused(TLines& lines)
{
    if (refusedCount_ == 0)
        return;
    lines.push_back("Passive data connections refused from other addresses: " +
                    ShortString(std::to_string(refusedCount_)) + ".");
    refusedCount_ = 0;
}

void TDataConnection::WriteLines(const TLines& lines) const
{
    for (const ShortString& line : lines)
        log_(line);
}

void TDataConnection::AcceptThread()
{
    std::uint16_t port = 0;
    plat::TSocket socket = BindPassive(port);
    {
        std::lock_guard held(lock_);
        if (!socket.IsOpen() || stopping_)
        {
            passive_ = TPassiveState::psOff;
            changed_.notify_all();
            return;
        }
        listener_ = std::move(socket);
        refusedLogged_ = false;
        announced_ = localAddress_;
        // The 227 reply can name only an IPv4 address.
        if (settings_.PasvAddress && !announced_.IsIpv6())
            announced_.Addr = *settings_.PasvAddress;
        announced_.SetHostPort(port);
        passive_ = TPassiveState::psOn;
    }
    changed_.notify_all();

    for (;;)
    {
        // listener_ is closed only after this thread is joined, so the wait uses it unlocked;
        // a Stop or a release shuts it down, which ends the wait. The accepts themselves run
        // under the lock, so a connection is either pending or still queued whenever the
        // session thread looks, never on its way between the two. One accept per wait: the
        // next wait returns at once while more are queued, so an accept that could only find
        // the queue empty is left out.
        listener_.WaitReadable(kAcceptLookMs);
        std::unique_lock inOrder(logOrder_);
        TLines lines;
        bool failed = false;
        {
            std::lock_guard held(lock_);
            if (stopping_)
                return;
            failed = !TakeWaiting(lines, true);
        }
        changed_.notify_all();
        WriteLines(lines);
        inOrder.unlock();
        if (failed)
        {
            std::unique_lock held(lock_);
            changed_.wait_for(held, kAcceptRetryPause, [this] { return stopping_; });
            if (stopping_)
                return;
        }
    }
}
