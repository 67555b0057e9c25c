// The data connection of one session: PORT's socket, PASV's listener and accept thread, and
// the hand-over of a connection to a transfer, all under one lock per session.
#include "session/dataconn.hpp"

#include <system_error>

#include "support/strings.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

/// Random ports tried before PASV gives up.
constexpr int kBindTries = 100;
/// The accept thread's pause after a failed accept (out of descriptors), so a lasting
/// failure does not keep it busy; a stop ends the pause at once.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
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
        // Wakes the accept thread's accept; close waits until it has gone.
        listener_.Shutdown(plat::TShutdownHow::sdBoth);
    }
    changed_.notify_all();
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::lock_guard held(lock_);
    listener_.Close();
    pending_.Close();
    activeSocket_.Close();
    passive_ = TPassiveState::psOff;
    // A session being ended stays stopped: nothing may start again.
    stopping_ = stop_.stop_requested();
}

void TDataConnection::Port(const TSockAddr& target)
{
    Stop();
    plat::TSocket socket = plat::TSocket::CreateTcp();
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
    std::unique_lock held(lock_);
    if (passive_ == TPassiveState::psOn)
    {
        announced = announced_;
        return TPassiveResult::prAlready;
    }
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

bool TDataConnection::OpenForTransfer(plat::TDataStream& stream, TDataDirection direction)
{
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.DataTimeout);
    std::unique_lock held(lock_);
    if (passive_ == TPassiveState::psOn)
    {
        // The client may still be on its way: wait for the connection it announced by sending
        // the command, up to the data timeout. An end of stream means nothing to a download's
        // connection but the client's close; for an upload it may be an empty file.
        changed_.wait_until(held, deadline, [&] {
            if (direction == TDataDirection::ddSend && pending_.IsOpen() && pending_.PeerGone())
                pending_.Close();
            return pending_.IsOpen() || stopping_ || passive_ != TPassiveState::psOn;
        });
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
    if (stream.Connect(target, deadline, stop_) != plat::neOk)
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

plat::TDataLimits TDataConnection::Limits() const
{
    return plat::TDataLimits{stop_, std::chrono::seconds(settings_.DataTimeout)};
}

plat::TSocket TDataConnection::BindPassive(std::uint16_t& port)
{
    plat::TSocket socket = plat::TSocket::CreateTcp();
    if (!socket.IsOpen())
        return socket;
    const std::uint32_t first = settings_.PasvFirstPort;
    const std::uint32_t count = settings_.PasvLastPort >= first ? settings_.PasvLastPort - first + 1 : 1;
    TSockAddr any{}; // every local address
    for (int attempt = 0; attempt < kBindTries; ++attempt)
    {
        port = static_cast<std::uint16_t>(first + plat::RandomBelow(count));
        any.SetHostPort(port);
        if (socket.Bind(any) == plat::neOk)
        {
            if (socket.Listen(kPassiveBacklog) == plat::neOk)
                return socket;
            break;
        }
    }
    socket.Close();
    return socket;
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
        announced_ = localAddress_;
        if (settings_.PasvAddress)
            announced_.Addr = *settings_.PasvAddress;
        announced_.SetHostPort(port);
        passive_ = TPassiveState::psOn;
    }
    changed_.notify_all();

    for (;;)
    {
        // listener_ is closed only after this thread is joined, so it is used here unlocked;
        // a Stop or a release shuts it down, which ends the accept.
        TSockAddr peer{};
        plat::TNetError err = plat::neOk;
        plat::TSocket accepted = listener_.Accept(peer, err);
        std::unique_lock held(lock_);
        if (stopping_)
            return;
        if (!accepted.IsOpen())
        {
            changed_.wait_for(held, kAcceptRetryPause, [this] { return stopping_; });
            if (stopping_)
                return;
            continue;
        }
        if (peer.Addr != clientAddress_.Addr)
        {
            // Only the client itself may connect: anyone else could take its data.
            held.unlock();
            accepted.Close();
            log_("Refused passive data connection from " + ShortString(plat::DottedAddress(peer)) + ".");
            continue;
        }
        // The connection that arrived last is the one a transfer uses; an unused older one goes.
        pending_ = std::move(accepted);
        held.unlock();
        changed_.notify_all();
    }
}
