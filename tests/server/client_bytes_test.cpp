// Bytes a client sends that a terminal would obey reach neither the usage log nor the console
// as they are: both show them in visible form, and the log keeps one line per event.
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/daemon.hpp"

namespace
{

TEST(ClientBytesTest, ControlBytesInAUserNameAreShownNotObeyed)
{
    harness::Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    harness::FtpClient client;
    ASSERT_TRUE(daemon.Connect(client));
    // ESC ] 0;x BEL retitles a terminal, ESC [2J clears it, 0x9B is CSI to an 8-bit terminal,
    // and a CR would start a line of its own in the log.
    client.SendRaw("USER a\x1b]0;x\x07\x1b[2J\x9b"
                   "2J\r00:00 forged\r\n");
    ASSERT_TRUE(client.ReadReply().has_value());
    const std::string shown = "a^[]0;x^G^[[2J<9B>2J^M00:00 forged";
    EXPECT_TRUE(daemon.WaitForLog("Login attempt by " + shown + "\r\n")) << daemon.Log();
    EXPECT_TRUE(daemon.WaitForOutput(shown)) << daemon.Output();
    const std::string log = daemon.Log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x9b'), std::string::npos);
    EXPECT_EQ(log.find("\r00:00"), std::string::npos);
    const std::string console = daemon.Output();
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
    EXPECT_EQ(console.find('\x9b'), std::string::npos);
}

} // namespace
