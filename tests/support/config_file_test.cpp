// The configuration reader on real files: sections, keys, comments, the exact rules for
// blanks, brackets and colons, and a section that overrides another.
#include "support/record_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/process.hpp"

namespace fs = std::filesystem;

namespace
{

const char* const kConfig = "top: before any header\r\n"
                            "# comment: no\r\n"
                            "; comment: no\r\n"
                            "[vuskd]\r\n"
                            "users_file : spaced key\r\n"
                            "groups_file:   blanks around   \r\n"
                            "members_file:\t tabbed \t\r\n"
                            "ftp_port:\r\n"
                            "max_users: 12\r\n"
                            "bad_number: 12x\r\n"
                            "url: ftp://host:21/x\r\n"
                            "nocolon\r\n"
                            " indented: no\r\n"
                            "Case: upper\r\n"
                            "dup: first\r\n"
                            "dup: second\r\n"
                            "[other]\r\n"
                            "shared: in other\r\n"
                            "[vuskd]\n"
                            "shared: in vuskd\n"
                            "[broken\n"
                            "after_broken: yes\n"
                            "[]\n"
                            "[Vuskd]\n"
                            "only_capital: yes\n"
                            "[a]b]\n"
                            "bracket: yes\n";

} // namespace

class ConfigFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::ofstream(dir_ / "vuskd.cfg", std::ios::binary) << kConfig;
        config_.Init((dir_ / "vuskd.cfg").string());
    }
    harness::TempDir dir_;
    TConfigFile config_;
};

TEST_F(ConfigFileTest, ReadStringFollowsTheSyntax)
{
    struct Case
    {
        std::string Section;
        std::string Key;
        bool Found;
        std::string Value;
    };
    const Case cases[] = {
        {"vuskd", "users_file", false, ""}, // the blank before the colon is part of the key
        {"vuskd", "users_file ", true, "spaced key"},
        {"vuskd", "groups_file", true, "blanks around"}, // blanks dropped at both ends
        {"vuskd", "members_file", true, "\t tabbed \t"}, // tabs are not blanks
        {"vuskd", "ftp_port", true, ""},
        {"vuskd", "url", true, "ftp://host:21/x"}, // the value may hold colons
        {"vuskd", "nocolon", false, ""},
        {"vuskd", "indented", false, ""}, // a leading blank belongs to the key
        {"vuskd", "case", false, ""},     // keys are case-sensitive
        {"vuskd", "Case", true, "upper"},
        {"vuskd", "dup", true, "first"},       // the first match wins
        {"vuskd", "shared", true, "in vuskd"}, // a section may come back later in the file
        {"other", "shared", true, "in other"},
        {"", "shared", true, "in other"}, // empty section: first in the file
        {"vuskd", "top", false, ""},      // before the first header: the empty section
        {"", "top", true, "before any header"},
        {"", "# comment", false, ""},
        {"", "; comment", false, ""},
        {"broken", "after_broken", false, ""}, // "[" without "]" starts the empty section
        {"vuskd", "after_broken", false, ""},
        {"", "after_broken", true, "yes"},
        {"vuskd", "only_capital", false, ""}, // section names are case-sensitive
        {"Vuskd", "only_capital", true, "yes"},
        {"a", "bracket", true, "yes"}, // the name ends at the first "]"
        {"other", "max_users", false, ""},
    };
    for (const auto& c : cases)
    {
        ShortString value = "default";
        EXPECT_EQ(config_.ReadString(c.Section, c.Key, value), c.Found) << "[" << c.Section << "] " << c.Key;
        EXPECT_EQ(value, c.Found ? c.Value : "default") << "[" << c.Section << "] " << c.Key;
        EXPECT_FALSE(config_.IsOpen) << "the file is closed after every call";
    }
}

TEST_F(ConfigFileTest, ReadIntegerConvertsOrStoresZero)
{
    std::int32_t value = 99;
    EXPECT_TRUE(config_.ReadInteger("vuskd", "max_users", value));
    EXPECT_EQ(value, 12);
    value = 99;
    EXPECT_TRUE(config_.ReadInteger("vuskd", "ftp_port", value)); // empty text: 0, and found
    EXPECT_EQ(value, 0);
    value = 99;
    EXPECT_TRUE(config_.ReadInteger("vuskd", "bad_number", value));
    EXPECT_EQ(value, 0);
    value = 99;
    EXPECT_FALSE(config_.ReadInteger("vuskd", "absent", value));
    EXPECT_EQ(value, 99);
}

TEST_F(ConfigFileTest, MissingFileLeavesEveryDefault)
{
    TConfigFile missing;
    missing.Init((dir_ / "none.cfg").string());
    ShortString text = "default";
    std::int32_t number = 7;
    // The open would retry without limit; the reader must answer at once instead.
    EXPECT_FALSE(missing.ReadString("", "top", text));
    EXPECT_FALSE(missing.ReadInteger("", "top", number));
    EXPECT_EQ(text, "default");
    EXPECT_EQ(number, 7);
}

