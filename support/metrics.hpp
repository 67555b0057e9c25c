// The daemon's counters for its metrics endpoint: relaxed atomics bumped where the events
// happen and read without any lock, and their text in the Prometheus exposition format.
#pragma once

#include <array>
#include <cstdint>
#include <string>

/// Why a connection or a login was turned away.
enum TRefusal : std::uint8_t {
    rfFull,       // no free slot when the connection came
    rfRule,       // the access rules refused the login
    rfBan,        // the client's address is banned
    rfPerAddress, // the client's address holds too many sessions already
    rfProxy,      // the proxy header in front of the connection was refused
    rfCount,
};

enum TLoginKind : std::uint8_t {
    lkUser,
    lkGuest,
    lkCount,
};

enum TLoginResult : std::uint8_t {
    lrOk,
    lrFailed,
    lrCount,
};

/// The transfers counted: APPE counts as STOR, MLSD as LIST.
enum TTransferKind : std::uint8_t {
    tkRetr,
    tkStor,
    tkList,
    tkNlst,
    tkCount,
};

enum TTransferResult : std::uint8_t {
    trOk,      // complete: answered 226
    trAborted, // begun (150) but not complete
    trCount,
};

/// The replies by which a data transfer fails.
enum TDataFailure : std::uint8_t {
    df425, // the data connection could not be opened
    df426, // the data connection broke or stalled
    df451, // a local read or write error
    dfCount,
};

enum TScriptEnd : std::uint8_t {
    seOk,      // the site script ended by itself
    seTimeout, // the site script ran out of its time
    seCount,
};

void CountSessionStarted();
void CountSessionEnded();
void CountRefusal(TRefusal reason);
void CountLogin(TLoginKind kind, TLoginResult result);
void CountDataFailure(TDataFailure reply);
void CountSiteScript(TScriptEnd end);
/// Notes now as the daemon's start time.
void NoteStartTime();

/// One transfer from its 150 line on: it counts as complete when Completed is called, and as
/// aborted when it goes without that. The file bytes of RETR and STOR count as they move.
class TTransferMeter
{
public:
    explicit TTransferMeter(TTransferKind kind) : kind_(kind) {}
    ~TTransferMeter();
    TTransferMeter(const TTransferMeter&) = delete;
    TTransferMeter& operator=(const TTransferMeter&) = delete;

    /// total bytes of the file have moved so far.
    void Moved(std::int64_t total);
    /// The transfer is complete (its 226 line is next): counted at once.
    void Completed();

private:
    TTransferKind kind_;
    bool completed_ = false;
    std::int64_t counted_ = 0;
};

/// Every counter and gauge at one moment (each read on its own: they need not agree).
struct TMetricsSnapshot
{
    std::int64_t Sessions = 0;
    std::uint64_t SessionsTotal = 0;
    std::int64_t SlotsInUse = 0;
    std::array<std::uint64_t, rfCount> Refused{};
    std::array<std::array<std::uint64_t, lrCount>, lkCount> Logins{};
    std::array<std::array<std::uint64_t, trCount>, tkCount> Transfers{};
    std::uint64_t SentBytes = 0;
    std::uint64_t ReceivedBytes = 0;
    std::array<std::uint64_t, dfCount> DataFailures{};
    std::array<std::uint64_t, seCount> SiteScripts{};
    std::int64_t PasswordChecksWaiting = 0;
    std::int64_t StartTimeSeconds = 0;
};

/// The counters now; SlotsInUse and PasswordChecksWaiting are left at 0 for the caller, who
/// can see the slot table and the password gate.
TMetricsSnapshot MetricsNow();

/// The snapshot in the Prometheus text format 0.0.4: every family with its HELP and TYPE
/// lines and every sample, zeros included, always in the same order.
std::string MetricsText(const TMetricsSnapshot& snapshot);
