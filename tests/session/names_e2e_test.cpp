// Names and listings against the running daemon: names with line ends or wildcards are never
// created and never break a listing line, a name ending in national letters reaches its
// command whole, listing bits and owner columns follow shares as they are found on disk (case
// twins), a pattern lists only what the user may list by name, an owner or group without a
// record shows its id, and an entry dated after now shows its year.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/data_client.hpp"
#include "tests/session/file_drive.hpp"

namespace
{

using filedrive::FileDriveTest;

const std::string k226 = "226 Transfer complete.\r\n";

/// Sets the last-write time of path to t (seconds since the epoch).
void SetTime(const std::filesystem::path& path, std::time_t t)
{
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// A fixed old date: 5 March, two years back, 10:00 local time.
std::time_t OldDate(int* year = nullptr)
{
    const std::time_t now = std::time(nullptr);
    std::tm when{};
    localtime_r(&now, &when);
    when.tm_year -= 2;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 10;
    when.tm_min = 0;
    when.tm_sec = 0;
    when.tm_isdst = -1;
    if (year)
        *year = when.tm_year + 1900;
    return std::mktime(&when);
}

/// The date piece that OldDate shows.
std::string OldPiece()
{
    int year = 0;
    OldDate(&year);
    return " Mar 05  " + std::to_string(year) + " ";
}

/// One long line: type and bits, the link column, owner and group cut or padded to 8, the size
/// right-aligned in 8, the date piece, the name.
std::string Line(const std::string& bits, const std::string& owner, const std::string& group,
                 const std::string& size, const std::string& date, const std::string& name)
{
    auto fit = [](std::string text) {
        text.resize(8, ' ');
        return text;
    };
    return bits + "   1 " + fit(owner) + " " + fit(group) + " " + std::string(8 - size.size(), ' ') + size +
           date + name + "\r\n";
}

class NamesTest : public FileDriveTest
{
protected:
    /// PASV, connect, the command: the data received, and the command's two replies checked.
    std::string Listing(const std::string& command)
    {
        const std::optional<int> port = harness::PassivePort(Say("PASV"));
        EXPECT_TRUE(port) << command;
        harness::DataConnection data;
        EXPECT_TRUE(data.Connect(port.value_or(0)));
        const std::string opening = Say(command);
        EXPECT_EQ(opening.rfind("150 ", 0), 0U) << command << ": " << opening;
        const std::string received = data.ReadAll().value_or("<no data>");
        EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), k226) << command;
        return received;
    }

    /// A share with the fifteen access letters (owner, group, everybody) for owner and group ids.
    void ShareFor(const std::string& localPath, const std::string& access, int owner, int group)
    {
        Acct({"-as", localPath, "x", access, std::to_string(owner), std::to_string(group)});
    }