TEST_F(ConfigFileTest, LinesLongerThan255BytesArePiecesOfTheirOwn)
{
    std::ofstream(dir_ / "long.cfg", std::ios::binary) << "[s]\nlong: " << std::string(300, 'v') << "\n"
                                                       << std::string(255, 'k') << "x: tail\n";
    TConfigFile config;
    config.Init((dir_ / "long.cfg").string());
    ShortString value;
    ASSERT_TRUE(config.ReadString("s", "long", value));
    EXPECT_EQ(value.str(), std::string(255 - 6, 'v'));
    // The first 255 bytes of the last line hold no colon; the rest is a key line of its own.
    ASSERT_TRUE(config.ReadString("s", "x", value));
    EXPECT_EQ(value, "tail");
}

// One section overriding another key by key, as an instance's own section does for [vuskd]:
// wherever the overriding section stands in the file, its line comes first.
TEST_F(ConfigFileTest, OverridingSectionIsAskedFirstKeyByKey)
{
    std::ofstream(dir_ / "instances.cfg", std::ios::binary) << "[vuskd:2121]\r\n"
                                                               "early: override before base\r\n"
                                                               "[vuskd]\r\n"
                                                               "both: base\r\n"
                                                               "early: base\r\n"
                                                               "only_base: base\r\n"
                                                               "dup: base\r\n"
                                                               "emptied: base\r\n"
                                                               "[vuskd:2121]\r\n"
                                                               "both: override\r\n"
                                                               "only_override: override\r\n"
                                                               "dup: override first\r\n"
                                                               "dup: override second\r\n"
                                                               "emptied:\r\n"
                                                               "[vuskd:2122]\r\n"
                                                               "both: other instance\r\n"
                                                               "only_other: other instance\r\n"
                                                               "[vuskd]\r\n"
                                                               "late: base again\r\n";
    TConfigFile config;
    config.Init((dir_ / "instances.cfg").string());
    struct Case
    {
        std::string Section;
        std::string Key;
        bool Found;
        std::string Value;
        std::string FoundIn;
    };
    const auto check = [&](const std::vector<Case>& cases, const std::string& setting) {
        for (const Case& c : cases)
        {
            ShortString value = "default";
            const std::string what = setting + ": [" + c.Section + "] " + c.Key;
            EXPECT_EQ(config.ReadString(c.Section, c.Key, value), c.Found) << what;
            EXPECT_EQ(value, c.Found ? c.Value : "default") << what;
            if (c.Found)
            {
                EXPECT_EQ(config.FoundSection(), c.FoundIn) << what;
            }
            EXPECT_FALSE(config.IsOpen) << what;
        }
    };
    // Without an override every section stands alone.
    const std::vector<Case> plain{
        {"vuskd", "both", true, "base", "vuskd"},
        {"vuskd", "only_override", false, "", ""},
        {"vuskd:2121", "both", true, "override", "vuskd:2121"},
        {"", "early", true, "override before base", "vuskd:2121"},
    };
    check(plain, "no override");

    config.SetOverride("vuskd", "vuskd:2121");
    check(
        {
            {"vuskd", "both", true, "override", "vuskd:2121"},
            {"vuskd", "early", true, "override before base", "vuskd:2121"},
            {"vuskd", "only_base", true, "base", "vuskd"},
            {"vuskd", "only_override", true, "override", "vuskd:2121"},
            {"vuskd", "dup", true, "override first", "vuskd:2121"},
            {"vuskd", "emptied", true, "", "vuskd:2121"}, // an empty value overrides too
            {"vuskd", "late", true, "base again", "vuskd"},
            {"vuskd", "only_other", false, "", ""}, // another instance's section is not asked
            {"vuskd", "absent", false, "", ""},
            {"vuskd:2122", "both", true, "other instance", "vuskd:2122"},
            {"vuskd:2121", "only_base", false, "", ""}, // the override itself has no fallback
            {"", "both", true, "base", "vuskd"},        // any section: the first line in the file
            {"other", "both", false, "", ""},
        },
        "override 2121");
    std::int32_t number = 5;
    EXPECT_FALSE(config.ReadInteger("vuskd", "absent", number));
    EXPECT_EQ(number, 5);

    // An override section that the file does not hold changes nothing.
    config.SetOverride("vuskd", "vuskd:9999");
    check({{"vuskd", "both", true, "base", "vuskd"}, {"vuskd", "only_override", false, "", ""}},
          "override 9999");
    // An empty one ends the override, and so does setting the reader up again.
    config.SetOverride("vuskd", "vuskd:2121");
    config.SetOverride("vuskd", "");
    check(plain, "override ended");
    config.SetOverride("vuskd", "vuskd:2121");
    config.Init((dir_ / "instances.cfg").string());
    check(plain, "set up again");
}
