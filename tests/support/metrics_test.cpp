// The daemon's counters: each event moves its own sample and no other, and the text carries
// every sample under its exact name and labels, in a fixed order.
#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/metrics.hpp"

namespace
{

/// The sample lines of a text as (name with labels, value), and the family lines checked on
/// the way: every sample follows the HELP and TYPE lines of its own family.
std::vector<std::pair<std::string, std::string>> Samples(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> samples;
    std::istringstream in(text);
    std::string line;
    // Both names outlive the line they came from, so each sample can be held against the latest
    // TYPE line and each TYPE line against the latest HELP line.
    std::string family;
    std::string helped;
    while (std::getline(in, line))
    {
        if (line.starts_with("# HELP "))
        {
            // The prefix is 7 characters long, so the name runs from index 7 to the next blank.
            // The help words after it are not compared.
            helped = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.starts_with("# TYPE "))
        {
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(family, helped) << line;
            const std::string type = line.substr(line.rfind(' ') + 1);
            EXPECT_TRUE(type == "counter" || type == "gauge") << line;
            // Both sides must agree: a counter without the _total ending fails, and so does a
            // gauge that has it.
            EXPECT_EQ(type == "counter", family.ends_with("_total")) << line;
            continue;
        }
        // Splitting at the last blank keeps a label value that holds blanks in one piece. The line
        // vuskd_sessions 1 gives the key vuskd_sessions and the value 1.
        const std::size_t blank = line.rfind(' ');
        const std::string key = line.substr(0, blank);
        // Without a brace, find gives npos and substr takes the whole key, so samples with and
        // without labels pass through the same check.
        EXPECT_EQ(key.substr(0, key.find('{')), family) << line;
        samples.emplace_back(key, line.substr(blank + 1));
    }
    return samples;
}

TEST(MetricsText, EverySampleUnderItsNameInAFixedOrder)
{
    // Values that differ from each other, so a value under the wrong sample shows.
    TMetricsSnapshot s;
    s.Sessions = 1;
    s.SessionsTotal = 2;
    s.SlotsInUse = 3;
    // Arrays are told apart by position alone: 7 is the fourth refusal and must come out as
    // per_address.
    s.Refused = {4, 5, 6, 7, 8};
    // The outer index is the kind and the inner one the result, so 11 is guest and ok. Transfers
    // nest the same way, with the command outside.
    s.Logins = {{{9, 10}, {11, 12}}};
    s.Transfers = {{{13, 14}, {15, 16}, {17, 18}, {19, 20}}};
    s.SentBytes = 21;
    s.ReceivedBytes = 22;
    s.DataFailures = {23, 24, 25};
    s.SiteScripts = {26, 27};
    s.PasswordChecksWaiting = 28;
    s.StartTimeSeconds = 1767225600;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"vuskd_sessions", "1"},
        {"vuskd_sessions_total", "2"},
        {"vuskd_slots_in_use", "3"},
        {"vuskd_connections_refused_total{reason=\"full\"}", "4"},
        {"vuskd_connections_refused_total{reason=\"rule\"}", "5"},
        {"vuskd_connections_refused_total{reason=\"ban\"}", "6"},
        {"vuskd_connections_refused_total{reason=\"per_address\"}", "7"},
        {"vuskd_connections_refused_total{reason=\"proxy\"}", "8"},
        {"vuskd_logins_total{kind=\"user\",result=\"ok\"}", "9"},
        {"vuskd_logins_total{kind=\"user\",result=\"failed\"}", "10"},
        {"vuskd_logins_total{kind=\"guest\",result=\"ok\"}", "11"},
        {"vuskd_logins_total{kind=\"guest\",result=\"failed\"}", "12"},
        {"vuskd_transfers_total{command=\"RETR\",result=\"ok\"}", "13"},
        {"vuskd_transfers_total{command=\"RETR\",result=\"aborted\"}", "14"},
        {"vuskd_transfers_total{command=\"STOR\",result=\"ok\"}", "15"},
        {"vuskd_transfers_total{command=\"STOR\",result=\"aborted\"}", "16"},
        {"vuskd_transfers_total{command=\"LIST\",result=\"ok\"}", "17"},
        {"vuskd_transfers_total{command=\"LIST\",result=\"aborted\"}", "18"},
        {"vuskd_transfers_total{command=\"NLST\",result=\"ok\"}", "19"},
        {"vuskd_transfers_total{command=\"NLST\",result=\"aborted\"}", "20"},
        {"vuskd_sent_bytes_total", "21"},
        {"vuskd_received_bytes_total", "22"},
        {"vuskd_data_failures_total{code=\"425\"}", "23"},
        {"vuskd_data_failures_total{code=\"426\"}", "24"},
        {"vuskd_data_failures_total{code=\"451\"}", "25"},
        {"vuskd_site_scripts_total{result=\"ok\"}", "26"},
        {"vuskd_site_scripts_total{result=\"timeout\"}", "27"},
        {"vuskd_password_checks_waiting", "28"},
        {"vuskd_start_time_seconds", "1767225600"},
    };
    const std::string text = MetricsText(s);
    // Comparing whole vectors catches a missing, extra or swapped sample as well as a wrong value.
    EXPECT_EQ(Samples(text), expected) << text;
    // Samples cannot notice a missing final line end, because getline returns an unterminated last
    // line just the same.
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // All zeros: the same samples, none left out.
    const std::vector<std::pair<std::string, std::string>> zeros = Samples(MetricsText(TMetricsSnapshot{}));
    // This has to stop the test on a mismatch, since the loop below indexes expected by the length
    // of zeros.
    ASSERT_EQ(zeros.size(), expected.size());
    for (std::size_t i = 0; i < zeros.size(); ++i)
        EXPECT_EQ(zeros[i], std::make_pair(expected[i].first, std::string("0")));
}