    /// Every name under dir, sorted.
    std::vector<std::string> NamesIn(const std::filesystem::path& dir) const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A name made on the host with a line end and a whole fake listing line after it shows as one
// entry with "?" in LIST and NLST; no line of the listing begins with the fake text.
TEST_F(NamesTest, LineEndsInNamesNeverForgeListingLines)
{
    const std::string fake = "-rw-r--r--   1 demo     x               9 Jan 01 00:00 forged.txt";
    WriteFile(drive_ / "pub" / ("evil\r\n" + fake), "e");
    WriteFile(drive_ / "pub/cr\rname", "c");
    WriteFile(drive_ / "pub/lf\nname", "l");
    for (const char* name : {"cr\rname", "lf\nname"})
        SetTime(drive_ / "pub" / name, OldDate());
    SetTime(drive_ / "pub" / ("evil\r\n" + fake), OldDate());
    MakeDaemon();
    Acct({"-ag", "staff"});
    ShareFor("C:/pub", "r--v-r--v-r--v-", 0, 0);
    StartAndLogIn();

    EXPECT_EQ(Listing("NLST /pub"), "cr?name\r\nevil??" + fake + "\r\nlf?name\r\n");
    auto line = [](const std::string& name) { return Line("-r--r--r--", "demo", "staff", "1", OldPiece(), name); };
    EXPECT_EQ(Listing("LIST /pub"), line("cr?name") + line("evil??" + fake) + line("lf?name"));
}

// STOR and MKD never create a name with a CR (sent bare inside the command line) or with a
// wildcard; the refusal is the command's 550 line and nothing appears on disk.
TEST_F(NamesTest, StorAndMkdRefuseLineEndsAndWildcards)
{
    std::filesystem::create_directories(drive_ / "up");
    MakeDaemon();
    Share("C:/up", "rw-v-");
    StartAndLogIn();
    const std::string storRefused = "550 Requested action not taken.\r\n";
    auto mkdRefused = [](const std::string& arg) {
        return "550 MKD command failed, cannot create \"" + arg + "\" or no access.\r\n";
    };
    const std::vector<std::string> names{"a\rb", "\rx", "*.txt", "a*", "what?", "x?y"};
    for (const std::string& name : names)
    {
        ASSERT_TRUE(client_.SendRaw("STOR /up/" + name + "\r\n"));
        EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), storRefused) << name;
        ASSERT_TRUE(client_.SendRaw("MKD /up/" + name + "\r\n"));
        EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), mkdRefused("/up/" + name)) << name;
    }
    EXPECT_TRUE(harness::WaitUntil([&] {
        std::size_t unable = 0;
        for (const std::string& message : LogMessages())
            unable += message.ends_with("not created, unable");
        return unable == names.size();
    })) << daemon_->Log();
    EXPECT_EQ(NamesIn(drive_ / "up"), std::vector<std::string>{});
    // The same commands still create ordinary names, national letters and inner blanks included.
    EXPECT_EQ(Say("MKD /up/d\xC3\xA9j\xC3\xA0 vu"), "257 MKD command successful, \"/up/d\xC3\xA9j\xC3\xA0 vu\" created.\r\n");
    const std::optional<int> port = harness::PassivePort(Say("PASV"));
    ASSERT_TRUE(port);
    harness::DataConnection data;
    ASSERT_TRUE(data.Connect(*port));
    EXPECT_EQ(Say("STOR /up/r\xC3\xA9sum\xC3\xA9"), "150 Opening ASCII mode data connection for \"/up/r\xC3\xA9sum\xC3\xA9\".\r\n");
    ASSERT_TRUE(data.Send("cv"));
    data.Close();
    EXPECT_EQ(client_.ReadReply().value_or("<no reply>"), k226);
    EXPECT_EQ(NamesIn(drive_ / "up"), (std::vector<std::string>{"d\xC3\xA9j\xC3\xA0 vu", "r\xC3\xA9sum\xC3\xA9"}));
    EXPECT_EQ(ReadFile(drive_ / "up/r\xC3\xA9sum\xC3\xA9"), "cv");
}

// A name ending in national letters names that file, not the one without them.
TEST_F(NamesTest, NationalLettersAtTheEndOfALineStay)
{
    WriteFile(drive_ / "up/caf", "plain");
    WriteFile(drive_ / "up/caf\xC3\xA9", "accent");
    MakeDaemon();
    Share("C:/up", "rw-v-");
    StartAndLogIn();
    EXPECT_EQ(Say("DELE /up/caf\xC3\xA9"),
              "250 DELE command successful, \"/up/caf\xC3\xA9\" is no longer with us.\r\n");
    EXPECT_EQ(NamesIn(drive_ / "up"), std::vector<std::string>{"caf"});
    EXPECT_EQ(ReadFile(drive_ / "up/caf"), "plain");
}

