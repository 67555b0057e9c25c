// What this daemon instance remembers of client addresses: how many sessions each holds now
// (max_per_address) and its recent failed logins, after which it is banned for a while
// (ban_after_failures, ban_window, ban_seconds). In memory only, and bounded: a flood of
// distinct addresses cannot make the table of failures grow past its size.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/sock_addr.hpp"

struct TAddressGuardSettings
{
    /// Sessions one address may hold at once; 0: no limit.
    std::int32_t MaxPerAddress = 0;
    /// Failed logins within BanWindow after which an address is banned; 0: no bans.
    std::int32_t BanAfterFailures = 0;
    std::chrono::seconds BanWindow{600};
    /// How long a ban lasts.
    std::chrono::seconds BanTime{600};
    /// Addresses whose failures are remembered at most (ban_table_size).
    std::size_t TrackedAddresses = 10000;

    bool Any() const { return MaxPerAddress > 0 || BanAfterFailures > 0; }
};

enum class TAdmission : std::uint8_t {
    adAdmitted,
    adBanned,  // the address is banned now
    adTooMany, // the address holds MaxPerAddress sessions already
};

class TAddressGuard;

/// One admitted session's place among its address's sessions: given back on destruction.
class TAddressLease
{
public:
    TAddressLease() = default;
    ~TAddressLease();
    TAddressLease(const TAddressLease&) = delete;
    TAddressLease& operator=(const TAddressLease&) = delete;
    TAddressLease(TAddressLease&& other) noexcept;
    TAddressLease& operator=(TAddressLease&& other) noexcept;

    bool Held() const { return guard_ != nullptr; }
    /// Gives the place back now.
    void Release();

private:
    friend class TAddressGuard;
    std::shared_ptr<TAddressGuard> guard_;
    TSockAddr address_{};
};

/// The table of one instance, shared by its listeners' sessions. Times are passed in, so that
/// its rules can be followed through hours in a moment.
class TAddressGuard : public std::enable_shared_from_this<TAddressGuard>
{
public:
    using TClock = std::chrono::steady_clock;

    explicit TAddressGuard(const TAddressGuardSettings& settings);

    const TAddressGuardSettings& Settings() const { return settings_; }

    /// A new connection of address: refused while the address is banned or holds its limit of
    /// sessions; otherwise admitted, and lease holds its place until the session ends.
    TAdmission Enter(const TSockAddr& address, TClock::time_point now, TAddressLease& lease);
    /// A failed login of address at now (not before its last one); true when it is the failure
    /// that starts a ban. A ban uses its failures up: the next one needs as many new ones.
    bool NoteFailure(const TSockAddr& address, TClock::time_point now);
    /// True while address is banned.
    bool Banned(const TSockAddr& address, TClock::time_point now);
    /// Addresses whose failures or ban the table holds now.
    std::size_t Tracked() const;
    /// Sessions address holds now.
    std::int32_t SessionsOf(const TSockAddr& address) const;

private:
    friend class TAddressLease;

    /// An address as the table tells addresses apart: family, bytes and interface.
    struct TKey
    {
        std::uint16_t Family = 0;
        std::array<std::uint8_t, 16> Bytes{};
        std::uint32_t Scope = 0;
        auto operator<=>(const TKey&) const = default;
    };
    struct TEntry
    {
        /// Failures within the window, oldest first; fewer than BanAfterFailures.
        std::vector<TClock::time_point> Failures;
        TClock::time_point Newest{};
        std::optional<TClock::time_point> BannedUntil;
    };
    using TOrder = std::set<std::pair<TClock::time_point, TKey>>;

    static TKey KeyOf(const TSockAddr& address);
    void Leave(const TSockAddr& address);
    /// Bans that have run out end; an address left with no failure is forgotten. Locked.
    void EndBans(TClock::time_point now);
    /// Makes room for one more address: the one whose newest failure is oldest goes, a
    /// banned one (the ban ending first) only when every address is banned. Locked.
    void Evict();

    const TAddressGuardSettings settings_;
    mutable std::mutex lock_;
    std::map<TKey, TEntry> entries_;
    /// Addresses not banned, by newest failure; and banned ones, by the end of their ban.
    TOrder byNewest_;
    TOrder byBanEnd_;
    std::map<TKey, std::int32_t> sessions_;
};
