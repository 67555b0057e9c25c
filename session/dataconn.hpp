// The data connection of one session: the active target set by PORT, the passive listener
// started by PASV with its accept thread, and the connection a listing or transfer uses.
//
// How a transfer uses it (ctx.Data is the session's TDataConnection):
//
//     if (!ctx.Data.Ready())                          // no PORT or PASV since the last use
//     {
//         SendReplyLine(ctx.Conn, ReplyEntry(425));   // instead of the 150 line
//         return;
//     }
//     Reply(ctx.Conn, 150, "Opening ...");
//     plat::TDataStream stream;
//     if (!ctx.Data.OpenForTransfer(stream))           // active connect failed, passive wait ran out
//     {
//         if (!ctx.Conn.Ended())
//             SendReplyLine(ctx.Conn, ReplyEntry(425)); // and nothing else: no 226
//         return;
//     }
//     const plat::TDataResult sent = stream.SendFile(file, offset, length, ctx.Data.Limits(), moved,
//                                                    progress);   // or Send, ReceiveToFile
//     ctx.Data.CloseAfterTransfer(stream);
//     if (ctx.Conn.Ended())                            // released meanwhile: no reply, no log line
//         return;
//     drDone: 226 "Transfer complete."; otherwise the reply-table line 426.
//
// The stream belongs to the transfer from OpenForTransfer on; a release of the session shuts
// it down (its waits end at once with drStopped) and it closes when the transfer closes it or
// lets it go. In passive mode the listener keeps accepting meanwhile: a connection that
// arrives during a transfer is kept for the next one.
//
// A data connection serves one transfer command. The dispatcher calls BeginTransferCommand
// before each LIST, NLST, RETR or STOR and EndTransferCommand after it, whatever its outcome:
// a passive connection the client opened before the command and the command did not take
// (the command was refused before its 150 line) is closed then, as is an unused PORT socket;
// one the client opens while the command runs (after its 150 line, or for the next command
// once the reply is out) is kept. PASV and PORT drop whatever was waiting.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/datasock.hpp"
#include "platform/net.hpp"
#include "platform/sock_addr.hpp"
#include "support/short_string.hpp"

/// What the daemon's configuration says about data connections.
struct TDataSettings
{
    /// How long a transfer waits for its connection (active connect, pending passive
    /// connection), and how long a data stream may stall, seconds.
    std::int32_t DataTimeout = 60;
    /// Address announced by the 227 reply instead of the control connection's local address.
    std::optional<std::array<std::uint8_t, 4>> PasvAddress;
    /// Passive ports are tried in a shuffled walk of this range (both ends included).
    std::uint16_t PasvFirstPort = 60000;
    std::uint16_t PasvLastPort = 65535;
    /// How long PASV waits for the accept thread to bind its port.
    std::chrono::milliseconds PasvBindWait{5250};
    /// Whether PORT may name a port below 1024 (port_low_ports).
    bool PortLowPorts = false;
};

/// What PASV came to.
enum class TPassiveResult : std::uint8_t {
    prEntered,  // the listener is bound now: 227 and the log line
    prAlready,  // passive mode was on already: the same 227, no log line
    prNoThread, // the accept thread could not start (EC:1)
    prNotBound, // no port was bound in time (EC:2)
};

/// One session's data connection. Used by the session thread; its accept thread and a
/// release of the session (through the stop token) work on it too, under its lock.
/// Which way a transfer moves its data.
enum class TDataDirection : std::uint8_t {
    ddSend,    // to the client: RETR, LIST, NLST
    ddReceive, // from the client: STOR
};

class TDataConnection
{
public:
    /// Writes a usage-log line for the session; called from the accept thread too.
    using TLogLine = std::function<void(const ShortString&)>;

    /// clientAddress: the control connection's remote address (the only address PORT may name
    /// and passive connections may come from); localAddress: its local address (announced by
    /// 227 unless the settings name another; on IPv6 the passive listener's address). stop: the
    /// session's stop token.
    TDataConnection(const TDataSettings& settings, const TSockAddr& clientAddress,
                    const TSockAddr& localAddress, std::stop_token stop, TLogLine log);
    TDataConnection(const TDataConnection&) = delete;
    TDataConnection& operator=(const TDataConnection&) = delete;
    /// Stops the accept thread and closes every socket.
    ~TDataConnection();

