// Tests of the access rules: small configuration files in a temporary directory, evaluated for
// users, guests, addresses, host names, groups and times of day.
#include "accounts/access_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/net.hpp"
#include "support/cancel.hpp"
#include "support/record_file.hpp"
#include "tests/harness/file_io.hpp"
#include "tests/harness/process.hpp"

namespace
{

/// A configuration file whose [accessrules] section holds rules (lines ended by LF).
std::string Rules(const std::string& rules)
{
    // Puts another section ahead of [accessrules], so the reader has to find the right one first.
    // The caller's text comes last and may open sections of its own: Rules("[drives]\ndeny\n")
    // leaves [accessrules] empty and places deny under [drives].
    return "[vuskd]\nftp_port: 2121\n[accessrules]\n" + rules;
}

using harness::WriteFile;

// A start value that no rule in these cases sets, which tells a message left alone from one that
// was emptied: "deny" must leave OLD.TXT, while "welcome=" must give "".
constexpr const char* kOldMessage = "OLD.TXT";

struct TRuleCase
{
    // Also serves as the test's name suffix in googletest, so it must be unique within its suite
    // and hold only letters, digits and underscores.
    const char* Name;
    std::string Config;
    const char* User = "bob";
    // Chooses the user type, on which the anon= rules depend: AnonLeavesUsers supplies a guest
    // address without setting this and expects anon=* not to hold.
    bool Anonymous = false;
    const char* Guest = "";
    const char* Host = "client.example.org";
    std::array<std::uint8_t, 4> Ip = {127, 0, 0, 1};
    const char* Ip6 = nullptr; // an IPv6 client instead, written in any text form
    // Minutes since midnight. The default, 720, lies inside 11:00-13:00 (660 to 780), which is why
    // SecondRange needs no Minute of its own.
    std::int32_t Minute = 12 * 60;
    std::uint8_t Expected = kRulesNotDenied;
    const char* Message = kOldMessage; // MessageFile afterwards; it starts as kOldMessage
};

// Found by googletest through argument-dependent lookup, so it must stay in the namespace of
// TRuleCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const TRuleCase& c, std::ostream* os)
{
    *os << c.Name;
}

/// Evaluates a configuration text for a subject; the message file starts as kOldMessage.
struct TEvaluation
{
    std::uint8_t Verdict;
    ShortString Message;
};

// Runs one TRuleCase through CheckAccessRules. googletest constructs a new fixture for each case,
// so dir_ is created anew and nothing written by one case is carried into the next.
class AccessRulesTest : public testing::TestWithParam<TRuleCase>
{
protected:
    // Turns a row into a real configuration file and a subject, then returns the verdict together
    // with the message as the check left it. Everything the subject refers to is local and lives
    // until the call is over.
    TEvaluation Evaluate(const TRuleCase& c)
    {
        const std::filesystem::path cfg = dir_ / "vuskd.cfg";
        WriteFile(cfg, c.Config);
        // The subject keeps a pointer to this record, so it has to outlive the CheckAccessRules
        // call.
        UserRecord user;
        user.UserName = ShortString(c.User);
        user.UserType = c.Anonymous ? utAnonymous : utNormal;
        TRulesSubject subject;
        subject.Address = TSockAddr::Ipv4(c.Ip);
        // An IPv6 text replaces the IPv4 address set just above, so Ip has no effect in such a
        // row. A text that does not parse yields a default-constructed address.
        if (c.Ip6 != nullptr)
            subject.Address = plat::ParseAddressText(c.Ip6).value_or(TSockAddr{});
        subject.HostName = ShortString(c.Host);
        subject.User = &user;
        subject.GuestPassword = ShortString(c.Guest);
        // Fixing the minute makes the time= rules independent of when the test runs;
        // DefaultClockIsUsedWithoutInjectedMinute covers the case where it is not set.
        subject.MinuteOfDay = c.Minute;
        // The message is passed by reference and must hold its old value before the call, because
        // keeping it is one of the outcomes tested. The 0 is a placeholder that the next statement
        // overwrites.
        TEvaluation result{0, kOldMessage};
        result.Verdict = CheckAccessRules(subject, result.Message, ShortString(cfg.string()));
        return result;
    }

