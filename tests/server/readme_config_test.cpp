// The sample vuskd.cfg in README.md, taken from the README at test time: the daemon reads it
// as the README says it does.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "server/server_app.hpp"
#include "support/record_file.hpp"
#include "tests/harness/process.hpp"

namespace
{

/// The first fenced block after the heading that starts with heading; empty when there is none.
std::string FencedBlockUnder(const std::string& heading)
{
    // If README.md cannot be opened, the getline calls below fail at once and the result is empty,
    // which the callers' assertions report.
    std::ifstream in(std::filesystem::path(VUSK_SOURCE_DIR) / "README.md");
    std::string line;
    // rfind with position 0 can match at the start of the line alone, so this is a starts-with
    // test. The loop ends with the heading consumed, and the next one goes on from the line after
    // it.
    while (std::getline(in, line) && line.rfind(heading, 0) != 0)
    {
    }
    while (std::getline(in, line) && line.rfind("```", 0) != 0)
    {
    }
    std::string block;
    // getline removes the line feed, so it is put back. A block without a closing fence runs to
    // the end of the file.
    while (std::getline(in, line) && line.rfind("```", 0) != 0)
        block += line + "\n";
    return block;
}

// Runs each test in a scratch directory that holds the README's sample as vuskd.cfg, because the
// configuration is looked up in the current directory. That directory, the drive map and the four
// account file names belong to the whole process, so TearDown puts them back for the next test.
class ReadmeConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sample_ = FencedBlockUnder("## Configuration: vuskd.cfg");
        ASSERT_FALSE(sample_.empty()) << "no sample configuration in README.md";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test calls ServerApp::Create.
        std::ofstream(dir_ / "vuskd.cfg", std::ios::binary) << sample_;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_);
        plat::ResetDriveMap();
        UsersFileName = "vuskd.usr";
        GroupsFileName = "vuskd.grp";
        SharesFileName = "vuskd.sha";
        MembersFileName = "vuskd.mem";
    }

    std::string sample_;
    harness::TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(ReadmeConfigTest, TheDaemonReadsTheValuesTheSampleGives)
{
    auto app = ServerApp::Create({});
    // The account file names and the drive map are checked after this call; the TLS and metrics
    // tests below read their settings straight after Create.
    app->ApplyOptions();
    EXPECT_EQ(app->Port, 2121);
    EXPECT_EQ(plat::AddressText(app->ListenAddress), "::");
    EXPECT_EQ(app->MaxUsers, 16);
    EXPECT_EQ(app->DefaultTimeout, 600);
    EXPECT_EQ(app->CommandTimeout, 300);
    EXPECT_EQ(UsersFileName.str(), "/srv/accounts/vuskd.usr");
    EXPECT_EQ(GroupsFileName.str(), "/srv/accounts/vuskd.grp");
    EXPECT_EQ(SharesFileName.str(), "/srv/accounts/vuskd.sha");
    EXPECT_EQ(MembersFileName.str(), "/srv/accounts/vuskd.mem");
    EXPECT_EQ(plat::DriveHostDir('C').value_or(""), "/srv/ftp");
    EXPECT_EQ(plat::DriveHostDir('D').value_or(""), "/mnt/data");
}

// The TLS settings of the FTPS section read as that section says.
TEST_F(ReadmeConfigTest, TheTlsSampleReadsAsDocumented)
{
    const std::string tls = FencedBlockUnder("## FTPS");
    ASSERT_FALSE(tls.empty()) << "no TLS sample in README.md";
    // Opening for output truncates, so this sample replaces the one from SetUp entirely. It has to
    // happen before Create reads the file.
    std::ofstream(dir_ / "vuskd.cfg", std::ios::binary) << tls;
    auto app = ServerApp::Create({});
    EXPECT_EQ(app->Tls.Mode, 1);
    EXPECT_EQ(app->Tls.CertFile.str(), "/etc/vuskd/tls/fullchain.pem");
    EXPECT_EQ(app->Tls.KeyFile.str(), "/etc/vuskd/tls/privkey.pem");
    EXPECT_EQ(app->Tls.ImplicitPort, 990);
    EXPECT_EQ(app->Tls.AnonymousPlain, 1);
}

