// IPv6 on the running daemon: listen_address decides which clients reach it ("::" serves both
// families on one socket), the client's address in the text form the console, the usage log,
// the access rules and the site script see, and data connections over IPv6 (EPSV, EPRT |2|)
// under the same peer rules as IPv4, with PASV, PORT and the other family's forms refused.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "tests/harness/address.hpp"
#include "tests/harness/data_client.hpp"
#include "tests/harness/wait.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using namespace std::chrono_literals;
using filedrive::FileDriveTest;
using filedrive::Step;
using harness::ActiveListener;
using harness::DataConnection;
using harness::FtpClient;

constexpr const char* kV4 = "127.0.0.1";
constexpr const char* kV6 = "::1";
const std::string kComplete = "226 Transfer complete.\r\n";
const std::string kSyntax = "501 Syntax error in parameters or arguments.\r\n";
const std::string kUseEpsv = "522 Network protocol not supported, use EPSV.\r\n";
const std::string kUseEprt = "522 Network protocol not supported, use EPRT.\r\n";
const std::string kUseOne = "522 Network protocol not supported, use (1)\r\n";
const std::string kUseTwo = "522 Network protocol not supported, use (2)\r\n";

/// Every byte value, many times over: a transfer that changes, drops or adds one shows.
std::string Blob()
{
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return bytes;
}

/// The port of a 229 reply "(|||port|)"; 0 when it has none.
int ExtendedPort(const std::string& reply)
{
    const std::size_t at = reply.find("(|||");
    return reply.starts_with("229 ") && at != std::string::npos ? std::stoi(reply.substr(at + 4)) : 0;
}

/// Drive C: holds pub (everybody may read, write and list) with blob.bin.
class Ipv6Test : public FileDriveTest
{
protected:
    void SetUp() override
    {
        if (!harness::Ipv6LoopbackUsable())
            GTEST_SKIP() << "::1 cannot be bound here";
        WriteFile(drive_ / "pub/blob.bin", Blob());
    }

    /// The daemon with the given [vuskd] lines (and sections after them), not started yet.
    void Make(const std::string& settings)
    {
        MakeDaemon("[vuskd]\r\n" + settings);
        Share("C:/pub", "rw-v-");
    }
    void Start(const std::string& settings)
    {
        Make(settings);
        ASSERT_TRUE(daemon_->Start()) << daemon_->Output();
    }

    /// Connects to host and logs demo in; the PASS reply.
    std::string LogInFrom(FtpClient& client, const std::string& host)
    {
        if (!daemon_->Connect(client, nullptr, host))
            return "<no connection to " + host + ">";
        if (Say(client, "USER demo") != "331 Password required for demo.\r\n")
            return "<USER refused>";
        return Say(client, "PASS secret");
    }

    void LogIn6(FtpClient& client) { ASSERT_EQ(LogInFrom(client, kV6), "230 User demo logged in.\r\n"); }

    /// RETR over an EPSV connection; the bytes, or a text saying what went wrong.
    std::string EpsvDownload(FtpClient& client, const std::string& name)
    {
        const int port = ExtendedPort(Say(client, "EPSV"));
        DataConnection data;
        if (port == 0 || !data.ConnectTo(kV6, port))
            return "<no passive connection>";
        if (!Say(client, "RETR " + name).starts_with("150 "))
            return "<RETR refused>";
        const std::string bytes = data.ReadAll().value_or("<no end of data>");
        return client.ReadReply().value_or("") == kComplete ? bytes : "<no 226>";
    }
};

TEST_F(Ipv6Test, BothFamiliesOnOneSocketEachShownInItsOwnForm)
{
    Start("listen_address: ::\r\nextensions: 1\r\n");
    FtpClient v4;
    FtpClient v6;
    ASSERT_EQ(LogInFrom(v4, kV4), "230 User demo logged in.\r\n");
    ASSERT_EQ(LogInFrom(v6, kV6), "230 User demo logged in.\r\n");
    EXPECT_TRUE(daemon_->WaitForOutput(" [127.0.0.1] - accepted socket ")) << daemon_->Output();
    EXPECT_TRUE(daemon_->WaitForOutput(" [::1] - accepted socket ")) << daemon_->Output();
    int fromV4 = 0;
    int fromV6 = 0;
    for (const std::string& message : LogMessages())
    {
        fromV4 += message.starts_with("Connection from ") && message.ends_with(" [127.0.0.1]");
        fromV6 += message.starts_with("Connection from ") && message.ends_with(" [::1]");
    }
    EXPECT_EQ(fromV4, 1) << daemon_->Log();
    EXPECT_EQ(fromV6, 1) << daemon_->Log();

    // The IPv4 client of the IPv6 socket is an IPv4 client in every way: PASV names its
    // address, its passive connection is taken, PORT connects to it.
    const std::string pasv = Say(v4, "PASV");
    ASSERT_TRUE(pasv.starts_with("227 Entering Passive Mode (127,0,0,1,")) << pasv;
    DataConnection data;
    ASSERT_TRUE(data.Connect(harness::PassivePort(pasv).value_or(0)));
    ASSERT_TRUE(Say(v4, "RETR /pub/blob.bin").starts_with("150 "));
    EXPECT_EQ(data.ReadAll().value_or("<no end of data>"), Blob());
    EXPECT_EQ(v4.ReadReply().value_or("<no reply>"), kComplete);
    ActiveListener listener;
    ASSERT_TRUE(listener.IsOpen());
    EXPECT_EQ(Say(v4, "PORT " + listener.PortArgument()), "200 PORT command successful.\r\n");
    ASSERT_TRUE(Say(v4, "RETR /pub/blob.bin").starts_with("150 "));
    DataConnection active = listener.Accept();
    EXPECT_EQ(active.ReadAll().value_or("<no end of data>"), Blob());
    EXPECT_EQ(v4.ReadReply().value_or("<no reply>"), kComplete);
    EXPECT_EQ(Say(v4, "EPRT |2|::1|2000|"), kUseOne);
    EXPECT_EQ(Say(v4, "EPSV 2"), kUseOne);

    EXPECT_EQ(EpsvDownload(v6, "/pub/blob.bin"), Blob());
}

