// Settings of [vuskd] whose value cannot be taken: the daemon names each on the console at
// start-up (key, value found, value used) and keeps the default; values it takes say nothing.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "server/server_app.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/process.hpp"
#include "tests/server/app_in_directory.hpp"

namespace
{

// One row for SettingNotesTest: Line goes into a vuskd.cfg of its own, Note is looked for on the
// console of the real program, and Value is compared with what ValueOf reads from an application
// object made from the same file. Line may hold several settings joined by CRLF; the key looked up
// is then the first one, so the main switch of a group has to come first.
struct NoteCase
{
    std::string Line;  // the setting as written in [vuskd]
    std::string Note;  // the console line it gives; empty: none
    std::string Value; // the value the daemon then works with (ValueOf)
};

// The tests are named by index alone, so this text is what tells a reader which setting a failed
// case was about.
std::ostream& operator<<(std::ostream& out, const NoteCase& c)
{
    return out << c.Line;
}

/// The setting's value in the application object, as text.
std::string ValueOf(const ServerApp& app, const std::string& key)
{
    const TDataSettings& data = app.DataSettings;
    // Both ends are given as one text, so a row also notices when one end is kept from a refused
    // range: "2000-1000" must give "60000-65535".
    if (key == "pasv_ports")
        return std::to_string(data.PasvFirstPort) + "-" + std::to_string(data.PasvLastPort);
    if (key == "pasv_address")
    {
        // An unset address means that no fixed one is announced; "none" stands for that in the
        // tables.
        if (!data.PasvAddress)
            return "none";
        const auto& a = *data.PasvAddress;
        return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
               std::to_string(a[3]);
    }
    // The scope is added when it is not zero, so the plain addresses in the tables need no suffix.
    if (key == "listen_address")
        return plat::AddressText(app.ListenAddress) +
               (app.ListenAddress.ScopeId != 0 ? "%" + std::to_string(app.ListenAddress.ScopeId) : "");
    if (key == "metrics_address")
        return plat::AddressText(app.Metrics.Address);
    // The three proxy settings are reported together, because rows for proxy_from and
    // proxy_timeout start with proxy_protocol and are looked up under that key.
    if (key == "proxy_protocol")
    {
        // The mode, the proxies listed and the header's time.
        std::string from;
        for (const TAddressPrefix& prefix : app.Proxy.From)
            from += (from.empty() ? "" : ",") + PrefixText(prefix);
        return std::to_string(app.Proxy.Mode) + " " + (from.empty() ? "none" : from) + " " +
               std::to_string(app.Proxy.Timeout);
    }
    // The four ban settings in one text, in the order failures, window, seconds, table size. "3
    // 600 600 10000" therefore shows that a refused ban_window kept 600 and also left its
    // neighbours alone.
    if (key == "ban_after_failures")
    {
        const ServerApp::TLimitsConfig& limits = app.Limits;
        return std::to_string(limits.BanAfterFailures) + " " + std::to_string(limits.BanWindow) + " " +
               std::to_string(limits.BanSeconds) + " " + std::to_string(limits.BanTableSize);
    }
    // Settings whose value is a single number. A new row in the tables for such a key needs an
    // entry here as well, or ValueOf falls through to the unknown-key text.
    const std::pair<const char*, std::int32_t> numbers[] = {
        {"ftp_port", app.Port},
        {"max_users", app.MaxUsers},
        {"default_timeout", app.DefaultTimeout},
        {"command_timeout", app.CommandTimeout},
        {"script_timeout", app.ScriptTimeout},
        {"listen_backlog", app.ListenBacklog},
        {"accept_pause_ms", app.AcceptPauseMs},
        {"reverse_lookup", app.ReverseLookup},
        {"dns_timeout", app.DnsTimeout},
        {"login_fail_delay", app.LoginFailDelay},
        {"max_login_failures", app.MaxLoginFailures},
        {"open_wait", app.OpenWait},
        {"data_timeout", data.DataTimeout},
        {"tls", app.Tls.Mode},
        {"tls_implicit_port", app.Tls.ImplicitPort},
        {"metrics_port", app.Metrics.Port},
        {"metrics_timeout", app.Metrics.Timeout},
        {"max_per_address", app.Limits.MaxPerAddress},
    };
    for (const auto& [name, value] : numbers)
        if (key == name)
            return std::to_string(value);
    // No row expects this text, so a misspelt or unlisted key fails its case instead of passing
    // unnoticed.
    return "<unknown key " + key + ">";
}

// Builds the console line for a refused number. range goes directly after "not a number", so it
// must begin with a blank: for data_timeout with found "0", kept "60" and range " of at least 1"
// the text ends in "is not a number of at least 1; 60 is used."
std::string NotANumber(const std::string& key, const std::string& found, const std::string& kept,
                       const std::string& range = "")
{
    return "Setting " + key + " in vuskd.cfg: \"" + found + "\" is not a number" + range + "; " + kept +
           " is used.";
}

// The range kept is part of the text, so a new default has to be changed here and in the Value of
// the pasv_ports rows. The daemon test at the end uses this line too.
std::string NoPortRange(const std::string& found)
{
    return "Setting pasv_ports in vuskd.cfg: \"" + found +
           "\" is not a port range first-last within 1-65535; 60000-65535 is used.";
}

std::string NoMetricsAddress(const std::string& found)
{
    return "Setting metrics_address in vuskd.cfg: \"" + found +
           "\" is not an IPv4 or IPv6 address; 127.0.0.1 is used.";
}

// Here the fallback is no fixed value but whatever address the client reached, which is why the
// matching rows expect "none" from ValueOf.
std::string NoAddress(const std::string& found)
{
    return "Setting pasv_address in vuskd.cfg: \"" + found +
           "\" is not an IPv4 address a.b.c.d; the address each client reached is used.";
}

std::string NoListenAddress(const std::string& found)
{
    return "Setting listen_address in vuskd.cfg: \"" + found +
           "\" is not an IPv4 or IPv6 address; 0.0.0.0 is used.";
}

std::string NoProxyList(const std::string& found, const std::string& bad)
{
    return "Setting proxy_from in vuskd.cfg: \"" + found +
           "\" is not a list of IPv4 and IPv6 addresses and prefixes (\"" + bad +
           "\" is none); no proxy is listed, and every connection is refused.";
}

// Begins with a blank because NotANumber puts it directly after its own words.
const std::string kPorts = " from 0 to 65535";
// Ends with CRLF so that the next setting can be appended to it. It stands first in a row, which
// makes proxy_protocol the key that Key() finds.
const std::string kProxyOn = "proxy_protocol: 1\r\n";
// Switches the bans on for rows about the other ban settings, which are reported as not used while
// ban_after_failures is 0.
const std::string kBansOn = "ban_after_failures: 3\r\n";
// Longer than the 64 characters that a note quotes; the row with it expects the first 64 and then
// "...".
const std::string kLong(100, '7');

// Gives each row a directory of its own with a vuskd.cfg of one section. The program and the
// application object are both started from that file, so the console line and the value are
// checked against the same input.
class SettingNotesTest : public ::testing::TestWithParam<NoteCase>
{
protected:
    void SetUp() override
    {
        // The stream is a temporary and closes with this statement, so the file is complete before
        // the test body runs the program. The CRLF after Line is added here, which is why one row
        // cuts it off kProxyOn.
        std::ofstream(dir_ / "vuskd.cfg", std::ios::binary) << "[vuskd]\r\n" << GetParam().Line << "\r\n";
    }