    /// PORT: leaves passive mode and makes a fresh socket for a connect to target.
    void Port(const TSockAddr& target);
    /// PASV: starts the accept thread and waits for its port (or finds passive mode on, and
    /// drops a connection waiting for a transfer); announced is the address and port for the
    /// 227 reply on prEntered and prAlready.
    TPassiveResult Passive(TSockAddr& announced);
    /// The daemon's own listening port (the control connection's local port).
    std::uint16_t ControlPort() const { return localAddress_.HostPort(); }
    /// Before every transfer command: takes in the connections the client has opened so far
    /// (those still in the listener's queue too), as the ones this command may use.
    void BeginTransferCommand();
    /// After every transfer command, taken or refused: closes a passive connection that was
    /// there when the command began and that no transfer took, and an unused PORT socket.
    /// Passive mode stays on; a connection that arrived while the command ran is kept for the
    /// next transfer.
    void EndTransferCommand();
    /// True when passive mode is on.
    bool PassiveOn() const;
    /// True when a transfer has a data connection to open: a PORT not used yet, or passive mode.
    bool Ready() const;
    /// Active: connects the PORT socket (up to DataTimeout); it is used up by this transfer.
    /// Passive: takes the connection that arrived last, waiting up to DataTimeout for one; a
    /// transfer that sends skips a connection its client has closed already (left over from a
    /// refused command) and waits for the one the client opens now.
    /// False when there is no connection (the session may also have been ended meanwhile).
    bool OpenForTransfer(plat::TDataStream& stream, TDataDirection direction = TDataDirection::ddSend);
    /// Ends the transfer's connection (shutdown for receiving, close).
    void CloseAfterTransfer(plat::TDataStream& stream);
    /// Limits for the stream operations of a transfer: the session's stop token, the stall
    /// limit and the control connection's watch.
    plat::TDataLimits Limits() const;
    /// The watch that transfers keep on the control connection, also while they wait for
    /// their connection (the extensions); none by default. Set before the first transfer.
    void SetWatch(plat::TDataWatch* watch) { watch_ = watch; }
    /// True when the watch ended the running transfer command (its client sent ABOR).
    bool AbortRequested() const { return watch_ != nullptr && watch_->EndAsked(); }
    /// Leaves either mode: stops the accept thread (shutdown wakes it, then it is joined) and
    /// closes the listener, a pending connection and an unused PORT socket.
    void Stop();

private:
    enum class TPassiveState : std::uint8_t { psOff, psStarting, psOn };

    /// Wakes every wait of the connection when the session is being ended.
    struct TWake
    {
        TDataConnection* Owner;
        void operator()() const;
    };

    /// Usage-log lines gathered under the lock, written once it is released.
    using TLines = std::vector<ShortString>;

    void AcceptThread();
    /// Binds a passive listener on a port of the range, trying each port once in a shuffled
    /// order from a random start; a closed socket when none is free.
    plat::TSocket BindPassive(std::uint16_t& port);
    /// Accepts, without waiting, every connection in the listener's queue (onlyOne: the first
    /// only): the client's become the pending one (the last replaces the others), any other
    /// is closed. Each comes non-blocking, as its data stream uses it. False when an accept
    /// failed for want of resources. Under the lock.
    bool TakeWaiting(TLines& lines, bool onlyOne = false);
    /// Closes the pending connection and those still queued. Under the lock.
    void DropWaiting(TLines& lines);
    /// A connection from another address was closed: the first of a listener is logged with
    /// its address, the rest are counted. Under the lock.
    void NoteRefused(const TSockAddr& peer, TLines& lines);
    /// The count of refused connections since the last such line, when there were any.
    /// Under the lock.
    void CountRefused(TLines& lines);
    /// Writes lines gathered under the lock; the caller holds logOrder_ from before it took
    /// the lock until the lines are written.
    void WriteLines(const TLines& lines) const;
    /// Takes in the connections waiting in the listener's queue (TakeWaiting with both locks
    /// taken in their order) and writes the lines that gathers; false as TakeWaiting.
    bool TakeWaitingNow();
    /// The passive connection for a transfer: waits until deadline for one, on the listener
    /// and the watch's socket, taking in connections itself. Under the lock (held), which it
    /// lets go while it waits. False when the watch asked for the end.
    bool AwaitPassiveWatched(std::unique_lock<std::mutex>& held, TDataDirection direction,
                             std::chrono::steady_clock::time_point deadline);
    /// Drops a pending connection that a download cannot use, then whether the wait for a
    /// passive connection is over. Under the lock.
    bool PassiveWaitOver(TDataDirection direction);

    const TDataSettings settings_;
    const TSockAddr clientAddress_;
    const TSockAddr localAddress_;
    const std::stop_token stop_;
    const TLogLine log_;

    mutable std::mutex lock_;
    // Taken before lock_ by every path that gathers log lines, and held until they are
    // written: the lines reach the log in the order they were gathered (a listener's first
    // refused address before the count that includes it). Never waited for under lock_.
    std::mutex logOrder_;
    std::condition_variable changed_;
    // Guarded by lock_.
    TPassiveState passive_ = TPassiveState::psOff;
    bool stopping_ = false;      // the accept thread is asked to end
    plat::TSocket listener_;     // passive listening socket; closed only once the thread is joined
    plat::TSocket pending_;      // passive connection accepted last, not yet taken by a transfer
    TSockAddr announced_{};      // address and port of the 227 reply
    plat::TSocket activeSocket_; // PORT's socket, not yet connected
    TSockAddr activeTarget_{};
    std::uint64_t accepted_ = 0;      // client connections accepted so far
    std::uint64_t pendingNumber_ = 0; // the pending connection's place in that count
    std::uint64_t commandSaw_ = 0;    // the count when the running transfer command began
    bool refusedLogged_ = false;     // the listener's first refused connection is logged
    std::uint32_t refusedCount_ = 0; // refused since the last count line
    // Session thread only.
    std::thread acceptThread_;
    plat::TDataWatch* watch_ = nullptr;
    // Declared last: gone before the sockets it shuts down are closed.
    std::unique_ptr<std::stop_callback<TWake>> wake_;
};