TEST_F(Ipv6Test, TransfersOverExtendedPassiveAndActiveAreByteExact)
{
    Start("listen_address: ::1\r\nextensions: 1\r\n");
    LogIn6(client_);
    Walk({{"TYPE I", "200 Transfer type is set to IMAGE.\r\n"}});
    const std::string blob = Blob();

    // EPSV (and EPSV 2): a listener on the address the client reached.
    EXPECT_EQ(EpsvDownload(client_, "/pub/blob.bin"), blob);
    const std::string epsv = Say("EPSV 2");
    const int port = ExtendedPort(epsv);
    ASSERT_NE(port, 0) << epsv;
    DataConnection up;
    ASSERT_TRUE(up.ConnectTo(kV6, port));
    EXPECT_FALSE(DataConnection().ConnectTo(kV4, port)) << "the passive port is open on IPv4 too";
    ASSERT_TRUE(Say("STOR /pub/up-passive.bin").starts_with("150 "));
    ASSERT_TRUE(up.Send(blob));
    up.Close();
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    EXPECT_EQ(ReadFile(drive_ / "pub/up-passive.bin"), blob);

    // EPRT |2|: the daemon connects to the client's own IPv6 address.
    ActiveListener listener(kV6);
    ASSERT_TRUE(listener.IsOpen());
    EXPECT_EQ(Say("EPRT " + listener.EprtArgument()), "200 EPRT command successful.\r\n");
    ASSERT_TRUE(Say("RETR /pub/blob.bin").starts_with("150 "));
    DataConnection down = listener.Accept();
    EXPECT_EQ(down.ReadAll().value_or("<no end of data>"), blob);
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);

    EXPECT_EQ(Say("EPRT " + listener.EprtArgument()), "200 EPRT command successful.\r\n");
    ASSERT_TRUE(Say("STOR /pub/up-active.bin").starts_with("150 "));
    DataConnection active = listener.Accept();
    ASSERT_TRUE(active.Send(blob));
    active.Close();
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    EXPECT_EQ(ReadFile(drive_ / "pub/up-active.bin"), blob);

    EXPECT_TRUE(daemon_->WaitForLog("Received file \"C:/pub/up-active.bin\"")) << daemon_->Log();
}

TEST_F(Ipv6Test, DataCommandsOfTheOtherFamilyAndOtherPeersAreRefused)
{
    Start("listen_address: ::\r\nextensions: 1\r\n");
    LogIn6(client_);
    ActiveListener listener(kV6);
    ASSERT_TRUE(listener.IsOpen());
    const std::string port = std::to_string(listener.Port());
    const std::string controlPort = std::to_string(daemon_->Port());
    Walk({
        // PASV and PORT cannot name an IPv6 address, nor EPRT |1| and EPSV 1.
        {"PASV", kUseEpsv},
        {"PORT 127,0,0,1,4,1", kUseEprt},
        {"EPRT |1|127.0.0.1|" + port + "|", kUseTwo},
        {"EPSV 1", kUseTwo},
        {"EPSV 3", kUseTwo},
        // Another host (also the client's address in another form), a system port, the
        // daemon's own port, no address at all.
        {"EPRT |2|::2|" + port + "|", kSyntax},
        {"EPRT |2|::ffff:127.0.0.1|" + port + "|", kSyntax},
        {"EPRT |2|fe80::1|" + port + "|", kSyntax},
        {"EPRT |2|::1|21|", kSyntax},
        {"EPRT |2|::1|" + controlPort + "|", kSyntax},
        {"EPRT |2|::1x|" + port + "|", kSyntax},
        {"EPRT |2|127.0.0.1|" + port + "|", kSyntax},
        // The same address in any text form is the client's.
        {"EPRT |2|0:0:0:0:0:0:0:1|" + port + "|", "200 EPRT command successful.\r\n"},
    });
    // The refusals left no connection behind; the one EPRT that was taken serves a listing.
    ASSERT_TRUE(Say("LIST /pub").starts_with("150 "));
    DataConnection listing = listener.Accept();
    EXPECT_NE(listing.ReadAll().value_or("").find("blob.bin"), std::string::npos);
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), kComplete);
    // A repeated EPSV answers with the same port.
    const int first = ExtendedPort(Say("EPSV"));
    EXPECT_NE(first, 0);
    EXPECT_EQ(ExtendedPort(Say("EPSV 2")), first);
}