// case/Pub is shared to alice with rw; its twin case/pub is not, and only case gives everybody
// r and v. The twin's line has only the bits of case; the owner and group of a listing inside
// the twin are those of case, the share that covers it on disk, whatever the share order.
TEST_F(NamesTest, ListingBitsAndOwnersFollowSharesAsFoundOnDisk)
{
    std::filesystem::create_directories(drive_ / "case/Pub");
    WriteFile(drive_ / "case/pub/f.txt", "12345");
    for (const char* name : {"case/Pub", "case/pub", "case/pub/f.txt"})
        SetTime(drive_ / name, OldDate());
    MakeDaemon();
    Acct({"-au", "alice", "secret"});
    Acct({"-ag", "staff"});
    ShareFor("C:/case/Pub", "rw-v-..........", 1, 0);
    ShareFor("C:/case", "r--v-r--v-r--v-", 0, 0);
    StartAndLogIn();

    EXPECT_EQ(Listing("LIST /case"), Line("drw-r--r--", "demo", "staff", "0", OldPiece(), "Pub") +
                                         Line("dr--r--r--", "demo", "staff", "0", OldPiece(), "pub"));
    EXPECT_EQ(Listing("LIST -s /case"),
              "drw-v-r--v-r--v- demo     staff           0" + OldPiece() + "Pub\r\n" +
                  "dr--v-r--v-r--v- demo     staff           0" + OldPiece() + "pub\r\n");
    const std::string file = Line("-r--r--r--", "demo", "staff", "5", OldPiece(), "f.txt");
    EXPECT_EQ(Listing("LIST /case/pub"), file);
    EXPECT_EQ(Listing("LIST /CASE/pub/f.txt"), file);
}

// Only zz/twins/pub is shared: a pattern in zz/twins (which the user cannot list) lists what
// the user could list by its own name, never the unshared twin Pub or the file PUBX.
TEST_F(NamesTest, PatternListsOnlyWhatItsNameCouldList)
{
    std::filesystem::create_directories(drive_ / "zz/twins/pub");
    std::filesystem::create_directories(drive_ / "zz/twins/Pub");
    WriteFile(drive_ / "zz/twins/pubfile", "p");
    WriteFile(drive_ / "zz/twins/PUBX", "x");
    WriteFile(drive_ / "zz/twins/other", "o");
    MakeDaemon();
    Share("C:/zz/twins/pub", "r----");
    StartAndLogIn();
    EXPECT_EQ(Say("LIST /zz/twins"), "550 No access to list directory.\r\n");
    EXPECT_EQ(Say("LIST /zz/twins/Pub"), "550 No access to list directory.\r\n");
    EXPECT_EQ(Listing("NLST /zz/twins/pub*"), "pub\r\npubfile\r\n");
    EXPECT_EQ(Listing("NLST /zz/twins/PUB*"), "pub\r\npubfile\r\n");
    const std::string listed = Listing("LIST /zz/twins/pub*");
    EXPECT_NE(listed.find(" pub\r\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find(" pubfile\r\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("Pub"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("PUBX"), std::string::npos) << listed;
}

// A share whose owner and group have no record (ids 99 and 77) shows the ids in their columns.
TEST_F(NamesTest, OwnerAndGroupWithoutARecordShowTheirIds)
{
    WriteFile(drive_ / "ids/f.txt", "12345");
    std::filesystem::create_directories(drive_ / "ids/d");
    for (const char* name : {"ids/f.txt", "ids/d"})
        SetTime(drive_ / name, OldDate());
    MakeDaemon();
    ShareFor("C:/ids", "rw-v-r--v-r--v-", 99, 77);
    StartAndLogIn();
    EXPECT_EQ(Listing("LIST /ids"), Line("drw-r--r--", "99", "77", "0", OldPiece(), "d") +
                                        Line("-------r--", "99", "77", "5", OldPiece(), "f.txt"));
}

// An entry dated after now shows the year; one dated a little before now shows the time.
TEST_F(NamesTest, DateLaterThanNowShowsTheYear)
{
    const std::time_t now = std::time(nullptr);
    const std::time_t soon = now + 2 * 60 * 60;
    const std::time_t before = now - 2 * 60 * 60;
    WriteFile(drive_ / "dates/before.txt", "b");
    WriteFile(drive_ / "dates/soon.txt", "s");
    SetTime(drive_ / "dates/before.txt", before);
    SetTime(drive_ / "dates/soon.txt", soon);
    MakeDaemon();
    Acct({"-ag", "staff"});
    Share("C:/dates", "r--v-");
    StartAndLogIn();

    auto piece = [](std::time_t t, const char* format) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, format, &local);
        return std::string(text);
    };
    EXPECT_EQ(Listing("LIST /dates"), Line("-r-----r--", "demo", "staff", "1", piece(before, " %b %d %H:%M "),
                                           "before.txt") +
                                          Line("-r-----r--", "demo", "staff", "1", piece(soon, " %b %d  %Y "),
                                               "soon.txt"));
}

} // namespace