    harness::TempDir dir_;
};

// The body shared by the Sections, Actions, Conditions and Times suites below. Both results are
// checked with EXPECT, so a wrong verdict does not hide a wrong message; DeniedWithWelcome relies
// on both at once.
TEST_P(AccessRulesTest, Verdict)
{
    const TRuleCase& c = GetParam();
    const TEvaluation result = Evaluate(c);
    EXPECT_EQ(result.Verdict, c.Expected);
    EXPECT_EQ(result.Message.str(), c.Message);
}

// With "deny\n" appended the line is 259 characters long. The first 255 form a comment, and the
// remaining "deny" is read as a line of its own and takes effect, although the line in the file
// starts with "#".
const std::string kLongComment = "#" + std::string(254, 'x'); // exactly one 255-byte piece

// How the section is found and where it ends. The header must match exactly: other letter case or
// a trailing blank hides the section, while a CR before the LF does no harm. A line starting with
// "[" ends the rules, but " [drives]" with a leading blank is just a rule without effect, so the
// deny after it still counts. A second [accessrules] section is not read.
INSTANTIATE_TEST_SUITE_P(
    Sections, AccessRulesTest,
    testing::Values(
        TRuleCase{.Name = "NoSection", .Config = "[vuskd]\nftp_port: 21\ndeny\n"},
        TRuleCase{.Name = "RulesBeforeSectionIgnored",
                  .Config = "deny\n[accessrules]\nwelcome=A\n",
                  .Message = "A"},
        TRuleCase{.Name = "SectionNameCase", .Config = "[AccessRules]\ndeny\n"},
        TRuleCase{.Name = "SectionLineWithBlank", .Config = "[accessrules] \ndeny\n"},
        TRuleCase{.Name = "SectionLineCrLf", .Config = "[accessrules]\r\ndeny\r\n", .Expected = kRulesDenied},
        TRuleCase{.Name = "NextSectionEndsRules", .Config = Rules("[drives]\ndeny\n")},
        TRuleCase{.Name = "BlankThenBracketIsARule",
                  .Config = Rules(" [drives]\ndeny\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "OnlyFirstSectionCounts", .Config = Rules("allow\n[x]\n[accessrules]\ndeny\n")},
        TRuleCase{.Name = "Comments", .Config = Rules("#deny\n;deny\n")},
        TRuleCase{.Name = "EmptyLineIsHarmless", .Config = Rules("deny\n\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "LongLineIsReadInPieces",
                  .Config = Rules(kLongComment + "deny\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "LastLineWithoutLineEnd", .Config = Rules("deny"), .Expected = kRulesDenied}),
    [](const auto& info) { return std::string(info.param.Name); });

// Lines are applied in order and a later action replaces an earlier one until a stop is reached.
// The stop takes effect after its own line, so "stop;deny" still denies. In
// "usr=admin,ops|allow;stop" then "deny", bob fails the condition, skips the stop and is denied,
// while ops is allowed and never reaches the deny. Action words must match exactly: "Deny" and
// "deny " are ignored. Only the first bar separates conditions from actions, so "usr=bob|deny|x"
// holds the unknown word "deny|x".
INSTANTIATE_TEST_SUITE_P(
    Actions, AccessRulesTest,
    testing::Values(
        TRuleCase{.Name = "Deny", .Config = Rules("deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "LaterAllowWins", .Config = Rules("deny\nallow\n")},
        TRuleCase{.Name = "StopFreezes", .Config = Rules("deny;stop\nallow\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "StopBeforeDenyOnItsLine",
                  .Config = Rules("stop;deny\nallow\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "AllowOrOthersThenDeny",
                  .Config = Rules("usr=admin,ops|allow;stop\ndeny\n"),
                  .Expected = kRulesDenied},
        TRuleCase{
            .Name = "AllowOrOthersAdmin", .Config = Rules("usr=admin,ops|allow;stop\ndeny\n"), .User = "ops"},
        TRuleCase{.Name = "UnknownWordsIgnored",
                  .Config = Rules("prelogin;skip;initdir=/x;Deny;deny \n"),
                  .Message = kOldMessage},
        TRuleCase{.Name = "UnknownWordsBesideDeny",
                  .Config = Rules("skip;deny;initdir=/x\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "FurtherBarsBelongToActions", .Config = Rules("usr=bob|deny|x\n")},
        TRuleCase{.Name = "Welcome", .Config = Rules("welcome=A.TXT\n"), .Message = "A.TXT"},
        TRuleCase{
            .Name = "WelcomeValueKeptWhole", .Config = Rules("welcome= a=b.txt \n"), .Message = " a=b.txt "},
        TRuleCase{.Name = "LaterWelcomeWins",
                  .Config = Rules("welcome=A.TXT\nwelcome=B.TXT\n"),
                  .Message = "B.TXT"},
        TRuleCase{.Name = "StopKeepsWelcome",
                  .Config = Rules("welcome=A.TXT;stop\nwelcome=B.TXT\n"),
                  .Message = "A.TXT"},
        TRuleCase{.Name = "WelcomeEmptyValue", .Config = Rules("welcome=\n"), .Message = ""},
        TRuleCase{.Name = "WelcomeAlone", .Config = Rules("welcome\n"), .Message = ""},
        TRuleCase{.Name = "WelcomeOfRuleNotApplying", .Config = Rules("usr=ann|welcome=A.TXT\n")},
        TRuleCase{.Name = "DeniedWithWelcome",
                  .Config = Rules("usr=bob|deny;welcome=NO.TXT\n"),
                  .Expected = kRulesDenied,
                  .Message = "NO.TXT"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Commas within a value mean any of the patterns, while different keys must all hold. A repeated
// key joins its texts without a separator: "usr=bob;usr=ann" becomes the pattern "bobann", which
// matches neither bob nor ann. An unknown key places no condition, so "usr =ann|deny" denies bob
// too, whereas a known key with an empty value never holds. For an empty host name, "*" matches
// and "?*" does not.
INSTANTIATE_TEST_SUITE_P(
    Conditions, AccessRulesTest,
    testing::Values(
        TRuleCase{.Name = "UsrMatches", .Config = Rules("usr=bob|deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "UsrCaseSensitive", .Config = Rules("usr=bob|deny\n"), .User = "Bob"},
        TRuleCase{.Name = "UsrListFirst", .Config = Rules("usr=bob,ann|deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "UsrListSecond",
                  .Config = Rules("usr=bob,ann|deny\n"),
                  .User = "ann",
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "UsrListOther", .Config = Rules("usr=bob,ann|deny\n"), .User = "carl"},
        TRuleCase{.Name = "RepeatedKeyJoinedBob", .Config = Rules("usr=bob;usr=ann|deny\n")},
        TRuleCase{.Name = "RepeatedKeyJoinedAnn", .Config = Rules("usr=bob;usr=ann|deny\n"), .User = "ann"},
        TRuleCase{.Name = "RepeatedKeyJoinedText",
                  .Config = Rules("usr=bob;usr=ann|deny\n"),
                  .User = "bobann",
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "UsrWildcard",
                  .Config = Rules("usr=b?b*|deny\n"),
                  .User = "bobby",
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "EmptyValueNeverHolds", .Config = Rules("usr=|deny\n")},
        TRuleCase{
            .Name = "EmptyValueBesideStar", .Config = Rules("usr=|deny\nusr=*|welcome=A\n"), .Message = "A"},
        TRuleCase{
            .Name = "UnknownKeyPlacesNoCondition", .Config = Rules("cnt=5|deny\n"), .Expected = kRulesDenied},
        TRuleCase{
            .Name = "BlankInKeyMakesItUnknown", .Config = Rules("usr =ann|deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "ItemWithoutEqualsIgnored",
                  .Config = Rules("ann;usr=bob|deny\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "AllGivenKindsMustHold", .Config = Rules("usr=bob;ip=10.*|deny\n")},
        TRuleCase{.Name = "AllGivenKindsHold",
                  .Config = Rules("usr=bob;ip=127.*|deny\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "LeadingBarNoConditions", .Config = Rules("|deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "AnonDeniesGuest",
                  .Config = Rules("anon=*|deny\n"),
                  .User = "anonymous",
                  .Anonymous = true,
                  .Guest = "me@example.org",
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "AnonLeavesUsers", .Config = Rules("anon=*|deny\n"), .Guest = "me@example.org"},
        TRuleCase{.Name = "AnonPatternOnAddress",
                  .Config = Rules("anon=*@spam.example,x@*|deny\n"),
                  .User = "anonymous",
                  .Anonymous = true,
                  .Guest = "joe@spam.example",
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "AnonPatternOtherAddress",
                  .Config = Rules("anon=*@spam.example,x@*|deny\n"),
                  .User = "anonymous",
                  .Anonymous = true,
                  .Guest = "joe@example.org"},
        TRuleCase{.Name = "AnonEmptyAddressOnlyStar",
                  .Config = Rules("anon=?*|deny\n"),
                  .User = "anonymous",
                  .Anonymous = true},
        TRuleCase{.Name = "NameQuestionNeedsAName", .Config = Rules("name=?*|deny\n"), .Host = ""},
        TRuleCase{
            .Name = "NameQuestionWithName", .Config = Rules("name=?*|deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "NameStarTakesEmpty",
                  .Config = Rules("name=*|deny\n"),
                  .Host = "",
                  .Expected = kRulesDenied},
        TRuleCase{
            .Name = "NameDomain", .Config = Rules("name=*.example.org|deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "IpPattern", .Config = Rules("ip=127.0.0.*|deny\n"), .Expected = kRulesDenied},
        TRuleCase{.Name = "IpPatternOther", .Config = Rules("ip=127.0.0.*|deny\n"), .Ip = {10, 0, 0, 1}},
        TRuleCase{.Name = "IpExact",
                  .Config = Rules("ip=10.200.0.255|deny\n"),
                  .Ip = {10, 200, 0, 255},
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "IpNoLeadingZeros",
                  .Config = Rules("ip=010.200.000.255|deny\n"),
                  .Ip = {10, 200, 0, 255}},
        // An IPv6 client is matched in the canonical text form of its address.
        TRuleCase{
            .Name = "Ip6Exact", .Config = Rules("ip=::1|deny\n"), .Ip6 = "::1", .Expected = kRulesDenied},
        TRuleCase{.Name = "Ip6NotByIpv4Pattern", .Config = Rules("ip=127.*,*.*.*.*|deny\n"), .Ip6 = "::1"},
        TRuleCase{.Name = "Ip6Star", .Config = Rules("ip=*|deny\n"), .Ip6 = "::1", .Expected = kRulesDenied},
        TRuleCase{.Name = "Ip6PrefixOfCanonicalText",
                  .Config = Rules("ip=2001:db8:0:1:*|deny\n"),
                  .Ip6 = "2001:0DB8:0000:0001:0:0:0:0005",
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "Ip6CompressedRun",
                  .Config = Rules("ip=2001:db8::5|deny\n"),
                  .Ip6 = "2001:db8:0:0:0:0:0:5",
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "Ip6UpperCasePatternNeverMatches",
                  .Config = Rules("ip=2001:DB8::5|deny\n"),
                  .Ip6 = "2001:db8::5"},
        TRuleCase{.Name = "Ip4NotByIpv6Pattern", .Config = Rules("ip=::1,*:*|deny\n")}),
    [](const auto& info) { return std::string(info.param.Name); });

// Times: "HH:MM-HH:MM" local time ranges, ends included, across midnight when the end comes first.
constexpr std::int32_t At(int hours, int minutes)
{
    // Gives the unit of TRuleCase::Minute: At(6, 30) is 390 and At(22, 0) is 1320.
    return hours * 60 + minutes;
}

// Both ends belong to a range. 22:00-06:30 runs from 1320 to 390 and so wraps: minutes 1380, 0 and
// 390 are inside, 391 and 720 outside. Equal ends mean that single minute, not a whole day. A
// malformed range never holds but leaves the others in its list working. Since 24:00 is malformed,
// a full day is written 00:00-23:59.
INSTANTIATE_TEST_SUITE_P(
    Times, AccessRulesTest,
    testing::Values(
        TRuleCase{.Name = "DayStart",
                  .Config = Rules("time=08:00-17:00|deny\n"),
                  .Minute = At(8, 0),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "DayEnd",
                  .Config = Rules("time=08:00-17:00|deny\n"),
                  .Minute = At(17, 0),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "DayBefore", .Config = Rules("time=08:00-17:00|deny\n"), .Minute = At(7, 59)},
        TRuleCase{.Name = "DayAfter", .Config = Rules("time=08:00-17:00|deny\n"), .Minute = At(17, 1)},
        TRuleCase{.Name = "NightLate",
                  .Config = Rules("time=22:00-06:30|deny\n"),
                  .Minute = At(23, 0),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "NightMidnight",
                  .Config = Rules("time=22:00-06:30|deny\n"),
                  .Minute = At(0, 0),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "NightEarly",
                  .Config = Rules("time=22:00-06:30|deny\n"),
                  .Minute = At(6, 30),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "NightStart",
                  .Config = Rules("time=22:00-06:30|deny\n"),
                  .Minute = At(22, 0),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "NightNoon", .Config = Rules("time=22:00-06:30|deny\n"), .Minute = At(12, 0)},
        TRuleCase{.Name = "NightJustAfter", .Config = Rules("time=22:00-06:30|deny\n"), .Minute = At(6, 31)},
        TRuleCase{.Name = "SingleMinute",
                  .Config = Rules("time=12:00-12:00|deny\n"),
                  .Minute = At(12, 0),
                  .Expected = kRulesDenied},
        TRuleCase{
            .Name = "SingleMinuteOther", .Config = Rules("time=12:00-12:00|deny\n"), .Minute = At(12, 1)},
        TRuleCase{.Name = "SecondRange",
                  .Config = Rules("time=01:00-02:00,11:00-13:00|deny\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "MalformedShortHour", .Config = Rules("time=8:00-17:00|deny\n")},
        TRuleCase{.Name = "MalformedBlanks", .Config = Rules("time=08:00 - 17:00|deny\n")},
        TRuleCase{.Name = "MalformedMinute", .Config = Rules("time=08:00-17:60|deny\n")},
        TRuleCase{.Name = "MalformedHour", .Config = Rules("time=00:00-24:00|deny\n")},
        TRuleCase{.Name = "MalformedSeparator", .Config = Rules("time=08.00-17.00|deny\n")},
        TRuleCase{.Name = "MalformedWildcard", .Config = Rules("time=*|deny\n")},
        TRuleCase{.Name = "MalformedBesideValid",
                  .Config = Rules("time=x,00:00-23:59|deny\n"),
                  .Expected = kRulesDenied},
        TRuleCase{.Name = "EmptyTime", .Config = Rules("time=|deny\n")}),
    [](const auto& info) { return std::string(info.param.Name); });

// A configuration file that does not exist counts as having no rules, so the login passes.
// Contrast UnreadableRulesDoNotLetTheLoginThrough, where the file exists but is held by another
// opener and the login is denied.
TEST(AccessRules, MissingFileDeniesNothingAndKeepsMessage)
{
    // Nothing is written here, so the directory exists while the vuskd.cfg named below does not.
    harness::TempDir dir;
    UserRecord user;
    user.UserName = ShortString("bob");
    TRulesSubject subject;
    subject.User = &user;
    ShortString message = kOldMessage;
    EXPECT_EQ(CheckAccessRules(subject, message, ShortString((dir / "vuskd.cfg").string())), kRulesNotDenied);
    EXPECT_EQ(message, kOldMessage);
}

// Leaves MinuteOfDay at its default, unlike the fixture's Evaluate, so that the check must obtain
// the time itself.
TEST(AccessRules, DefaultClockIsUsedWithoutInjectedMinute)
{
    // A range covering the whole day holds at whatever time the test runs.
    harness::TempDir dir;
    WriteFile(dir / "vuskd.cfg", Rules("time=00:00-23:59|deny\n"));
    UserRecord user;
    TRulesSubject subject;
    subject.User = &user;
    ShortString message;
    EXPECT_EQ(CheckAccessRules(subject, message, ShortString((dir / "vuskd.cfg").string())), kRulesDenied);
}

TEST(AccessRules, UnreadableRulesDoNotLetTheLoginThrough)
{
    // The rules file is held for writing; the waiting login's session is ended meanwhile.
    harness::TempDir dir;
    const ShortString cfg((dir / "vuskd.cfg").string());
    // The rules themselves would let the login in, so a denial can come only from the failure to
    // read them.
    WriteFile(dir / "vuskd.cfg", Rules("allow\n"));
    TRecordFile holder;
    holder.Init(cfg, kOpenReadWriteDenyAll, 1, 0);
    // Must succeed before the login starts: without the hold the check could read "allow" and the
    // test would prove nothing.
    ASSERT_TRUE(holder.OpenExisting());

    // Starts as the opposite of the expected value, so a check that never stored a verdict would
    // fail the test.
    std::uint8_t verdict = kRulesNotDenied;
    // std::jthread passes its own stop token to the callable, which is what request_stop below
    // triggers. The lambda captures by reference, so the locals it uses must remain until the
    // join.
    std::jthread login([&](std::stop_token token) {
        // CheckAccessRules takes no token as an argument, so the thread's token has to be
        // registered before the call.
        SetThreadStopToken(token);
        UserRecord user;
        TRulesSubject subject;
        subject.User = &user;
        ShortString message;
        verdict = CheckAccessRules(subject, message, cfg);
    });
    // May come before or after the thread reaches the file. A stop token stays triggered once
    // requested, so the verdict must be the same in both orders.
    login.request_stop();
    // The join has to precede both steps after it: closing the holder earlier could let the check
    // read the file, and reading verdict earlier would race with the thread writing it.
    login.join();
    holder.Close();
    EXPECT_EQ(verdict, kRulesDenied);
}

// ---- groups ---------------------------------------------------------------------------------

/// Account files in a temporary directory: groups staff (bob), ops (bob; deleted), web (ann).
class AccessRulesGroupTest : public testing::Test
{
protected:
    // Points the global account file names into the temporary directory, then builds the groups
    // and memberships there. The names must change first, because WriteGroup and AddMember take no
    // path.
    void SetUp() override
    {
        // Saved before anything can fail: googletest still calls TearDown after a failed ASSERT in
        // SetUp, and TearDown puts these values back by index, so the order here and there must
        // agree.
        saved_ = {UsersFileName, GroupsFileName, SharesFileName, MembersFileName};
        UsersFileName = ShortString((dir_ / "vuskd.usr").string());
        GroupsFileName = ShortString((dir_ / "vuskd.grp").string());
        SharesFileName = ShortString((dir_ / "vuskd.sha").string());
        MembersFileName = ShortString((dir_ / "vuskd.mem").string());

        bob_.UserName = ShortString("bob");
        // Memberships are stored by user Id, so the Ids of bob, ann and, in UserInNoGroup, carl
        // (3, 4 and 7) must differ. No user record is written to the users file.
        bob_.Id = 3;
        ann_.UserName = ShortString("ann");
        ann_.Id = 4;
        const GroupRecord staff = AddGroup("staff");
        GroupRecord ops = AddGroup("ops");
        const GroupRecord web = AddGroup("web");
        ASSERT_TRUE(AddMember(bob_.Id, staff));
        ASSERT_TRUE(AddMember(bob_.Id, ops));
        ASSERT_TRUE(AddMember(ann_.Id, web));
        // Marked deleted only after bob has joined, so that his membership record remains.
        // "grp=ops" must then fail because of the group's flag and not for lack of a membership,
        // which the last assertion confirms.
        ops.RecordFlags |= kRecordDeleted;
        ASSERT_TRUE(WriteGroup(ops));
        // the membership record of the deleted group is still there
        ASSERT_TRUE(IsMember(bob_.Id, ops));
    }

    // The file names are global to the test program; left unrestored, they would send later tests
    // to this fixture's directory.
    void TearDown() override
    {
        UsersFileName = saved_[0];
        GroupsFileName = saved_[1];
        SharesFileName = saved_[2];
        MembersFileName = saved_[3];
    }

    // Returns the record as it stands after WriteGroup, since SetUp hands it on to AddMember and,
    // for ops, changes it and writes it again.
    GroupRecord AddGroup(const char* name)
    {
        GroupRecord group;
        group.GroupName = ShortString(name);
        group.Id = kAppendId;
        // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(WriteGroup(group));
        return group;
    }

    // Rewrites vuskd.cfg on every call, so one test can try many rule texts against the same
    // account files. The subject's other fields keep their defaults and the message is discarded,
    // as just the verdict matters here.
    std::uint8_t Evaluate(const std::string& rules, const UserRecord& user)
    {
        const std::filesystem::path cfg = dir_ / "vuskd.cfg";
        WriteFile(cfg, Rules(rules));
        TRulesSubject subject;
        subject.User = &user;
        ShortString message;
        return CheckAccessRules(subject, message, ShortString(cfg.string()));
    }

    harness::TempDir dir_;
    std::array<ShortString, 4> saved_;
    UserRecord bob_;
    UserRecord ann_;
};

TEST_F(AccessRulesGroupTest, MembershipOfNamedGroup)
{
    struct TCase
    {
        const char* Rules;
        // A reference to the fixture's bob_ or ann_, both of which outlive the table.
        const UserRecord& User;
        std::uint8_t Expected;
    };
    // Group names follow the same pattern rules as user names: "st*" finds staff, "Staff" does
    // not, and in "nosuch,web" one match is enough. In the last row bob is in staff, but the
    // usr=ann condition fails and the rule does not apply.
    const TCase cases[] = {
        {"grp=staff|deny\n", bob_, kRulesDenied},
        {"grp=staff|deny\n", ann_, kRulesNotDenied},
        {"grp=st*|deny\n", bob_, kRulesDenied},
        {"grp=Staff|deny\n", bob_, kRulesNotDenied},
        {"grp=nosuch,web|deny\n", ann_, kRulesDenied},
        {"grp=ops|deny\n", bob_, kRulesNotDenied}, // deleted group
        {"grp=*|deny\n", ann_, kRulesDenied},
        {"grp=|deny\n", bob_, kRulesNotDenied},
        {"grp=staff;usr=ann|deny\n", bob_, kRulesNotDenied},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text names the rule
    // and user of the row that failed.
    for (const TCase& c : cases)
        EXPECT_EQ(Evaluate(c.Rules, c.User), c.Expected) << c.Rules << " for " << c.User.UserName.str();
}

// "grp=*" needs at least one membership to match against, unlike "name=*", which holds even for an
// empty host name.
TEST_F(AccessRulesGroupTest, UserInNoGroup)
{
    UserRecord carl;
    carl.UserName = ShortString("carl");
    carl.Id = 7;
    EXPECT_EQ(Evaluate("grp=*|deny\n", carl), kRulesNotDenied);
}

TEST_F(AccessRulesGroupTest, NoGroupsFile)
{
    // SetUp has already stored bob's membership of staff and the members file stays in place, so
    // what goes is the group record carrying the name. Even "*" then finds nothing to match, and
    // the deny does not apply.
    std::filesystem::remove(dir_ / "vuskd.grp");
    EXPECT_EQ(Evaluate("grp=*|deny\n", bob_), kRulesNotDenied);
}

} // namespace