TEST_F(Ipv6Test, SystemPortsOnlyWhenTheOperatorAllowsThem)
{
    Start("listen_address: ::1\r\nextensions: 1\r\nport_low_ports: 1\r\n");
    LogIn6(client_);
    Walk({
        {"EPRT |2|::1|1000|", "200 EPRT command successful.\r\n"},
        {"EPRT |2|::1|" + std::to_string(daemon_->Port()) + "|", kSyntax},
    });
}

TEST_F(Ipv6Test, WithoutTheExtensionsAnIpv6ClientHasNoDataCommand)
{
    Start("listen_address: ::1\r\n");
    LogIn6(client_);
    Walk({
        {"PASV", kUseEpsv},
        {"PORT 127,0,0,1,4,1", kUseEprt},
        {"EPSV", "502 Command not implemented.\r\n"},
        {"EPRT |2|::1|2000|", "502 Command not implemented.\r\n"},
        {"LIST", "425 Can't open data connection.\r\n"},
    });
}

TEST_F(Ipv6Test, AccessRulesMatchTheAddressText)
{
    struct Case
    {
        const char* Rule;
        bool V4Allowed;
        bool V6Allowed;
    };
    const Case cases[] = {
        {"ip=::1|deny", true, false},
        {"ip=127.*|deny", false, true},
        {"ip=*:*|deny", true, false},
        {"ip=*|deny", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Rule);
        Start(std::string("listen_address: ::\r\n[accessrules]\r\n") + c.Rule + "\r\n");
        FtpClient v4;
        FtpClient v6;
        EXPECT_EQ(LogInFrom(v4, kV4).starts_with("230 "), c.V4Allowed);
        EXPECT_EQ(LogInFrom(v6, kV6).starts_with("230 "), c.V6Allowed);
        int refused = 0;
        for (const std::string& message : LogMessages())
            refused += message == "Client access not allowed (EC:1).";
        EXPECT_EQ(refused, !c.V4Allowed + !c.V6Allowed) << daemon_->Log();
        daemon_->Stop();
    }
}

TEST_F(Ipv6Test, SiteScriptSeesTheClientAddressText)
{
    // The interpreter is /bin/sh.
    unsetenv("COMSPEC");
    Make("listen_address: ::\r\n");
    const std::filesystem::path dir = daemon_->Dir().Path();
    std::filesystem::create_directories(dir / "temp");
    WriteFile(dir / "scripts/vdSITE.cmd", "#!/bin/sh\necho \"ip=$VD_HOSTIP\" > \"$VD_TEXTFILE\"\n");
    ASSERT_TRUE(daemon_->Start()) << daemon_->Output();
    for (const char* host : {kV6, kV4})
    {
        FtpClient client;
        ASSERT_EQ(LogInFrom(client, host), "230 User demo logged in.\r\n");
        EXPECT_EQ(Say(client, "SITE ADDRESS"),
                  "200-ip=" + std::string(host) + "\r\n200 SITE command completed.\r\n");
    }
}

TEST_F(Ipv6Test, ListenAddressDecidesWhichClientsReachTheDaemon)
{
    struct Case
    {
        const char* Setting;
        bool V4;
        bool V6;
    };
    const Case cases[] = {
        {"", true, false},
        {"listen_address: 0.0.0.0\r\n", true, false},
        {"listen_address: 127.0.0.1\r\n", true, false},
        {"listen_address: ::\r\n", true, true},
        {"listen_address: ::1\r\n", false, true},
        {"listen_address: 0:0:0:0:0:0:0:1\r\n", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Setting);
        Start(c.Setting);
        FtpClient v4;
        FtpClient v6;
        std::string greeting;
        EXPECT_EQ(daemon_->Connect(v4, &greeting, kV4), c.V4);
        EXPECT_EQ(daemon_->Connect(v6, &greeting, kV6), c.V6);
        if (c.V6)
        {
            EXPECT_TRUE(greeting.starts_with("220 ")) << greeting;
        }
        daemon_->Stop();
    }
}

TEST_F(Ipv6Test, AnAddressNoInterfaceHasIsTheBindFailureItAlwaysWas)
{
    for (const char* address : {"2001:db8::1", "192.0.2.1"})
    {
        SCOPED_TRACE(address);
        MakeDaemon(std::string("[vuskd]\r\nlisten_address: ") + address + "\r\n");
        daemon_->Launch(harness::FreePort());
        EXPECT_TRUE(daemon_->WaitForOutput("Unable to bind socket, no interface found."))
            << daemon_->Output();
        // It keeps trying, one dot per attempt, as while the port is taken.
        EXPECT_TRUE(daemon_->WaitForOutput("found..", 10s)) << daemon_->Output();
        EXPECT_EQ(daemon_->Output().find("Press ALT+Q to quit"), std::string::npos);
        daemon_->Stop();
    }
}

} // namespace
