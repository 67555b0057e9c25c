// SessionSlot: all lasting state of one client connection, and the table of 257 of them.
// Fields that other threads read (the console sweep, SITE WHO) are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "accounts/account_files.hpp"
#include "platform/sock_addr.hpp"
#include "session/path_value.hpp"
#include "support/short_string.hpp"

class TControlConnection;

enum TActivity : std::uint8_t { acIdle = 0, acUnknown = 1, acUpload = 2, acDownload = 3, acListing = 4 };

struct SessionSlot
{
    std::int32_t SlotNo = 0;
    std::atomic<std::uint8_t> InUse{0};
    std::int32_t ThreadId = 0;
    std::int32_t CtlSocket = 0; // descriptor number, shown in console and log lines
    // The data connection (PORT, PASV) is the session thread's TDataConnection
    // (session/dataconn.hpp), which keeps its sockets and passive state under its own lock.
    TSockAddr DataAddress{}; // the client's control address; PORT may name only this address
    ShortString HostName;
    ShortString UserName; // at most 32
    UserRecord User{};
    ShortString GuestPassword;
    std::uint8_t LoggedIn = 0;
    /// PASS commands of this connection that named an unknown user or gave a wrong password.
    std::int32_t LoginFailures = 0;
    std::int64_t RestartOffset = 0; // byte offset for the next RETR
    ShortString MessageFile;
    std::uint8_t TransferType = 0; // 0 ASCII, 2 IMAGE
    ShortString CurrentDisk;
    PathValue CurrentDir{};
    std::atomic<std::uint8_t> Activity{acIdle};
    std::atomic<std::int32_t> TransferStart{0};
    std::atomic<std::int64_t> TransferBytes{0}; // file position of a running RETR
    std::atomic<std::int32_t> LastActivity{0};
    std::atomic<std::int32_t> IdleTimeout{0};
    /// The account's user name as SITE WHO shows it to other sessions: written by the
    /// session's own thread, read by others, both with the slot table's lock held.
    ShortString ListedName;

    // Release machinery (session/slot_table.hpp). Read and written only with the slot table's
    // lock held, except that the session's own thread may read Control and Generation.
    /// Number of the claim that holds the slot; a release names it, so it never hits a later claim.
    std::uint32_t Generation = 0;
    /// The claim's control connection: socket, gate and stop source, shared with releasers.
    std::shared_ptr<TControlConnection> Control;
    /// The claim's session thread has not finished yet; the slot cannot be claimed again.
    bool ThreadActive = false;
};

constexpr int kSlotCount = 257;
