// REST, SIZE, RETR and STOR against the running daemon: replies, bytes on the data connection,
// files on disk, usage-log lines and the user's statistics.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/session/file_drive.hpp"

namespace
{

using filedrive::FileDriveTest;

constexpr std::uintmax_t kOverFourGiB = 5'000'000'000;

/// Drive C: holds ftp/pub (r for everybody, w too in ftp/pub/up) and closed (no share).
class TransferTest : public FileDriveTest
{
protected:
    void SetUp() override
    {
        WriteFile(drive_ / "ftp/pub/file.txt", "data\r\n");
        WriteFile(drive_ / "ftp/pub/empty.txt", "");
        WriteFile(drive_ / "ftp/pub/hidden.txt", "hidden");
        WriteFile(drive_ / "closed/secret.txt", "secret");
        std::filesystem::create_directories(drive_ / "ftp/pub/up");
        WriteFile(drive_ / "ftp/pub/big.bin", "");
        std::filesystem::resize_file(drive_ / "ftp/pub/big.bin", kOverFourGiB);
        hidden_ = SetAttributes(drive_ / "ftp/pub/hidden.txt", "0x2");
    }

    void StartWithShares(const std::string& daemonSettings = "")
    {
        MakeDaemon(daemonSettings);
        Share("C:/ftp/pub", "r----");
        Share("C:/ftp/pub/up", "rw---");
        StartAndLogIn();
    }

    bool hidden_ = false;
};

TEST_F(TransferTest, SizeAnswersInTheFormClientsRead)
{
    StartWithShares();
    Walk({
        {"SIZE file.txt", "213 6\r\n"},
        {"SIZE /FTP/PUB/FILE.TXT", "213 6\r\n"},
        {"SIZE empty.txt", "213 0\r\n"},
        {"SIZE big.bin", "213 5000000000\r\n"},
        // A pattern takes its first match in name order.
        {"SIZE *.txt", "213 0\r\n"},
        {"SIZE fi?e.*", "213 6\r\n"},
        {"SIZE missing.txt", "550 Unable to SIZE file.\r\n"},
        {"SIZE /closed/secret.txt", "550 No access to read file.\r\n"},
        {"SIZE /closed/missing.txt", "550 No access to read file.\r\n"},
    });
    if (hidden_)
    {
        EXPECT_EQ(Say("SIZE hidden.txt"), "550 Unable to SIZE file.\r\n");
    }
}

TEST_F(TransferTest, RestAgreesToAnyOffset)
{
    StartWithShares();
    for (const char* line : {"REST 100", "REST 0", "REST 5000000000", "REST abc", "REST -5", "REST"})
        EXPECT_EQ(Say(line), "350 Requested file action pending further information.\r\n") << line;
}

} // namespace
