// Per-address session counts, failed logins and bans of one daemon instance.
#include "session/address_guard.hpp"

#include <algorithm>

TAddressLease::~TAddressLease()
{
    Release();
}

TAddressLease::TAddressLease(TAddressLease&& other) noexcept
    : guard_(std::move(other.guard_)), address_(other.address_)
{
}

TAddressLease& TAddressLease::operator=(TAddressLease&& other) noexcept
{
    if (this != &other)
    {
        Release();
        guard_ = std::move(other.guard_);
        address_ = other.address_;
    }
    return *this;
}

void TAddressLease::Release()
{
    if (guard_)
        guard_->Leave(address_);
    guard_.reset();
}

TAddressGuard::TAddressGuard(const TAddressGuardSettings& settings) : settings_(settings) {}

TAddressGuard::TKey TAddressGuard::KeyOf(const TSockAddr& address)
{
    const TSockAddr plain = address.Unmapped();
    TKey key{.Family = plain.Family, .Scope = plain.ScopeId};
    if (plain.IsIpv6())
        key.Bytes = plain.Addr6;
    else
        std::ranges::copy(plain.Addr, key.Bytes.begin());
    return key;
}

TAdmission TAddressGuard::Enter(const TSockAddr& address, TClock::time_point now, TAddressLease& lease)
{
    const TKey key = KeyOf(address);
    {
        std::lock_guard held(lock_);
        if (settings_.BanAfterFailures > 0)
        {
            EndBans(now);
            const auto entry = entries_.find(key);
            if (entry != entries_.end() && entry->second.BannedUntil)
                return TAdmission::adBanned;
        }
        // Counted whether or not there is a limit: at most one entry per session.
        std::int32_t& sessions = sessions_[key];
        if (settings_.MaxPerAddress > 0 && sessions >= settings_.MaxPerAddress)
            return TAdmission::adTooMany;
        ++sessions;
    }
    // Outside the lock: a place the lease held before is given back through Leave, which
    // takes the lock itself.
    lease.Release();
    lease.guard_ = shared_from_this();
    lease.address_ = address;
    return TAdmission::adAdmitted;
}

void TAddressGuard::Leave(const TSockAddr& address)
{
    std::lock_guard held(lock_);
    const auto place = sessions_.find(KeyOf(address));
    if (place != sessions_.end() && --place->second <= 0)
        sessions_.erase(place);
}

bool TAddressGuard::NoteFailure(const TSockAddr& address, TClock::time_point now)
{
    if (settings_.BanAfterFailures <= 0)
        return false;
    const TKey key = KeyOf(address);
    std::lock_guard held(lock_);
    EndBans(now);
    auto place = entries_.find(key);
    if (place == entries_.end())
    {
        if (entries_.size() >= std::max<std::size_t>(settings_.TrackedAddresses, 1))
            Evict();
        place = entries_.emplace(key, TEntry{}).first;
    }
    TEntry& entry = place->second;
    if (!entry.BannedUntil)
        byNewest_.erase({entry.Newest, key});
    // Failures that have left the window count no more.
    const TClock::time_point windowStart = now - settings_.BanWindow;
    std::erase_if(entry.Failures, [&](TClock::time_point t) { return t <= windowStart; });
    entry.Failures.push_back(now);
    entry.Newest = now;
    if (std::cmp_less(entry.Failures.size(), settings_.BanAfterFailures))
    {
        if (!entry.BannedUntil)
            byNewest_.insert({now, key});
        return false;
    }
    // A failure of a session that was already open when the ban began renews it.
    if (entry.BannedUntil)
        byBanEnd_.erase({*entry.BannedUntil, key});
    entry.Failures.clear();
    entry.BannedUntil = now + settings_.BanTime;
    byBanEnd_.insert({*entry.BannedUntil, key});
    return true;
}

bool TAddressGuard::Banned(const TSockAddr& address, TClock::time_point now)
{
    std::lock_guard held(lock_);
    EndBans(now);
    const auto place = entries_.find(KeyOf(address));
    return place != entries_.end() && place->second.BannedUntil.has_value();
}

std::size_t TAddressGuard::Tracked() const
{
    std::lock_guard held(lock_);
    return entries_.size();
}

std::int32_t TAddressGuard::SessionsOf(const TSockAddr& address) const
{
    std::lock_guard held(lock_);
    const auto place = sessions_.find(KeyOf(address));
    return place == sessions_.end() ? 0 : place->second;
}

void TAddressGuard::EndBans(TClock::time_point now)
{
    while (!byBanEnd_.empty() && byBanEnd_.begin()->first <= now)
    {
        const TKey key = byBanEnd_.begin()->second;
        byBanEnd_.erase(byBanEnd_.begin());
        TEntry& entry = entries_.at(key);
        entry.BannedUntil.reset();
        if (entry.Failures.empty())
            entries_.erase(key);
        else
            byNewest_.insert({entry.Newest, key});
    }
}

void TAddressGuard::Evict()
{
    TOrder& from = byNewest_.empty() ? byBanEnd_ : byNewest_;
    if (from.empty())
        return;
    entries_.erase(from.begin()->second);
    from.erase(from.begin());
}