    // Takes the text before the first colon, so later colons do no harm: "listen_address: ::1"
    // gives "listen_address". With several settings in Line it is the key of the first.
    std::string Key() const { return GetParam().Line.substr(0, GetParam().Line.find(':')); }

    harness::TempDir dir_;
};

TEST_P(SettingNotesTest, StartUpNamesTheValueAndKeepsTheDefault)
{
    const NoteCase& c = GetParam();
    // The console of the real program: the configuration is read before the usage text.
    const harness::RunResult run = harness::Run({VUSKD_PATH}, dir_.Path());
    // A refused setting does not stop the program: it still ends with 0.
    EXPECT_EQ(run.ExitCode, 0);
    // The blank belongs to the search text: it leaves out the plural "Settings ban_window,
    // ban_seconds ...", which matters for the count below.
    const std::size_t first = run.Out.find("Setting ");
    if (c.Note.empty())
        EXPECT_EQ(first, std::string::npos) << run.Out;
    else
    {
        // The CRLF on both sides makes the note match as a whole line, so extra words before or
        // after it would fail the case.
        EXPECT_NE(run.Out.find("\r\n" + c.Note + "\r\n"), std::string::npos) << run.Out;
        // Looks for a second note behind the first. For the row with the plural "Settings" line
        // first is npos, and npos + 1 wraps to 0, so the whole output is searched and must hold no
        // singular note.
        EXPECT_EQ(run.Out.find("Setting ", first + 1), std::string::npos) << "more than one line:\n"
                                                                          << run.Out;
    }

    // The value the daemon works with.
    const std::unique_ptr<ServerApp> app = servertest::CreateAppIn(dir_.Path());
    // A second reading of the same file, inside the test process: the console could name the
    // default while the daemon worked with something else.
    EXPECT_EQ(ValueOf(*app, Key()), c.Value);
}

// Values just outside a limit stand beside plain nonsense. 2147483648 is one more than a signed
// 32-bit number holds, "3O0" has a letter O in the middle, and /33 is one bit more than an IPv4
// prefix can have. A range is refused as a whole: 60000-70000 is not cut down to 65535, and 0-10
// fails because port 0 is outside 1-65535. In the proxy rows the mode stays 1 although the list is
// refused, so connections are turned away instead of being let in without a proxy.
INSTANTIATE_TEST_SUITE_P(
    NotTaken, SettingNotesTest,
    ::testing::Values(
        // A comment after a value is part of it, so the value is no number.
        NoteCase{"ftp_port: 21 ; x", NotANumber("ftp_port", "21 ; x", "21", kPorts), "21"},
        NoteCase{"ftp_port: 70000", NotANumber("ftp_port", "70000", "21", kPorts), "21"},
        NoteCase{"ftp_port: -1", NotANumber("ftp_port", "-1", "21", kPorts), "21"},
        NoteCase{"ftp_port:", NotANumber("ftp_port", "", "21", kPorts), "21"},
        NoteCase{"max_users: many", NotANumber("max_users", "many", "16"), "16"},
        NoteCase{"default_timeout: 10m", NotANumber("default_timeout", "10m", "600"), "600"},
        NoteCase{"command_timeout: 3O0", NotANumber("command_timeout", "3O0", "300"), "300"},
        NoteCase{"script_timeout: x", NotANumber("script_timeout", "x", "0"), "0"},
        NoteCase{"listen_backlog: 1e3", NotANumber("listen_backlog", "1e3", "0"), "0"},
        NoteCase{"accept_pause_ms: 10ms", NotANumber("accept_pause_ms", "10ms", "10"), "10"},
        NoteCase{"reverse_lookup: yes", NotANumber("reverse_lookup", "yes", "1"), "1"},
        NoteCase{"dns_timeout: 5s", NotANumber("dns_timeout", "5s", "5"), "5"},
        NoteCase{"login_fail_delay: two", NotANumber("login_fail_delay", "two", "0"), "0"},
        NoteCase{"max_login_failures: 3 ; per connection",
                 NotANumber("max_login_failures", "3 ; per connection", "0"), "0"},
        NoteCase{"open_wait: 30.5", NotANumber("open_wait", "30.5", "30"), "30"},
        NoteCase{"open_wait: 2147483648", NotANumber("open_wait", "2147483648", "30"), "30"},
        NoteCase{"data_timeout: 0", NotANumber("data_timeout", "0", "60", " of at least 1"), "60"},
        NoteCase{"data_timeout: -5", NotANumber("data_timeout", "-5", "60", " of at least 1"), "60"},
        NoteCase{"data_timeout: 1m", NotANumber("data_timeout", "1m", "60", " of at least 1"), "60"},
        NoteCase{"max_users: " + kLong, NotANumber("max_users", kLong.substr(0, 64) + "...", "16"), "16"},
        NoteCase{"pasv_ports: 50000 - 50010", NoPortRange("50000 - 50010"), "60000-65535"},
        NoteCase{"pasv_ports: 50000:50010", NoPortRange("50000:50010"), "60000-65535"},
        NoteCase{"pasv_ports: 60000-70000", NoPortRange("60000-70000"), "60000-65535"},
        NoteCase{"pasv_ports: 0-10", NoPortRange("0-10"), "60000-65535"},
        NoteCase{"pasv_ports: 2000-1000", NoPortRange("2000-1000"), "60000-65535"},
        NoteCase{"pasv_ports: 50000", NoPortRange("50000"), "60000-65535"},
        NoteCase{"pasv_address: localhost", NoAddress("localhost"), "none"},
        NoteCase{"pasv_address: 10.0.0.300", NoAddress("10.0.0.300"), "none"},
        NoteCase{"pasv_address: 10.0.0", NoAddress("10.0.0"), "none"},
        NoteCase{"pasv_address: 10.0.0.3.4", NoAddress("10.0.0.3.4"), "none"},
        NoteCase{"listen_address: localhost", NoListenAddress("localhost"), "0.0.0.0"},
        NoteCase{"listen_address: [::1]", NoListenAddress("[::1]"), "0.0.0.0"},
        NoteCase{"listen_address: 127.1", NoListenAddress("127.1"), "0.0.0.0"},
        NoteCase{"listen_address: ::1 ; loopback", NoListenAddress("::1 ; loopback"), "0.0.0.0"},
        NoteCase{"listen_address: fe80::1%no-such-interface", NoListenAddress("fe80::1%no-such-interface"),
                 "0.0.0.0"},
        NoteCase{"listen_address: 127.0.0.1%lo", NoListenAddress("127.0.0.1%lo"), "0.0.0.0"},
        NoteCase{"tls: 3", NotANumber("tls", "3", "0", " from 0 to 2"), "0"},
        NoteCase{"tls: on", NotANumber("tls", "on", "0", " from 0 to 2"), "0"},
        // With TLS off its other keys are not read, and the console says they are set.
        NoteCase{"tls_implicit_port: 990", "Setting tls_implicit_port in vuskd.cfg is not used: tls is 0.",
                 "0"},
        NoteCase{"metrics_port: 70000", NotANumber("metrics_port", "70000", "0", kPorts), "0"},
        NoteCase{"metrics_port: 9102 ; metrics", NotANumber("metrics_port", "9102 ; metrics", "0", kPorts),
                 "0"},
        NoteCase{"metrics_address: localhost", NoMetricsAddress("localhost"), "127.0.0.1"},
        NoteCase{"metrics_address:", NoMetricsAddress(""), "127.0.0.1"},
        NoteCase{"metrics_address: 127.0.0.256", NoMetricsAddress("127.0.0.256"), "127.0.0.1"},
        NoteCase{"metrics_timeout: 0", NotANumber("metrics_timeout", "0", "5", " of at least 1"), "5"},
        NoteCase{"metrics_timeout: 5s", NotANumber("metrics_timeout", "5s", "5", " of at least 1"), "5"},
        NoteCase{"proxy_protocol: 2", NotANumber("proxy_protocol", "2", "0", " from 0 to 1"), "0 none 5"},
        NoteCase{"proxy_protocol: on", NotANumber("proxy_protocol", "on", "0", " from 0 to 1"), "0 none 5"},
        // With the PROXY protocol off its list is not read; on, a list that cannot be used
        // lists no proxy, and every connection is refused.
        NoteCase{"proxy_protocol: 0\r\nproxy_from: 127.0.0.1",
                 "Setting proxy_from in vuskd.cfg is not used: proxy_protocol is 0.", "0 none 5"},
        NoteCase{
            kProxyOn.substr(0, kProxyOn.size() - 2),
            "Setting proxy_protocol in vuskd.cfg is 1, but proxy_from names no proxy: every connection is "
            "refused.",
            "1 none 5"},
        NoteCase{
            kProxyOn + "proxy_from:  ",
            "Setting proxy_protocol in vuskd.cfg is 1, but proxy_from names no proxy: every connection is "
            "refused.",
            "1 none 5"},
        NoteCase{kProxyOn + "proxy_from: 127.0.0.1, balancer.example",
                 NoProxyList("127.0.0.1, balancer.example", "balancer.example"), "1 none 5"},
        NoteCase{kProxyOn + "proxy_from: 10.0.0.0/8,,::1", NoProxyList("10.0.0.0/8,,::1", ""), "1 none 5"},
        NoteCase{kProxyOn + "proxy_from: 10.0.0.0/33", NoProxyList("10.0.0.0/33", "10.0.0.0/33"), "1 none 5"},
        NoteCase{kProxyOn + "proxy_from: ::1\r\nproxy_timeout: 0",
                 NotANumber("proxy_timeout", "0", "5", " of at least 1"), "1 ::1 5"},
        NoteCase{"max_per_address: -1", NotANumber("max_per_address", "-1", "0", " of at least 0"), "0"},
        NoteCase{"max_per_address: 2 per client",
                 NotANumber("max_per_address", "2 per client", "0", " of at least 0"), "0"},
        NoteCase{"ban_after_failures: 101", NotANumber("ban_after_failures", "101", "0", " from 0 to 100"),
                 "0 600 600 10000"},
        NoteCase{"ban_after_failures: 0\r\nban_window: 60\r\nban_seconds: 60",
                 "Settings ban_window, ban_seconds in vuskd.cfg are not used: ban_after_failures is 0.",
                 "0 600 600 10000"},
        NoteCase{kBansOn + "ban_window: 0", NotANumber("ban_window", "0", "600", " of at least 1"),
                 "3 600 600 10000"},
        NoteCase{kBansOn + "ban_seconds: 10m", NotANumber("ban_seconds", "10m", "600", " of at least 1"),
                 "3 600 600 10000"},
        NoteCase{kBansOn + "ban_table_size: 0",
                 NotANumber("ban_table_size", "0", "10000", " from 1 to 1000000"), "3 600 600 10000"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Unusual spellings that still count as numbers: $20 is hexadecimal and gives 32, and a plus sign,
// -0 and 000 are accepted. An empty pasv_address or listen_address means the default and gives no
// note, unlike an empty ftp_port or metrics_address in the table above. 2001:DB8:0::7 comes back
// as 2001:db8::7, because ValueOf prints the parsed address and not the text of the file.
INSTANTIATE_TEST_SUITE_P(
    Taken, SettingNotesTest,
    ::testing::Values(
        NoteCase{"ftp_port: 0", "", "0"}, NoteCase{"ftp_port: 65535", "", "65535"},
        NoteCase{"max_users: $20", "", "32"}, NoteCase{"default_timeout: +90", "", "90"},
        NoteCase{"script_timeout: -0", "", "0"}, NoteCase{"listen_backlog: 000", "", "0"},
        NoteCase{"login_fail_delay: $0", "", "0"}, NoteCase{"data_timeout: 5", "", "5"},
        NoteCase{"pasv_ports: 50000-50010", "", "50000-50010"},
        NoteCase{"pasv_address: 10.0.0.3", "", "10.0.0.3"}, NoteCase{"pasv_address:", "", "none"},
        NoteCase{"tls: 2", "", "2"}, NoteCase{"listen_address: ::", "", "::"},
        NoteCase{"listen_address: 0.0.0.0", "", "0.0.0.0"},
        NoteCase{"listen_address: 2001:DB8:0::7", "", "2001:db8::7"},
        NoteCase{"listen_address: 192.0.2.1", "", "192.0.2.1"}, NoteCase{"listen_address:", "", "0.0.0.0"},
        NoteCase{"metrics_port: 9102", "", "9102"}, NoteCase{"metrics_port: 0", "", "0"},
        NoteCase{"metrics_address: 0.0.0.0", "", "0.0.0.0"},
        NoteCase{"metrics_address: 10.1.2.3", "", "10.1.2.3"}, NoteCase{"metrics_address: ::1", "", "::1"},
        NoteCase{"metrics_timeout: 1", "", "1"}, NoteCase{"proxy_protocol: 0", "", "0 none 5"},
        NoteCase{kProxyOn + "proxy_from: 10.0.0.0/8 , ::1,::ffff:192.0.2.7\r\nproxy_timeout: 2", "",
                 "1 10.0.0.0/8,::1,192.0.2.7 2"},
        NoteCase{"max_per_address: 3", "", "3"}, NoteCase{"max_per_address: 0", "", "0"},
        NoteCase{kBansOn + "ban_window: 60\r\nban_seconds: 30\r\nban_table_size: 50", "", "3 60 30 50"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

/// The running daemon with passive settings it cannot take: the console says so, and PASV
/// announces the address the client reached and a port of the default range.
TEST(SettingNotesDaemonTest, PassiveSettingsThatDoNotParseFallBackToTheDefaults)
{
    // Set before the account tool and the daemon are started, since a running process would not
    // see a later change to this environment.
    setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
    harness::DaemonOptions options;
    // Both values come from rows of the NotTaken table; here they go to a daemon that serves a
    // client, so the effect of the fallback shows on the wire.
    options.ExtraConfig = "pasv_ports: 50000 - 50010\r\npasv_address: 10.0.0.300\r\n";
    harness::Daemon daemon(options);
    // The account and the share are written before the daemon starts. These are assertions because
    // the login below cannot work without them.
    ASSERT_EQ(harness::RunAcct(daemon.Dir().Path(), {"-au", "demo", "secret"}).ExitCode, 0);
    ASSERT_EQ(
        harness::RunAcct(daemon.Dir().Path(), {"-as", "--", "C:", "/", "..........r--v-", "0", "0"}).ExitCode,
        0);
    ASSERT_TRUE(daemon.Start());
    // Taken once, after Start has returned, so both notes have to be out by the time the daemon
    // counts as started.
    const std::string console = daemon.Output();
    EXPECT_NE(console.find(NoPortRange("50000 - 50010") + "\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find(NoAddress("10.0.0.300") + "\r\n"), std::string::npos) << console;

    harness::FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    ASSERT_TRUE(client.SendLine("USER demo"));
    // Each reply is read before the next command goes out; a reply left unread would be taken as
    // the answer to the command after it.
    ASSERT_EQ(client.ReadReply().value_or(""), "331 Password required for demo.\r\n");
    ASSERT_TRUE(client.SendLine("PASS secret"));
    ASSERT_EQ(client.ReadReply().value_or(""), "230 User demo logged in.\r\n");
    ASSERT_TRUE(client.SendLine("PASV"));
    const std::string reply = client.ReadReply().value_or("<no reply>");
    // Beginning with 127,0,0,1 shows the address the client connected to, and nothing of the
    // refused 10.0.0.300. The two numbers that follow carry the port as high and low byte: 234,96
    // would be 234 * 256 + 96 = 60000.
    EXPECT_TRUE(reply.starts_with("227 Entering Passive Mode (127,0,0,1,")) << reply;
    // A reply without a readable port gives 0, which the lower bound below then rejects.
    const int port = harness::PassivePort(reply).value_or(0);
    // The refused range 50000-50010 lies wholly under this bound, so a port taken from it would
    // fail here.
    EXPECT_GE(port, 60000) << reply;
    EXPECT_LE(port, 65535) << reply;
}

} // namespace