/// What moved between two snapshots, as the text's samples with their differences.
std::vector<std::pair<std::string, long long>> Moved(const TMetricsSnapshot& before,
                                                     const TMetricsSnapshot& after)
{
    const auto a = Samples(MetricsText(before));
    const auto b = Samples(MetricsText(after));
    std::vector<std::pair<std::string, long long>> moved;
    // Samples are paired by position, which works because the text has the same samples in the
    // same order for any values. The difference is signed: a gauge going from 1 to 0 gives -1.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].second != b[i].second)
            moved.emplace_back(a[i].first, std::stoll(b[i].second) - std::stoll(a[i].second));
    return moved;
}

TEST(MetricsCounters, EachEventMovesItsOwnSampleOnly)
{
    using TMoves = std::vector<std::pair<std::string, long long>>;
    struct Case
    {
        // Printed on failure to name the case.
        const char* What;
        // A plain function pointer takes only lambdas without captures, so an event can act on
        // nothing but the global counters.
        void (*Event)();
        // Listed in the order of the text, because Moved reports in that order: transfers come
        // before sent bytes.
        TMoves Expected;
    };
    // The cases run in this order in one process, so the session end takes back the session
    // counted just before it.
    const Case cases[] = {
        {"session", [] { CountSessionStarted(); }, {{"vuskd_sessions", 1}, {"vuskd_sessions_total", 1}}},
        {"session end", [] { CountSessionEnded(); }, {{"vuskd_sessions", -1}}},
        {"refusal",
         [] { CountRefusal(rfPerAddress); },
         {{"vuskd_connections_refused_total{reason=\"per_address\"}", 1}}},
        {"guest login",
         [] { CountLogin(lkGuest, lrFailed); },
         {{"vuskd_logins_total{kind=\"guest\",result=\"failed\"}", 1}}},
        {"data failure", [] { CountDataFailure(df426); }, {{"vuskd_data_failures_total{code=\"426\"}", 1}}},
        {"script", [] { CountSiteScript(seTimeout); }, {{"vuskd_site_scripts_total{result=\"timeout\"}", 1}}},
        {"download",
         [] {
             // Moved takes a running total: the three calls add 1000, 0 and 3096, which makes 4096
             // and not 6096. The second Completed must not count the transfer again.
             TTransferMeter meter(tkRetr);
             meter.Moved(1000);
             meter.Moved(1000); // the same total again adds nothing
             meter.Moved(4096);
             meter.Completed();
             meter.Completed();
         },
         {{"vuskd_transfers_total{command=\"RETR\",result=\"ok\"}", 1}, {"vuskd_sent_bytes_total", 4096}}},
        {"broken upload",
         [] {
             // The meter is destroyed without Completed when the lambda returns, and that counts
             // the transfer as aborted. The 300 bytes still count.
             TTransferMeter meter(tkStor);
             meter.Moved(300);
         },
         {{"vuskd_transfers_total{command=\"STOR\",result=\"aborted\"}", 1},
          {"vuskd_received_bytes_total", 300}}},
        {"listing bytes are no file bytes",
         [] {
             TTransferMeter meter(tkNlst);
             meter.Moved(50);
             meter.Completed();
         },
         {{"vuskd_transfers_total{command=\"NLST\",result=\"ok\"}", 1}}},
    };
    for (const Case& c : cases)
    {
        // The counters keep what earlier cases and tests added, so only differences from a fresh
        // snapshot mean anything.
        const TMetricsSnapshot before = MetricsNow();
        c.Event();
        EXPECT_EQ(Moved(before, MetricsNow()), c.Expected) << c.What;
    }
}

TEST(MetricsCounters, StartTimeIsNow)
{
    // Noted before the clock is read below; the other way round, a second ticking over in between
    // would make noted greater than now.
    NoteStartTime();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::int64_t noted = MetricsNow().StartTimeSeconds;
    EXPECT_LE(noted, now);
    // Whole seconds can differ though little time has passed: noted at 99.9 and read at 100.1
    // gives 99 and 100. Two seconds leave room for that and a short delay.
    EXPECT_GE(noted, now - 2);
}

} // namespace