// The two instances of the sample for several instances: each reads its own section over
// [vuskd], and the same drive map.
TEST_F(ReadmeConfigTest, TheInstancesSampleReadsAsDocumented)
{
    const std::string instances = FencedBlockUnder("## Running several instances");
    ASSERT_FALSE(instances.empty()) << "no instances sample in README.md";
    std::ofstream(dir_ / "vuskd.cfg", std::ios::binary) << instances;
    struct Expected
    {
        std::vector<std::string_view> Args;
        std::int32_t Port, MaxUsers, ImplicitPort;
        std::uint16_t PasvFirst, PasvLast;
    };
    // The first instance starts without arguments, the second with -p2122. Their passive ranges do
    // not overlap: 60000-60999 and 61000-61999.
    for (const Expected& e :
         {Expected{{}, 2121, 32, 9901, 60000, 60999}, Expected{{"-p2122"}, 2122, 64, 9902, 61000, 61999}})
    {
        auto app = ServerApp::Create(e.Args);
        app->ApplyOptions();
        EXPECT_EQ(app->Port, e.Port);
        EXPECT_EQ(app->MaxUsers, e.MaxUsers) << e.Port;
        EXPECT_EQ(app->Tls.Mode, 1) << e.Port;
        EXPECT_EQ(app->Tls.ImplicitPort, e.ImplicitPort) << e.Port;
        EXPECT_EQ(app->DataSettings.PasvFirstPort, e.PasvFirst) << e.Port;
        EXPECT_EQ(app->DataSettings.PasvLastPort, e.PasvLast) << e.Port;
        const std::array<std::uint8_t, 4> announced{203, 0, 113, 7};
        // PasvAddress is optional: an unset one compares unequal to the array, so it needs no
        // check of its own.
        EXPECT_EQ(app->DataSettings.PasvAddress, announced) << e.Port;
        EXPECT_EQ(plat::DriveHostDir('C').value_or(""), "/srv/ftp");
        // The drive map outlives app. Without this the second round could pass its check of C:
        // with the mapping left by the first.
        plat::ResetDriveMap();
    }
}

// The metrics settings of that section read as it says.
TEST_F(ReadmeConfigTest, TheMetricsSampleReadsAsDocumented)
{
    const std::string metrics = FencedBlockUnder("## Metrics");
    ASSERT_FALSE(metrics.empty()) << "no metrics sample in README.md";
    std::ofstream(dir_ / "vuskd.cfg", std::ios::binary) << metrics;
    auto app = ServerApp::Create({});
    EXPECT_EQ(app->Metrics.Port, 9102);
    // The outer parentheses keep the macro from taking the commas inside the braces as argument
    // separators.
    EXPECT_EQ(app->Metrics.Address.Addr, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(app->Metrics.Timeout, 5);
}

// Every setting of the sample, those added later included, reads as its value alone: text after
// a value would be read as part of it.
TEST_F(ReadmeConfigTest, NoValueCarriesAComment)
{
    std::istringstream lines(sample_);
    std::string line;
    std::string section;
    int settings = 0;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[')
        {
            // For "[vuskd]" the bracket is found at 6, so 5 characters are taken from position 1:
            // "vuskd".
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        // The first colon ends the key; a value may contain more of them, as the listen address ::
        // does.
        const std::size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        TConfigFile config;
        config.Init("vuskd.cfg");
        ShortString value;
        // The value is read back through TConfigFile, not cut from the line here, so the checks
        // below see what a reader of the file gets.
        ASSERT_TRUE(config.ReadString(ShortString(section), ShortString(line.substr(0, colon)), value)) << line;
        EXPECT_EQ(value.view().find_first_of(";#"), std::string_view::npos) << line;
        EXPECT_EQ(value.view().find("  "), std::string_view::npos) << line;
        ++settings;
    }
    // Without this the test would also pass on a sample in which the loop found no setting at all.
    EXPECT_GT(settings, 0);
}

} // namespace
