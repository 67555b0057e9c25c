// The daemon's counters: relaxed atomics (no event waits for another, and a scrape may see
// one counter a moment ahead of another), and their Prometheus text.
#include "support/metrics.hpp"

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string_view>

namespace
{

using TCounter = std::atomic<std::uint64_t>;
using TGauge = std::atomic<std::int64_t>;
// Each update is still atomic, so concurrent sessions lose no count; only the ordering between
// different counters is given up.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The arrays are indexed by the enumerations' values, and two-dimensional ones take the kind
// first, then the result. Gauges are signed because they may go down; the unsigned counters are
// only ever added to.
struct TCounters
{
    TGauge Sessions{0};
    TCounter SessionsTotal{0};
    std::array<TCounter, rfCount> Refused{};
    std::array<std::array<TCounter, lrCount>, lkCount> Logins{};
    std::array<std::array<TCounter, trCount>, tkCount> Transfers{};
    TCounter SentBytes{0};
    TCounter ReceivedBytes{0};
    std::array<TCounter, dfCount> DataFailures{};
    std::array<TCounter, seCount> SiteScripts{};
    TGauge StartTimeSeconds{0};
};

// One instance serves all threads. Its members start at zero, so a family that has seen no event
// is still reported, with the value 0.
TCounters Counters;

void Bump(TCounter& counter, std::uint64_t by = 1)
{
    counter.fetch_add(by, kRelaxed);
}

// Label values, in the order of their enumerations.
constexpr std::array<std::string_view, rfCount> kRefusalLabels{"full", "rule", "ban", "per_address", "proxy"};
// A list with fewer texts than its enumeration has values still compiles: the missing entries are
// empty views, and their samples would carry an empty label value. A new enumerator therefore
// needs its text here, at the same position.
constexpr std::array<std::string_view, lkCount> kLoginKindLabels{"user", "guest"};
constexpr std::array<std::string_view, lrCount> kLoginResultLabels{"ok", "failed"};
constexpr std::array<std::string_view, tkCount> kTransferLabels{"RETR", "STOR", "LIST", "NLST"};
constexpr std::array<std::string_view, trCount> kTransferResultLabels{"ok", "aborted"};
constexpr std::array<std::string_view, dfCount> kDataFailureLabels{"425", "426", "451"};
constexpr std::array<std::string_view, seCount> kScriptLabels{"ok", "timeout"};

/// The HELP and TYPE lines of a family.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    // Name and help go out unescaped, so neither may contain a line feed, which would end the
    // comment line early. A family calls this once, ahead of all its samples.
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

/// One sample line; labels is empty or the whole {...} part.
template <typename TValue>
void Sample(std::string& out, std::string_view name, std::string_view labels, TValue value)
{
    out.append(name).append(labels).append(" ").append(std::to_string(value)).append("\n");
}

// Holds views only, so the texts must outlive the call to Labels; the callers here pass literals
// and entries of the constant label tables.
struct TLabel
{
    std::string_view Name;
    std::string_view Value;
};

/// {name="value",...}, built by appending (a chain of + on temporaries makes g++ 12 warn).
std::string Labels(std::initializer_list<TLabel> labels)
{
    // Values are not escaped, so a quote, backslash or line feed in one would break the sample
    // line. The pairs kind/user and result/ok give {kind="user",result="ok"}.
    std::string text = "{";
    for (const TLabel& label : labels)
    {
        // More than the opening brace means a label is already there, so the comma goes before the
        // second and later labels and none is left trailing.
        if (text.size() > 1)
            text += ',';
        text.append(label.Name).append("=\"").append(label.Value).append("\"");
    }
    text += '}';
    return text;
}

/// A family of one sample without labels.
template <typename TValue>
void OneSample(std::string& out, std::string_view name, std::string_view type, std::string_view help,
               TValue value)
{
    Family(out, name, type, help);
    Sample(out, name, "", value);
}

/// A counter family of one sample per value of its label.
template <std::size_t N>
void ByLabel(std::string& out, std::string_view name, std::string_view help, std::string_view label,
             const std::array<std::string_view, N>& values, const std::array<std::uint64_t, N>& counts)
{
    // N is deduced from both arrays, so a label table and a count array of different lengths do
    // not compile.
    Family(out, name, "counter", help);
    for (std::size_t i = 0; i < N; ++i)
        Sample(out, name, Labels({{label, values[i]}}), counts[i]);
}

/// A counter family of one sample per pair of values of its two labels, the first label's
/// values outermost.
template <std::size_t N, std::size_t M>
void ByTwoLabels(std::string& out, std::string_view name, std::string_view help, std::string_view first,
                 const std::array<std::string_view, N>& firstValues, std::string_view second,
                 const std::array<std::string_view, M>& secondValues,
                 const std::array<std::array<std::uint64_t, M>, N>& counts)
{
    // For the logins the samples come out as user/ok, user/failed, guest/ok, guest/failed,
    // matching the [kind][result] layout of the counts.
    Family(out, name, "counter", help);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < M; ++j)
            Sample(out, name, Labels({{first, firstValues[i]}, {second, secondValues[j]}}), counts[i][j]);
}

} // namespace

// Needs exactly one CountSessionEnded for each call, or the gauge of running sessions drifts for
// the rest of the process.
void CountSessionStarted()
{
    Bump(Counters.SessionsTotal);
    Counters.Sessions.fetch_add(1, kRelaxed);
}

void CountSessionEnded()
{
    Counters.Sessions.fetch_sub(1, kRelaxed);
}

