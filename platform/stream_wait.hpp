// What the data streams, plain and through TLS, share inside platform/: the wait for their
// socket that also waits for the control connection's watch, and the checks between blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/datasock.hpp"

namespace plat
{

/// Waits until deadline for fd to be readable (writing: writable). Meanwhile the limits'
/// watch is looked at when due and its socket is waited for as well; what arrives there is
/// taken in at once. swAborted as soon as the watch asks for the end.
TStreamWait WaitOnStream(int fd, bool writing, std::chrono::steady_clock::time_point deadline,
                         const TDataLimits& limits);

/// Before each block: the result the operation ends with when the session is being ended or
/// the watch asks for the end; nothing when it goes on.
std::optional<TDataResult> Interrupted(const TDataLimits& limits);

/// After a wait or a failed call: drStopped when the session is being ended, else otherwise.
TDataResult Ended(const TDataLimits& limits, TDataResult otherwise);

/// Counts bytes that moved for the watch (STAT tells them).
inline void NoteMoved(const TDataLimits& limits, std::int64_t bytes)
{
    if (limits.Watch != nullptr)
        limits.Watch->AddMoved(bytes);
}

/// Bytes the socket still holds for the peer: not yet sent, or sent and not yet acknowledged.
std::optional<int> QueuedForPeer(int fd);

/// After a receive that would block: waits for input on fd until the stall deadline. Nothing
/// when the transfer goes on, else the result it ends with (stalled, failed, aborted, or
/// stopped).
std::optional<TDataResult> WaitToReceive(int fd, std::chrono::steady_clock::time_point deadline,
                                         const TDataLimits& limits);

/// After a send that would block: waits for room until the stall deadline. The kernel
/// reports room only once a third of a full send buffer (megabytes) has drained, which a
/// slow reader takes longer than the stall limit to read; so each acknowledgement that
/// shrinks the queue counts as progress and moves the deadline. Only a peer that takes
/// nothing at all stalls. Nothing when the transfer goes on, else the result it ends with.
std::optional<TDataResult> WaitToSend(int fd, std::chrono::steady_clock::time_point& deadline,
                                      const TDataLimits& limits);

} // namespace plat
