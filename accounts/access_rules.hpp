// Access rules: the [accessrules] section of the configuration file, read afresh at every login,
// decides whether the login may proceed and which welcome file the login reply shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "accounts/account_files.hpp"
#include "platform/sock_addr.hpp"
#include "support/short_string.hpp"

/// Verdicts of CheckAccessRules.
constexpr std::uint8_t kRulesNotDenied = 0;
constexpr std::uint8_t kRulesDenied = 1;

/// The login as the rules see it.
struct TRulesSubject
{
    TSockAddr Address{};                     // client address; the rules see its text form
    ShortString HostName;                    // empty when the reverse lookup found no name
    const UserRecord* User = nullptr;        // the account found at login; none: no user condition holds
    ShortString GuestPassword;               // e-mail address an anonymous user gave as password
    std::optional<std::int32_t> MinuteOfDay; // local time of the login in minutes; now when empty
};

/// Evaluates the rules of configName for the subject: kRulesDenied or kRulesNotDenied.
/// messageFile is changed only by a "welcome" action of a rule that applies.
std::uint8_t CheckAccessRules(const TRulesSubject& subject, ShortString& messageFile,
                              const ShortString& configName = "vuskd.cfg");
