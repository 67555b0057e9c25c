// Access rules: the [accessrules] section of the configuration file, read line by line at every
// login; each rule whose conditions hold applies its actions in file order.
#include "accounts/access_rules.hpp"

#include <string_view>

#include "support/file_helpers.hpp"
#include "support/record_file.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"
#include "support/wildmatch.hpp"

namespace
{

constexpr std::string_view kSectionLine = "[accessrules]";

enum TConditionKind : std::uint8_t { ckAnon, ckUsr, ckGrp, ckTime, ckIp, ckName, ckCount };
constexpr std::array<std::string_view, ckCount> kConditionKeys = {"anon", "usr", "grp", "time", "ip", "name"};

/// A condition kind of one rule: whether its key was given, and its joined pattern list.
struct TCondition
{
    bool Given = false;
    ShortString Patterns;
};

/// What the conditions are tested against, worked out once per evaluation.
struct TLoginFacts
{
    const TRulesSubject& Subject;
    ShortString AddressText;
    std::int32_t Minute = 0;
};

/// Closes the rules file on every way out of the evaluation.
struct TCloseOnExit
{
    TRecordFile& File;
    ~TCloseOnExit() { File.Close(); }
};

/// Cuts the text before the first delim, and the delim, off the front of s; all of s when
/// the delim does not occur.
ShortString CutItem(ShortString& s, char delim)
{
    if (s.Find(delim) == ShortString::npos)
    {
        ShortString all = s;
        s.clear();
        return all;
    }
    return StrGet(s, "", std::string_view(&delim, 1));
}

/// True when one of the comma-separated patterns holds for pred; an empty list never holds.
template <class TPred> bool AnyPattern(ShortString patterns, TPred holds)
{
    while (!patterns.empty())
    {
        if (holds(CutItem(patterns, ',')))
            return true;
    }
    return false;
}

bool AnyPatternMatches(const ShortString& patterns, std::string_view text)
{
    return AnyPattern(patterns, [text](const ShortString& p) { return WildMatch(text, p); });
}

/// Two decimal digits at text[pos]; -1 when they are not digits.
int TwoDigits(std::string_view text, std::size_t pos)
{
    const char hi = text[pos];
    const char lo = text[pos + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9')
        return -1;
    return (hi - '0') * 10 + (lo - '0');
}

/// Minutes of day of "HH:MM" at text[pos]; -1 when it is not a valid time of that form.
int MinutesAt(std::string_view text, std::size_t pos)
{
    const int hours = TwoDigits(text, pos);
    const int minutes = TwoDigits(text, pos + 3);
    if (text[pos + 2] != ':' || hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
        return -1;
    return hours * 60 + minutes;
}

/// A range "HH:MM-HH:MM" holds when minute lies in it, both ends included; a range whose end
/// lies before its start runs across midnight. Text of any other form never holds.
bool TimeRangeHolds(std::string_view range, std::int32_t minute)
{
    constexpr std::size_t kRangeLength = 11;
    if (range.size() != kRangeLength || range[5] != '-')
        return false;
    const int from = MinutesAt(range, 0);
    const int to = MinutesAt(range, 6);
    if (from < 0 || to < 0)
        return false;
    if (from <= to)
        return from <= minute && minute <= to;
    return minute >= from || minute <= to;
}

/// The user is a member of a live group whose name matches one of the patterns.
bool InMatchingGroup(const UserRecord& user, const ShortString& patterns)
{
    GroupRecord group;
    for (std::int32_t id = 0; ReadGroup(id, group); ++id)
    {
        if (!group.Deleted() && AnyPatternMatches(patterns, group.GroupName) && IsMember(user.Id, group))
            return true;
    }
    return false;
}

bool ConditionHolds(TConditionKind kind, const ShortString& patterns, const TLoginFacts& facts)
{
    const UserRecord* user = facts.Subject.User;
    switch (kind)
    {
    case ckAnon:
        return user && user->UserType == utAnonymous &&
               AnyPatternMatches(patterns, facts.Subject.GuestPassword);
    case ckUsr:
        return user && AnyPatternMatches(patterns, user->UserName);
    case ckGrp:
        return user && InMatchingGroup(*user, patterns);
    case ckTime:
        return AnyPattern(patterns,
                          [&facts](const ShortString& p) { return TimeRangeHolds(p, facts.Minute); });
    case ckIp:
        return AnyPatternMatches(patterns, facts.AddressText);
    case ckName:
        return AnyPatternMatches(patterns, facts.Subject.HostName);
    case ckCount:
        break;
    }
    return false;
}

/// True when every condition kind given in the conditions part holds (no given kind: true).
bool RuleApplies(ShortString conditions, const TLoginFacts& facts)
{
    std::array<TCondition, ckCount> kinds{};
    while (!conditions.empty())
    {
        ShortString item = CutItem(conditions, ';');
        if (item.Find('=') == ShortString::npos)
            continue;
        const ShortString key = StrGet(item, "", "="); // item keeps the value
        for (std::size_t k = 0; k < ckCount; ++k)
        {
            if (key == kConditionKeys[k])
            {
                kinds[k].Given = true;
                kinds[k].Patterns += item; // a repeated key continues the same list
            }
        }
    }
    for (std::size_t k = 0; k < ckCount; ++k)
    {
        if (kinds[k].Given && !ConditionHolds(static_cast<TConditionKind>(k), kinds[k].Patterns, facts))
            return false;
    }
    return true;
}

void ApplyActions(ShortString actions, bool& denied, bool& stop, ShortString& messageFile)
{
    while (!actions.empty())
    {
        ShortString word = CutItem(actions, ';');
        ShortString value;
        if (word.Find('=') != ShortString::npos)
        {
            value = word;
            word = StrGet(value, "", "=");
        }
        if (word == "allow")
            denied = false;
        else if (word == "deny")
            denied = true;
        else if (word == "stop")
            stop = true;
        else if (word == "welcome")
            messageFile = value;
    }
}

} // namespace

std::uint8_t CheckAccessRules(const TRulesSubject& subject, ShortString& messageFile,
                              const ShortString& configName)
{
    if (!FileExists(configName))
        return kRulesNotDenied;
    TRecordFile file;
    file.Init(configName, kOpenReadDenyWrite, 1, kRetryForever);
    // The file exists, so the open only gives up when this session is being ended; a login
    // whose rules could not be read is not let through.
    if (!file.OpenExisting())
        return kRulesDenied;
    const TCloseOnExit closer{file};

    ShortString line;
    bool inSection = false;
    while (!inSection && file.ReadLine(line))
        inSection = line == kSectionLine;
    if (!inSection)
        return kRulesNotDenied;

    const TLoginFacts facts{subject, ShortString(plat::AddressText(subject.Address)),
                            subject.MinuteOfDay.value_or(SecondsOfDay() / 60)};
    bool denied = false;
    bool stop = false;
    while (!stop && file.ReadLine(line))
    {
        if (!line.empty() && line[0] == '[')
            break;
        if (!line.empty() && (line[0] == '#' || line[0] == ';'))
            continue;
        // Without a "|" StrGet leaves the line whole: no conditions, all actions.
        const ShortString conditions = StrGet(line, "", "|");
        if (RuleApplies(conditions, facts))
            ApplyActions(line, denied, stop, messageFile);
    }
    return denied ? kRulesDenied : kRulesNotDenied;
}
