// The listener thread: binds the daemon's port (retrying while it is taken), then accepts
// control connections, claims a slot for each and starts its session thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/sock_addr.hpp"
#include "session/session_context.hpp"

/// Pauses and limits of the listener.
struct TListenerTiming
{
    std::chrono::milliseconds BindRetryPause{2000};
    std::chrono::milliseconds BindGiveUp{60000};
    std::chrono::milliseconds AcceptPause{10};
    std::chrono::milliseconds AcceptFailurePause{100};
};

/// What the listener needs from the daemon's configuration.
struct TListenerSettings
{
    std::int32_t Port = 21;
    /// The local address the port is bound on (listen_address): all zero, every address of its
    /// family; "::" serves IPv4 clients as well.
    TSockAddr Address{};
    std::int32_t DefaultTimeout = 600;
    /// Backlog of the listening socket; 0 or less: the system's largest.
    std::int32_t ListenBacklog = 0;
    TSessionSettings Session;
    TListenerTiming Timing;
    /// The implicit TLS port: its sessions start TLS before the greeting, and its console
    /// says only that it listens (the daemon's own port says the rest).
    bool ImplicitTls = false;
    /// Called once the port is bound, before any connection is accepted (the daemon gives up
    /// root there); false ends the listener with exit code 1.
    std::function<bool()> AfterBind;
};

/// The listener thread. Stop() (or destruction) ends it: the listening socket is shut
/// down, any pause is cut short, and the thread is joined.
class TListener
{
public:
    explicit TListener(TListenerSettings settings);
    ~TListener();
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    /// Starts the thread; false when it cannot start.
    bool Start();
    void Stop();
    /// Set when the listener has decided that the process ends, with its exit code: 0 after
    /// an unknown bind error, 255 (-1) when the port stayed taken for the give-up time, 1 when
    /// AfterBind refused.
    std::optional<int> ExitRequest() const;
    /// Waits until the thread has bound its port or given up on it.
    void WaitBound() const;

private:
    void Body(std::stop_token stop);
    /// Binds the port, retrying while it is taken; false when the listener is to end.
    bool BindPort(plat::TSocket& socket);
    void AcceptLoop(const std::stop_token& stop, plat::TSocket& socket);

    TListenerSettings settings_;
    std::jthread thread_;
    std::atomic<int> exitRequest_{-1};
    std::atomic<bool> bindSettled_{false};
};