void CountRefusal(TRefusal reason)
{
    // at() checks the index: a value outside the enumeration, such as rfCount itself, throws
    // std::out_of_range instead of touching a neighbouring counter.
    Bump(Counters.Refused.at(reason));
}

void CountLogin(TLoginKind kind, TLoginResult result)
{
    Bump(Counters.Logins.at(kind).at(result));
}

void CountDataFailure(TDataFailure reply)
{
    Bump(Counters.DataFailures.at(reply));
}

void CountSiteScript(TScriptEnd end)
{
    Bump(Counters.SiteScripts.at(end));
}

void NoteStartTime()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Whole seconds, the fraction dropped. Until this has run the gauge reads 0, and a later call
    // overwrites the earlier time.
    Counters.StartTimeSeconds.store(std::chrono::duration_cast<std::chrono::seconds>(now).count(), kRelaxed);
}

// A meter counts its transfer once: as ok in Completed, or here as aborted if Completed was never
// called. Early returns and exceptions that unwind the scope are thus counted without any code of
// their own.
TTransferMeter::~TTransferMeter()
{
    if (!completed_)
        Bump(Counters.Transfers.at(kind_).at(trAborted));
}

void TTransferMeter::Completed()
{
    // A repeated call must not count the same transfer twice.
    if (completed_)
        return;
    completed_ = true;
    Bump(Counters.Transfers.at(kind_).at(trOk));
}

// Takes the running total of the transfer, not the size of the last step, and adds only what is
// new. With 1000 already counted, a total of 2500 adds 1500, and a second 2500 adds nothing.
void TTransferMeter::Moved(std::int64_t total)
{
    // Also keeps the difference positive, so the cast to unsigned below cannot wrap to a huge
    // number.
    if (total <= counted_)
        return;
    const auto more = static_cast<std::uint64_t>(total - counted_);
    counted_ = total;
    // Listings (LIST and NLST) advance counted_ but add to neither byte counter, which cover file
    // data alone.
    if (kind_ == tkRetr)
        Bump(Counters.SentBytes, more);
    else if (kind_ == tkStor)
        Bump(Counters.ReceivedBytes, more);
}

// Each value is loaded on its own while sessions go on counting, so the snapshot is no single
// instant. SlotsInUse and PasswordChecksWaiting have no counter here and are not set by this
// function.
TMetricsSnapshot MetricsNow()
{
    TMetricsSnapshot s;
    s.Sessions = Counters.Sessions.load(kRelaxed);
    s.SessionsTotal = Counters.SessionsTotal.load(kRelaxed);
    for (std::size_t r = 0; r < rfCount; ++r)
        s.Refused[r] = Counters.Refused[r].load(kRelaxed);
    for (std::size_t k = 0; k < lkCount; ++k)
        for (std::size_t r = 0; r < lrCount; ++r)
            s.Logins[k][r] = Counters.Logins[k][r].load(kRelaxed);
    for (std::size_t k = 0; k < tkCount; ++k)
        for (std::size_t r = 0; r < trCount; ++r)
            s.Transfers[k][r] = Counters.Transfers[k][r].load(kRelaxed);
    s.SentBytes = Counters.SentBytes.load(kRelaxed);
    s.ReceivedBytes = Counters.ReceivedBytes.load(kRelaxed);
    for (std::size_t d = 0; d < dfCount; ++d)
        s.DataFailures[d] = Counters.DataFailures[d].load(kRelaxed);
    for (std::size_t e = 0; e < seCount; ++e)
        s.SiteScripts[e] = Counters.SiteScripts[e].load(kRelaxed);
    s.StartTimeSeconds = Counters.StartTimeSeconds.load(kRelaxed);
    return s;
}

// Works from the snapshot alone and never reads Counters, so the same snapshot gives the same
// text.
std::string MetricsText(const TMetricsSnapshot& s)
{
    std::string out;
    // Room up front to spare repeated regrowth; it is no limit, and a longer text still grows the
    // string.
    out.reserve(4096);
    OneSample(out, "vuskd_sessions", "gauge", "Sessions whose thread runs now.", s.Sessions);
    OneSample(out, "vuskd_sessions_total", "counter", "Sessions started.", s.SessionsTotal);
    OneSample(out, "vuskd_slots_in_use", "gauge", "Connection slots in use now.", s.SlotsInUse);
    ByLabel(out, "vuskd_connections_refused_total", "Connections and logins refused, by reason.", "reason",
            kRefusalLabels, s.Refused);
    ByTwoLabels(out, "vuskd_logins_total", "Passwords given (PASS), by kind of account and result.", "kind",
                kLoginKindLabels, "result", kLoginResultLabels, s.Logins);
    ByTwoLabels(out, "vuskd_transfers_total", "Data transfers begun, by command and whether they completed.",
                "command", kTransferLabels, "result", kTransferResultLabels, s.Transfers);
    OneSample(out, "vuskd_sent_bytes_total", "counter", "File bytes sent by RETR.", s.SentBytes);
    OneSample(out, "vuskd_received_bytes_total", "counter", "File bytes received by STOR and APPE.",
              s.ReceivedBytes);
    ByLabel(out, "vuskd_data_failures_total", "Data transfers answered 425, 426 or 451.", "code",
            kDataFailureLabels, s.DataFailures);
    ByLabel(out, "vuskd_site_scripts_total", "Site script runs, by how they ended.", "result", kScriptLabels,
            s.SiteScripts);
    OneSample(out, "vuskd_password_checks_waiting", "gauge",
              "Sessions waiting for their turn to check a password.", s.PasswordChecksWaiting);
    OneSample(out, "vuskd_start_time_seconds", "gauge", "Unix time at which the daemon started.",
              s.StartTimeSeconds);
    return out;
}
