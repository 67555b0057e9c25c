// End-to-end tests of vuskacct: the built program run in a temporary directory, its output
// compared byte for byte and the account files it leaves checked at their offsets.
#include "acctmgr/account_manager.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/passwords.hpp"
#include "accounts/record_codec.hpp"
#include "support/record_file.hpp"
#include "tests/harness/process.hpp"

namespace
{

// Children inherit the environment: cheap verifiers keep the suite fast.
const bool kCheapVerifiers = setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1) == 0;

using TFileBytes = std::vector<std::uint8_t>;
using TArgs = std::vector<std::string>;

// A file that cannot be opened gives an empty vector, not an error, so a caller that indexes the
// result must know that the file is there.
TFileBytes ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return TFileBytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file, so a shorter image leaves no old tail. The stream is closed on return,
// before a test starts the program on the file.
void WriteBytes(const std::filesystem::path& path, const TFileBytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Lines joined with CR LF after each.
std::string Lines(std::initializer_list<std::string> lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

bool AllDigits(std::string_view s)
{
    // all_of is true for an empty range, so the empty text has to be refused separately; otherwise
    // "user [0]" would pass as a numbered user.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Length of the banner at the start of out, or 0 when out does not start with it. The build
/// stamp ("hh:mm, 16th Dec 2026") is checked by its form: the program may be linked apart from
/// this test.
std::size_t BannerLength(const std::string& out)
{
    // The two hex escapes are the UTF-8 bytes of a Greek beta. The blank after them matters: a hex
    // digit there would be read as part of the escape.
    const std::string head =
        "\r\nvuskacct - Account manager for the vuskd FTP server - Version 0.57\xCE\xB2 of ";
    // Begins with the CR LF that ends the stamp's line, which is why it is compared from stampEnd
    // and not from behind it.
    const std::string tail = "\r\n\r\nWorks on vuskd.usr, vuskd.grp, vuskd.mem and vuskd.sha in the current "
                             "directory.\r\n\r\n";
    if (out.compare(0, head.size(), head) != 0)
        return 0;
    // The search starts behind head because head itself begins with a CR LF.
    const std::size_t stampEnd = out.find("\r\n", head.size());
    if (stampEnd == std::string::npos || out.compare(stampEnd, tail.size(), tail) != 0)
        return 0;
    const std::string stamp = out.substr(head.size(), stampEnd - head.size());
    // The length test has to come first: it keeps the fixed positions and size() - 4 in range. In
    // "10:05, 16th Dec 2026" the checks see "10", ":", "05", ", " and the last four characters
    // "2026"; day and month are not looked at.
    const bool stampShape = stamp.size() >= 18 && AllDigits(stamp.substr(0, 2)) && stamp[2] == ':' &&
                            AllDigits(stamp.substr(3, 2)) && stamp.substr(5, 2) == ", " &&
                            AllDigits(stamp.substr(stamp.size() - 4));
    return stampShape ? stampEnd + tail.size() : 0;
}

/// "userN [id]", as the user listing shows the users of the parallel test.
bool IsListedUser(const std::string& line)
{
    const std::size_t open = line.find(" [");
    // For "user12 [3]" open is 6, so the first number is the two characters from 4 and the second
    // the 10 - 6 - 3 = 1 character from 8. The test for "]" must precede the last substr: it
    // ensures that the line has at least open + 3 characters, so the subtraction cannot wrap.
    return line.rfind("user", 0) == 0 && open != std::string::npos && AllDigits(line.substr(4, open - 4)) &&
           line.back() == ']' && AllDigits(line.substr(open + 2, line.size() - open - 3));
}

/// The usage text as a user sees it, written out here rather than taken from the program.
std::string UsageText()
{
    return "Usage:\r\n"
           "  vuskacct [parameters]\r\n"
           "    -l[u|g|s]                           List users/groups or shares (u, g or s)\r\n"
           "    -lu [username]                      List specific user with statistics\r\n"
           "    -au [username] [password] {-g}|{-s} Add a new user\r\n"
           "    -ag [groupname]                     Add a new group\r\n"
           "    -as [localpath] [ftppath] [access]  Add a share\r\n"
           "          [userid] [groupid]\r\n"
           "    -am [groupname] [username]          Add a user to a group\r\n"
           "    -du [userid]                        Delete a user\r\n"
           "    -dg [groupid]                       Delete a group\r\n"
           "    -ds [shareid]                       Delete a share\r\n"
           "    -dm [groupid] [userid]              Remove a user from a group\r\n"
           "    -cupc [username] [oldpassword]      Change user password if old match\r\n"
           "            [newpassword]\r\n";
}

// Reads four bytes, lowest first, as a signed number. The top byte is widened to unsigned before
// the shift because a value of 0x80 or more moved up by 24 bits does not fit an int. FF FF FF FF
// gives -1.
std::int32_t Le32(const TFileBytes& b, std::size_t offset)
{
    return static_cast<std::int32_t>(b[offset] | (b[offset + 1] << 8) | (b[offset + 2] << 16) |
                                     (static_cast<std::uint32_t>(b[offset + 3]) << 24));
}

void PutLe32(TFileBytes& b, std::size_t offset, std::int32_t v)
{
    // Shifting the unsigned form keeps negative values well defined: -2 is stored as FE FF FF FF.
    for (std::size_t i = 0; i < 4; ++i)
        b[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

// Record id starts at byte id * 1024, so record 1 covers 1024 to 2047. There is no range check;
// the file must hold at least (id + 1) * 1024 bytes.
UserRecord UserAt(const TFileBytes& file, std::size_t id)
{
    TUserBytes b{};
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(id * 1024), 1024, b.begin());
    return DecodeUser(b);
}

// Looks at the raw bytes without regard to fields or records, so a password left as text is found
// wherever it is in the file.
bool Contains(const TFileBytes& bytes, const std::string& text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

bool Contains(const std::string& s, const std::string& text)
{
    return s.find(text) != std::string::npos;
}

// googletest builds a new fixture object for each test, so every test has its own directory and
// its ids start again from 0. Tests run the program through Acct and then look at the files it
// left in dir_.
class AcctTest : public testing::Test
{
protected:
    // The environment variable is set while globals are initialised, before any child can start.
    // If that failed, the fatal check here keeps the test body from running with the slow default.
    void SetUp() override { ASSERT_TRUE(kCheapVerifiers); }

    /// Runs vuskacct; checks the banner and returns what followed it.
    std::string Acct(const TArgs& args, int expectedExit = 0)
    {
        const harness::RunResult r = harness::RunAcct(dir_.Path(), args);
        EXPECT_EQ(r.ExitCode, expectedExit) << "args: " << testing::PrintToString(args) << "\n" << r.Out;
        // The checks are EXPECT and not ASSERT because the function returns a value. Without a
        // banner the length is 0 and the whole output is returned, so a comparison with the
        // expected text fails as well.
        const std::size_t banner = BannerLength(r.Out);
        EXPECT_NE(banner, 0u) << "no banner: " << r.Out;
        return r.Out.substr(banner);
    }

    /// Runs the commands one after another, each expected to succeed.
    void Setup(const std::vector<TArgs>& commands)
    {
        // A failed command is recorded but does not stop the ones after it.
        for (const auto& c : commands)
            Acct(c);
    }

    std::filesystem::path File(const char* name) const { return dir_ / name; }
    TFileBytes Bytes(const char* name) const { return ReadBytes(File(name)); }

    harness::TempDir dir_;
};

// ---- command line and usage ------------------------------------------------------------------

class UsageTest : public AcctTest, public testing::WithParamInterface<TArgs>
{
};

TEST_P(UsageTest, PrintsTheUsageTextAndTouchesNoFile)
{
    EXPECT_EQ(Acct(GetParam()), UsageText());
    // Even a rejected command line must not create empty account files.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

// Each row misses the commands in its own way: no words at all, an unknown second letter, an
// upper-case second letter, extra or missing characters, or words without an option. The first
// letter may be upper case, as "-Lu" in the EmptyDirTest table shows.
INSTANTIATE_TEST_SUITE_P(Args, UsageTest,
                         testing::Values(TArgs{}, TArgs{"-lx"}, TArgs{"-LU"}, TArgs{"-lu5"}, TArgs{"-a"},
                                         TArgs{"-AU"}, TArgs{"-dx", "0"}, TArgs{"-cup", "a", "b", "c"},
                                         TArgs{"bob", "pw"}));

TEST_F(AcctTest, UsageDescriptionsStartInColumn41)
{
    for (std::string_view line : kUsageLines)
    {
        // Only option lines have a dash at index 4; continuation lines are blank there. The size
        // test comes first and keeps index 40, which is column 41, in range.
        if (line.size() > 40 && line[4] == '-')
        {
            EXPECT_TRUE(line[39] == ' ' && line[40] != ' ') << line;
        }
    }
}

TEST_F(AcctTest, TenthMainParameterEndsWith99)
{
    // The option itself is not counted: "-lu" with p1 to p9 ends with 0, and only p10 makes it one
    // word too many.
    TArgs nine{"-lu"};
    for (int i = 1; i <= 9; ++i)
    {
        std::string word = "p";
        word += std::to_string(i);
        nine.push_back(word);
    }
    Acct(nine, 0);
    TArgs ten = nine;
    ten.push_back("p10");
    // The message comes after a blank line of its own, in addition to the one that ends the
    // banner.
    EXPECT_EQ(Acct(ten, 99), Lines({"", "ERROR: Too many main parameters"}));
}

// ---- runs on an empty directory --------------------------------------------------------------

struct TEmptyCase
{
    TArgs Args;
    // Everything printed after the banner; an empty text means that the command must stay silent.
    std::string Out;
};

// googletest finds this overload by the argument's type and uses it to show the parameter in
// messages instead of dumping its bytes.
void PrintTo(const TEmptyCase& c, std::ostream* out)
{
    for (const auto& a : c.Args)
        *out << a << " ";
}

class EmptyDirTest : public AcctTest, public testing::WithParamInterface<TEmptyCase>
{
};

TEST_P(EmptyDirTest, PrintsItsMessageAndCreatesNothing)
{
    EXPECT_EQ(Acct(GetParam().Args), GetParam().Out);
    // Looking up, listing and deleting in a missing file must not create that file.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

// With neither group nor user present, "-am" names the group, so that look-up comes first. Deletes
// with nothing to delete and "-lu" with an unknown name print nothing, while the plain listings
// still print their headings.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyDirTest,
    testing::Values(
        TEmptyCase{{"-au"}, Lines({"Username not specified, aborted"})},
        TEmptyCase{{"-ag"}, Lines({"Groupname not specified, aborted"})},
        TEmptyCase{{"-as", "C:/x", "x", "r--------------", "0"},
                   Lines({"Not enough parameters specified, aborted"})},
        TEmptyCase{{"-am", "staff", "bob"}, Lines({"Group not found, aborted"})},
        TEmptyCase{{"-cupc", "bob", "a", "b"}, Lines({"User not found, aborted"})},
        TEmptyCase{{"-lu", "nobody"}, ""},
        TEmptyCase{{"-lu"}, Lines({"User listing:", "", "username [id]", "  in groups", "-------------"})},
        TEmptyCase{{"-Lu"}, Lines({"User listing:", "", "username [id]", "  in groups", "-------------"})},
        TEmptyCase{{"-lg"}, Lines({"Group listing:", "", "groupname [id]", "--------------"})},
        TEmptyCase{{"-ls"}, Lines({"Share listing:"})}, TEmptyCase{{"-du", "0"}, ""},
        TEmptyCase{{"-dg", "0"}, ""}, TEmptyCase{{"-ds", "0"}, ""}, TEmptyCase{{"-dm", "0", "0"}, ""}));

// ---- add, update, free id, new id ---------------------------------------------------------------

struct TKindCase
{
    const char* Name;
    // Builds the command line that adds a record with the given key, which lets one test body
    // serve users, groups and shares.
    std::function<TArgs(const std::string&)> Add;
    const char* DeleteOption;
    const char* File;
    std::size_t RecordSize;
    std::size_t KeyOffset; // length-prefixed key
    // The id is appended to FreeId and NewId. After a reused id comes FreeIdSuffix, as in "User
    // written with free userid: 0 (check for old access)"; for shares the suffix is empty. Updated
    // carries no id.
    std::string Updated, FreeId, FreeIdSuffix, NewId;
};

void PrintTo(const TKindCase& c, std::ostream* os)
{
    *os << c.Name;
}

class AddPatternTest : public AcctTest, public testing::WithParamInterface<TKindCase>
{
protected:
    std::string KeyAt(std::size_t id)
    {
        // For user 1 the length byte is at 1 * 1024 + 267 = 1291 and the key starts at 1292. The
        // key is read from the file and not from a listing, so deleted records can be checked too.
        // The record must exist.
        const TFileBytes b = Bytes(GetParam().File);
        const std::size_t at = id * GetParam().RecordSize + GetParam().KeyOffset;
        return std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           b.begin() + static_cast<std::ptrdiff_t>(at + 1 + b[at]));
    }
    bool DeletedAt(std::size_t id)
    {
        // The mark is bit 0 of the record's last byte: byte 255 for group 0, byte 2047 for user 1.
        return Bytes(GetParam().File)[(id + 1) * GetParam().RecordSize - 1] & 1;
    }
};

TEST_P(AddPatternTest, UpdatesReusesFreeIdsAndAppends)
{
    const TKindCase& k = GetParam();
    // The first add has to create the file, and ids count from 0.
    EXPECT_EQ(Acct(k.Add("alpha")), Lines({k.NewId + "0"}));
    EXPECT_EQ(Acct(k.Add("beta")), Lines({k.NewId + "1"}));
    // A known key is rewritten in its place, so "delta" below still gets id 2 and not 3.
    EXPECT_EQ(Acct(k.Add("alpha")), Lines({k.Updated}));

    const TFileBytes beforeDelete = Bytes(k.File);
    EXPECT_EQ(Acct({k.DeleteOption, "0"}), "");
    TFileBytes expected = beforeDelete;
    // Comparing the whole image also catches a delete that clears the name or touches record 1.
    expected[k.RecordSize - 1] |= 1; // only the deleted mark changes
    EXPECT_EQ(Bytes(k.File), expected);

    // Record 0 is deleted and "gamma" is a new key, so it takes over that place and clears the
    // mark.
    EXPECT_EQ(Acct(k.Add("gamma")), Lines({k.FreeId + "0" + k.FreeIdSuffix}));
    EXPECT_EQ(KeyAt(0), "gamma");
    EXPECT_FALSE(DeletedAt(0));
    // Ids 0 and 1 are both live again, so the file has to grow.
    EXPECT_EQ(Acct(k.Add("delta")), Lines({k.NewId + "2"}));

    // A deleted record with the same key is updated and live again.
    Acct({k.DeleteOption, "1"});
    EXPECT_TRUE(DeletedAt(1));
    // Record 1 is both a match for the key and a free place. The match has to win, which the
    // message shows: "updated" and not "free id".
    EXPECT_EQ(Acct(k.Add("beta")), Lines({k.Updated}));
    EXPECT_FALSE(DeletedAt(1));

    // An id beyond the file, or a text where the id should be (it counts as 0).
    const TFileBytes beforeMissing = Bytes(k.File);
    EXPECT_EQ(Acct({k.DeleteOption, "99"}), "");
    EXPECT_EQ(Bytes(k.File), beforeMissing);
    EXPECT_EQ(Acct({k.DeleteOption, "abc"}), "");
    EXPECT_TRUE(DeletedAt(0));
    // Two deletes later there are still three records; deleting marks a record and never shortens
    // the file, so the other ids stay valid.
    EXPECT_EQ(Bytes(k.File).size(), 3 * k.RecordSize);
}

// Users have their key at 267 of 1024 bytes, groups at 0 of 256, and shares use the local path at
// 11 of 1024. The last function supplies the test name suffix, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AddPatternTest,
    testing::Values(
        TKindCase{"User",
                  [](const std::string& n) {
                      return TArgs{"-au", n, "pw"};
                  },
                  "-du", "vuskd.usr", 1024, 267, "User updated", "User written with free userid: ",
                  " (check for old access)", "User written in with new userid: "},
        TKindCase{"Group",
                  [](const std::string& n) {
                      return TArgs{"-ag", n};
                  },
                  "-dg", "vuskd.grp", 256, 0, "Group updated", "Group written with free groupid: ",
                  " (check for old access)", "Group written in with new groupid: "},
        TKindCase{"Share",
                  [](const std::string& n) { return TArgs{"-as", n, "ftp", "r--------------", "0", "0"}; },
                  "-ds", "vuskd.sha", 1024, 11, "Share updated", "Share written with free shareid: ", "",
                  "Share written in with new shareid: "}),
    [](const testing::TestParamInfo<TKindCase>& i) { return std::string(i.param.Name); });

// Adds that all start while another program reads the file: each must scan and write on its
// own, so no free id is taken twice and no key is stored twice.
TEST_P(AddPatternTest, AddsStartedTogetherKeepEveryKeyOnce)
{
    const TKindCase& k = GetParam();
    for (const char* key : {"old0", "old1", "old2", "old3"})
        Acct(k.Add(key));
    // Leaves ids 1 and 3 free and 0 and 2 live, so the writers compete for two places as well as
    // for the end of the file.
    Acct({k.DeleteOption, "1"});
    Acct({k.DeleteOption, "3"});

    // This process reads the file meanwhile; the managers are processes of their own.
    TRecordFile reader;
    // Opened before the first writer starts and held until Close below, so the writers reach the
    // file while it is in use.
    reader.Init(ShortString(File(k.File).string()), kOpenReadDenyWrite, 1, 0);
    ASSERT_TRUE(reader.OpenExisting());

    // Twelve processes for nine different keys: new0 to new7 once each and "same" four times.
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i)
        keys.push_back("new" + std::to_string(i));
    keys.insert(keys.end(), 4, "same");
    std::vector<std::unique_ptr<harness::Child>> writers;
    for (const std::string& key : keys)
    {
        // Child takes a complete argument list, so the program's path goes in front of the option.
        TArgs argv = k.Add(key);
        argv.insert(argv.begin(), VUSKACCT_PATH);
        writers.push_back(std::make_unique<harness::Child>(argv, dir_.Path()));
    }
    // Each has printed its banner and is at its operation; give them a moment to get to the file.
    for (auto& w : writers)
        ASSERT_TRUE(w->WaitForOutput("in the current directory.", std::chrono::seconds(60)));
    // The pause only makes it likelier that the writers meet at the file; the checks below hold
    // for any order in which they get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.Close();

    int updated = 0;
    std::set<std::string> ids;
    for (auto& w : writers)
    {
        ASSERT_EQ(w->Wait(std::chrono::seconds(60)), 0);
        const std::string out = w->Output().substr(BannerLength(w->Output()));
        // An update names no id and may occur several times. Any other message contains the id
        // given out, so a second identical one means that two writers got the same place.
        if (out == Lines({k.Updated}))
            ++updated;
        else
            EXPECT_TRUE(ids.insert(out).second) << out;
    }
    // One of the four "same" writers stores the key, and the other three must find it.
    EXPECT_EQ(updated, 3); // every "same" after the first
    EXPECT_EQ(ids.count(Lines({k.FreeId + "1" + k.FreeIdSuffix})), 1u);
    EXPECT_EQ(ids.count(Lines({k.FreeId + "3" + k.FreeIdSuffix})), 1u);

    const std::size_t records = Bytes(k.File).size() / k.RecordSize;
    // Four old records and nine new keys, less the two keys that went into free places, make 11
    // records.
    EXPECT_EQ(records, 4u + 9u - 2u);
    std::multiset<std::string> stored;
    for (std::size_t id = 0; id < records; ++id)
    {
        EXPECT_FALSE(DeletedAt(id)) << id;
        // A multiset keeps duplicates, so a key stored twice gives a count of 2 below; a plain set
        // would hide it.
        stored.insert(KeyAt(id));
    }
    // old1 and old3 are left out because their places were given to new keys.
    for (const char* key : {"old0", "old2", "same"})
        EXPECT_EQ(stored.count(key), 1u) << key;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(stored.count("new" + std::to_string(i)), 1u) << i;
}

/// A record as another program may have left it: junk in the unused capacity of its texts,
/// length bytes beyond their capacity and reserved bytes set. Only the deleted mark is clear.
TFileBytes JunkRecord(std::size_t size)
{
    TFileBytes record(size);
    // Gives a fixed but irregular pattern: A5, A2, AB and so on. At 267, the length byte of a user
    // name, it gives E8, which is 232 and far beyond the capacity of 32.
    for (std::size_t i = 0; i < size; ++i)
        record[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    record[size - 1] = 0;
    return record;
}

TEST_P(AddPatternTest, DeleteChangesOnlyTheDeletedMark)
{
    const TKindCase& k = GetParam();
    // A delete that decoded and re-encoded the record could correct the bad lengths or clear the
    // junk behind the texts. Comparing the full image shows any such change, and the first record
    // must stay whole too.
    TFileBytes file = JunkRecord(k.RecordSize);
    const TFileBytes second = JunkRecord(k.RecordSize);
    file.insert(file.end(), second.begin(), second.end());
    WriteBytes(File(k.File), file);

    EXPECT_EQ(Acct({k.DeleteOption, "1"}), "");
    TFileBytes expected = file;
    // A plain assignment is enough because JunkRecord leaves this byte 0. For groups it is byte
    // 511, for users and shares 2047.
    expected[2 * k.RecordSize - 1] = kRecordDeleted;
    EXPECT_EQ(Bytes(k.File), expected);
}

TEST_F(AcctTest, ChangePasswordKeepsEveryOtherByteOfTheRecord)
{
    Acct({"-au", "bob", "old"});
    TFileBytes users = JunkRecord(1024);
    // The program makes the verifier itself. Its 33 bytes, 300 to 332, are moved into the junk
    // record so that "old" is still accepted there.
    const TFileBytes made = Bytes("vuskd.usr");
    std::copy(made.begin() + 300, made.begin() + 333, users.begin() + 300); // the verifier of "old"
    users[267] = 3; // UserName "bob", junk behind it in the field's capacity
    std::copy_n("bob", 3, users.begin() + 268);
    WriteBytes(File("vuskd.usr"), users);

    EXPECT_EQ(Acct({"-cupc", "bob", "old", "new"}), Lines({"New user password assigned"}));
    const TFileBytes after = Bytes("vuskd.usr");
    ASSERT_EQ(after.size(), 1024u);
    // Skips just the password field. The junk behind "bob" from byte 271 on and the reserved bytes
    // must come through unchanged.
    for (std::size_t i = 0; i < 1024; ++i)
    {
        if (i < 300 || i > 332)
        {
            ASSERT_EQ(after[i], users[i]) << i;
        }
    }
    EXPECT_TRUE(FieldMatches(UserAt(after, 0).Password, "new"));
}

TEST_F(AcctTest, UpdatingAUserStartsItsStatisticsAgain)
{
    Acct({"-au", "bob", "first-pass"});
    // The counters and the full name are written straight into the file, to give the record values
    // that an update could wrongly carry over.
    TFileBytes users = Bytes("vuskd.usr");
    PutLe32(users, 18, 100); // DownloadKB
    PutLe32(users, 22, 3);   // DownloadCount
    PutLe32(users, 26, 50);  // UploadKB
    PutLe32(users, 30, 2);   // UploadCount
    users[39] = 3;           // FullName "Bob"
    users[40] = 'B';
    users[41] = 'o';
    users[42] = 'b';
    WriteBytes(File("vuskd.usr"), users);

    EXPECT_EQ(Acct({"-au", "bob", "second-pass"}), Lines({"User updated"}));
    const TFileBytes after = Bytes("vuskd.usr");
    // Still one record: the update reused id 0 and did not append a second "bob".
    ASSERT_EQ(after.size(), 1024u);
    for (std::size_t offset : {18u, 22u, 26u, 30u})
        EXPECT_EQ(Le32(after, offset), 0) << offset;
    // A zero length byte means an empty FullName; the update builds the record anew and does not
    // merge it with the old one.
    EXPECT_EQ(after[39], 0);
    const UserRecord bob = UserAt(after, 0);
    EXPECT_TRUE(FieldMatches(bob.Password, "second-pass"));
    EXPECT_FALSE(FieldMatches(bob.Password, "first-pass"));
}

TEST_F(AcctTest, GuestAndAdministratorOptions)
{
    Acct({"-au", "guest", "x", "-g"});
    // The extra option may also stand before "-au". The two options set different bytes: "-g" the
    // user type at 266 and "-s" the flag at 333, here in record 1, which starts at 1024.
    Acct({"-s", "-au", "root", "y"});
    const TFileBytes users = Bytes("vuskd.usr");
    EXPECT_EQ(users[266], 1); // UserType of guest
    EXPECT_EQ(users[333], 0);
    EXPECT_EQ(users[1024 + 266], 0);
    EXPECT_EQ(users[1024 + 333], 1); // administrator bit of root
    EXPECT_TRUE(Contains(Acct({"-lu", "guest"}), "Usertype : Anonymous\r\n"));
}

TEST_F(AcctTest, UserNameIsCutTo32Characters)
{
    const std::string longName(40, 'u');
    Acct({"-au", longName, "pw"});
    const UserRecord u = UserAt(Bytes("vuskd.usr"), 0);
    EXPECT_EQ(u.UserName.str(), longName.substr(0, 32));
    // The 40-character name has to be cut before it is looked up. Compared uncut it would never
    // equal the stored 32 characters, and each run would add another record.
    EXPECT_EQ(Acct({"-au", longName, "pw"}), Lines({"User updated"}));
}

// ---- shares and access texts --------------------------------------------------------------------

struct TAccessCase
{
    const char* Text;
    std::uint8_t Owner, Group, Everyone;
};

void PrintTo(const TAccessCase& c, std::ostream* out)
{
    *out << "\"" << c.Text << "\"";
}

class AccessTextTest : public AcctTest, public testing::WithParamInterface<TAccessCase>
{
};

TEST_P(AccessTextTest, StoresTheThreeAccessBytes)
{
    const TAccessCase& c = GetParam();
    Acct({"-as", "C:/FTP", "pub", c.Text, "3", "4"});
    const TFileBytes share = Bytes("vuskd.sha");
    ASSERT_EQ(share.size(), 1024u);
    // The user id is at 0 and the group id at 5, each followed by its access byte; the byte for
    // everyone is at 10.
    EXPECT_EQ(Le32(share, 0), 3);
    EXPECT_EQ(share[4], c.Owner);
    EXPECT_EQ(Le32(share, 5), 4);
    EXPECT_EQ(share[9], c.Group);
    EXPECT_EQ(share[10], c.Everyone);
}

// The text is three groups of five places, r w x v n, worth 1, 2, 4, 8 and 16. "rw-v-" is 1 + 2 +
// 8 = 0x0B. A letter counts only in its own place and in lower case: "wr---" gives 0 and "xxxxx"
// gives 4. Places missing at the end of a short text grant nothing.
INSTANTIATE_TEST_SUITE_P(Texts, AccessTextTest,
                         testing::Values(TAccessCase{"rw-v-r---------", 0x0B, 0x01, 0x00},
                                         TAccessCase{"rw-v-rw", 0x0B, 0x03, 0x00},
                                         TAccessCase{"rwxvnrwxvnrwxvn", 0x1F, 0x1F, 0x1F},
                                         TAccessCase{"RWXVN-----n----", 0x00, 0x00, 0x00},
                                         TAccessCase{"wr---xxxxx----n", 0x00, 0x04, 0x10},
                                         TAccessCase{"r", 0x01, 0x00, 0x00}));

TEST_F(AcctTest, ShareListingShowsAccessAndNames)
{
    Setup({{"-au", "alice", "a"}, {"-au", "bob", "b"}, {"-ag", "staff"}});
    Acct({"-as", "C:/FTP", "pub", "rw-v-r---------", "1", "0"});
    Acct({"-as", "C:/OLD", "old", "r--------------", "0", "0"});
    // A word that begins with "-" is no main parameter: any other character grants nothing too.
    Acct({"-as", "C:/TMP", "tmp", ".-x-------r-w--", "abc", "9"});
    // Share 1 drops out of the listing, but "C:/TMP" keeps its id 2.
    Acct({"-ds", "1"});
    Acct({"-du", "0"}); // a deleted owner still shows its name
    // The access text is rebuilt from the stored bits, so the "." and the misplaced "w" come back
    // as dashes. The owner "abc" counts as id 0, which is alice. Group 9 does not exist, so its
    // name is empty and the line ends with the blank before it.
    EXPECT_EQ(Acct({"-ls"}),
              Lines({"Share listing:", "", "shareid..: 0", "localpath: C:/FTP", "ftppath..: pub",
                     "access...: rw-v-r--------- bob staff", "", "shareid..: 2", "localpath: C:/TMP",
                     "ftppath..: tmp", "access...: --x-------r---- alice "}));
}

// ---- memberships -------------------------------------------------------------------------------

TEST_F(AcctTest, MembershipAddListAndRemove)
{
    Setup({{"-au", "bob", "b"}, {"-au", "carol", "c"}, {"-ag", "staff"}, {"-ag", "ops"}});
    EXPECT_EQ(Acct({"-am", "staff", "bob"}), Lines({"User bob added to group staff"}));
    EXPECT_EQ(Acct({"-am", "ops", "bob"}), Lines({"User bob added to group ops"}));
    EXPECT_EQ(Acct({"-am", "ops", "carol"}), Lines({"User carol added to group ops"}));
    EXPECT_EQ(Acct({"-am", "ops", "dave"}), Lines({"User not found, aborted"}));
    // Names are matched with their letter case: "Ops" is not "ops".
    EXPECT_EQ(Acct({"-am", "Ops", "bob"}), Lines({"Group not found, aborted"}));

    EXPECT_EQ(Acct({"-lu"}),
              Lines({"User listing:", "", "username [id]", "  in groups", "-------------", "bob [0]",
                     "  -> staff [0]", "  -> ops [1]", "carol [1]", "  -> ops [1]"}));
    // A blank follows each group name, the last one included, so the line ends with a blank.
    EXPECT_EQ(Acct({"-lu", "bob"}), Lines({"User record:", "", "UserID   : 0", "Username : bob",
                                           "Uploads  : 0/0KB", "Downloads: 0/0KB", "Ratio    : Disabled",
                                           "Fullname : ", "Comment  : ", "Homedir  : ", "Usertype : Normal",
                                           "Groups   : staff ops "}));

    // The group id comes first: this takes user 0, bob, out of group 1, ops. Read the other way
    // round it would mean carol in staff, and bob would stay in ops.
    EXPECT_EQ(Acct({"-dm", "1", "0"}), "");
    EXPECT_TRUE(Contains(Acct({"-lu", "bob"}), "Groups   : staff \r\n"));
    EXPECT_TRUE(Contains(Acct({"-lu", "carol"}), "Groups   : ops \r\n"));
}

TEST_F(AcctTest, RemovingAMembershipDropsEveryCopyAndNothingElse)
{
    // Only the groups need to exist. No user is ever added here, and the removal for user 7 has to
    // work all the same.
    Setup({{"-ag", "g0"}, {"-ag", "g1"}, {"-ag", "g2"}, {"-ag", "g3"}});
    // (user, group) records with distinct reserved bytes, written as a file would hold them.
    const std::vector<std::pair<std::int32_t, std::int32_t>> pairs{{7, 3}, {7, 4}, {8, 3}, {7, 3}, {3, 7}};
    TFileBytes members;
    for (std::size_t i = 0; i < pairs.size(); ++i)
    {
        // Each record is filled with its own value, A0, A1 and so on, and then the ids overwrite
        // its first eight bytes. The other eight show which record survived, even between equal
        // pairs.
        TFileBytes rec(16, static_cast<std::uint8_t>(0xA0 + i));
        PutLe32(rec, 0, pairs[i].first);
        PutLe32(rec, 4, pairs[i].second);
        members.insert(members.end(), rec.begin(), rec.end());
    }
    WriteBytes(File("vuskd.mem"), members);

    EXPECT_EQ(Acct({"-dm", "9", "7"}), ""); // no group 9: nothing changes
    EXPECT_EQ(Bytes("vuskd.mem"), members);

    EXPECT_EQ(Acct({"-dm", "3", "7"}), "");
    TFileBytes expected;
    // Records 0 and 3 both hold user 7 in group 3 and must go. The rest keep their order and
    // bytes, and the file shrinks from 80 to 48 bytes. Record 4, with the same numbers swapped,
    // shows that the two ids are not mixed up.
    for (std::size_t r : {1u, 2u, 4u})
        std::copy_n(members.begin() + static_cast<std::ptrdiff_t>(r * 16), 16, std::back_inserter(expected));
    EXPECT_EQ(Bytes("vuskd.mem"), expected);
}

TEST_F(AcctTest, GroupListingSkipsDeletedGroupsAndGoesOn)
{
    Setup({{"-ag", "g0"}, {"-ag", "g1"}, {"-ag", "g2"}, {"-dg", "1"}});
    // The deleted group 1 must not end the scan, and g2 is shown with its own id and not
    // renumbered.
    EXPECT_EQ(Acct({"-lg"}),
              Lines({"Group listing:", "", "groupname [id]", "--------------", "g0 [0]", "g2 [2]"}));
}

// ---- single user record ------------------------------------------------------------------------

struct TRecordCase
{
    const char* Name;
    std::uint8_t RatioKind;
    std::int32_t RatioValue;
    std::uint8_t UserType;
    std::string RatioLine; // empty: no ratio line
    std::string TypeLine;
};

void PrintTo(const TRecordCase& c, std::ostream* os)
{
    *os << c.Name;
}

class UserRecordTest : public AcctTest, public testing::WithParamInterface<TRecordCase>
{
};

TEST_P(UserRecordTest, ShowsStatisticsRatioAndType)
{
    const TRecordCase& c = GetParam();
    // "ann" is added second so that her record is number 1; a look-up that simply took the first
    // record would show zed.
    Setup({{"-au", "zed", "z"}, {"-au", "ann", "a"}, {"-ag", "staff"}, {"-am", "staff", "ann"}});
    TFileBytes users = Bytes("vuskd.usr");
    const std::size_t at = 1024;
    PutLe32(users, at + 18, 2048);
    PutLe32(users, at + 22, 5);
    PutLe32(users, at + 26, 7);
    PutLe32(users, at + 30, 1);
    users[at + 34] = c.RatioKind;
    PutLe32(users, at + 35, c.RatioValue);
    // Writes a length byte and the characters at an offset within ann's record. The caller must
    // keep the text within the field's capacity.
    const auto putText = [&](std::size_t offset, const std::string& s) {
        users[at + offset] = static_cast<std::uint8_t>(s.size());
        std::copy(s.begin(), s.end(), users.begin() + static_cast<std::ptrdiff_t>(at + offset + 1));
    };
    putText(39, "Ann Example");
    putText(72, "tester");
    putText(137, "C:/home/ann");
    users[at + 266] = c.UserType;
    WriteBytes(File("vuskd.usr"), users);

    // Each pair is the file count and then the KB: UploadCount 1 and UploadKB 7 give "1/7KB".
    std::string expected = Lines(
        {"User record:", "", "UserID   : 1", "Username : ann", "Uploads  : 1/7KB", "Downloads: 5/2048KB"});
    // With an unknown ratio kind the program leaves the line out altogether; it does not print an
    // empty one.
    if (!c.RatioLine.empty())
        expected += Lines({c.RatioLine});
    expected += Lines({"Fullname : Ann Example", "Comment  : tester", "Homedir  : C:/home/ann", c.TypeLine,
                       "Groups   : staff "});
    EXPECT_EQ(Acct({"-lu", "ann"}), expected);
}

// A ratio value of 0 shows as disabled even though kind 1 is a byte count. Otherwise kind 0 with 5
// gives "File Count/1:5" and kind 1 with 12 gives "Byte Count/1:12". A user type other than 0 or 1
// is shown as unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserRecordTest,
    testing::Values(TRecordCase{"Disabled", 1, 0, 0, "Ratio    : Disabled", "Usertype : Normal"},
                    TRecordCase{"FileCount", 0, 5, 1, "Ratio    : File Count/1:5", "Usertype : Anonymous"},
                    TRecordCase{"ByteCount", 1, 12, 2, "Ratio    : Byte Count/1:12", "Usertype : Unknown"},
                    TRecordCase{"UnknownKind", 2, 3, 0, "", "Usertype : Normal"}),
    [](const testing::TestParamInfo<TRecordCase>& i) { return std::string(i.param.Name); });

TEST_F(AcctTest, DeletedUserShowsOnlyTheHeading)
{
    Setup({{"-au", "bob", "b"}, {"-du", "0"}});
    // The deleted record is still found by its name, so the heading appears; a name that was never
    // stored prints nothing at all.
    EXPECT_EQ(Acct({"-lu", "bob"}), Lines({"User record:", ""}));
    EXPECT_EQ(Acct({"-lu"}), Lines({"User listing:", "", "username [id]", "  in groups", "-------------"}));
}

// ---- words that look like options -------------------------------------------------------------

TEST_F(AcctTest, DoubleDashLetsPathsAndAccessTextsThrough)
{
    // The access text starts with a dash and would otherwise not count as a main parameter. Its
    // groups are "-----", "r----" and "r--v-", so the owner gets nothing.
    EXPECT_EQ(Acct({"-as", "--", "C:/srv/ftp", "/pub", "-----r----r--v-", "0", "0"}),
              Lines({"Share written in with new shareid: 0"}));
    Acct({"-au", "--", "-bob", "/pw"});
    Acct({"-ag", "staff"});
    EXPECT_EQ(Acct({"-ls"}), Lines({"Share listing:", "", "shareid..: 0", "localpath: C:/srv/ftp",
                                    "ftppath..: /pub", "access...: -----r----r--v- -bob staff"}));
    // Behind "--" the user name and the new password may both start with a dash, and both are
    // taken literally.
    EXPECT_EQ(Acct({"-cupc", "--", "-bob", "/pw", "-new"}), Lines({"New user password assigned"}));
    EXPECT_TRUE(FieldMatches(UserAt(Bytes("vuskd.usr"), 0).Password, "-new"));
}

// ---- output nobody reads ------------------------------------------------------------------------

/// Runs vuskacct in dir with standard output a pipe that nobody reads; the exit code (128 +
/// signal when killed), or -1 when it did not end within a minute.
int RunWithClosedOutput(const std::filesystem::path& dir, const TArgs& args)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    close(pipeFds[0]); // no reader, ever: the first write fails
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The write end becomes the child's standard output. The extra descriptor is then closed,
        // so only standard output refers to the pipe.
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[1]);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // The pointers refer into args, which lives on in the child until execv replaces the
        // process. The null pointer at the end is required by execv.
        std::vector<char*> argv{const_cast<char*>(VUSKACCT_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process; 127 and the 126 above tell the two
        // failures apart.
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0)
        return -1;
    int status = 0;
    // 6000 rounds of 10 ms make the minute. WNOHANG lets waitpid return at once while the child is
    // still running.
    for (int waited = 0; waited < 6000; ++waited)
    {
        // A child killed by a broken pipe gives 128 + 13 = 141, which no test can mistake for a
        // normal exit code of 0 or 99.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // Waits for the killed child so that it does not remain as a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

TEST_F(AcctTest, ClosedOutputDoesNotStopTheOperation)
{
    EXPECT_EQ(RunWithClosedOutput(dir_.Path(), {"-au", "bob", "pw"}), 0);
    EXPECT_EQ(RunWithClosedOutput(dir_.Path(), {"-ag", "staff"}), 0);
    EXPECT_EQ(RunWithClosedOutput(dir_.Path(), {"-am", "staff", "bob"}), 0);
    EXPECT_EQ(RunWithClosedOutput(dir_.Path(), {"-lu"}), 0);
    // Ten words without an option exceed the limit of nine, and the exit code must be 99 even
    // though the error text cannot be written.
    EXPECT_EQ(RunWithClosedOutput(dir_.Path(), {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), 99);
    // Exit codes alone would not show that the work was done; the listing confirms that user,
    // group and membership were all stored.
    EXPECT_EQ(Acct({"-lu"}), Lines({"User listing:", "", "username [id]", "  in groups", "-------------",
                                    "bob [0]", "  -> staff [0]"}));
}

// ---- passwords ---------------------------------------------------------------------------------

TEST_F(AcctTest, ChangePasswordNeedsTheOldOne)
{
    const std::string oldPass = "Sesame-Open-4711";
    const std::string newPass = "Another-Secret-0815";
    Acct({"-au", "bob", oldPass});
    // The password must not appear as text anywhere in the file, not just outside its field.
    EXPECT_FALSE(Contains(Bytes("vuskd.usr"), oldPass));

    const TFileBytes before = Bytes("vuskd.usr");
    // The given password differs from the stored one only in letter case, and the file must stay
    // byte for byte the same.
    EXPECT_EQ(Acct({"-cupc", "bob", "sesame-open-4711", newPass}), Lines({"Old password mismatch, aborted"}));
    EXPECT_EQ(Bytes("vuskd.usr"), before);
    EXPECT_EQ(Acct({"-cupc", "Bob", oldPass, newPass}), Lines({"User not found, aborted"}));

    EXPECT_EQ(Acct({"-cupc", "bob", oldPass, newPass}), Lines({"New user password assigned"}));
    const TFileBytes after = Bytes("vuskd.usr");
    EXPECT_FALSE(Contains(after, newPass));
    EXPECT_FALSE(Contains(after, oldPass));
    const UserRecord bob = UserAt(after, 0);
    EXPECT_TRUE(IsVerifierField(bob.Password));
    EXPECT_TRUE(FieldMatches(bob.Password, newPass));
    EXPECT_FALSE(FieldMatches(bob.Password, oldPass));
    // Everything but the password field is as it was.
    for (std::size_t i = 0; i < 1024; ++i)
    {
        // The field is 33 bytes, 300 to 332.
        if (i < 300 || i > 332)
        {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    }
}

TEST_F(AcctTest, PasswordStoredAsTextIsReplacedByAVerifier)
{
    Acct({"-au", "bob", "x"});
    TFileBytes users = Bytes("vuskd.usr");
    const std::string legacy = "legacy-text";
    // Clears the whole field first, so that no part of the verifier made above is left behind the
    // shorter text.
    std::fill(users.begin() + 300, users.begin() + 333, 0);
    users[300] = static_cast<std::uint8_t>(legacy.size());
    std::copy(legacy.begin(), legacy.end(), users.begin() + 301);
    WriteBytes(File("vuskd.usr"), users);

    // A password stored as text still counts as the old password, but the change writes a verifier
    // in its place.
    EXPECT_EQ(Acct({"-cupc", "bob", legacy, "fresh-one"}), Lines({"New user password assigned"}));
    const TFileBytes after = Bytes("vuskd.usr");
    EXPECT_FALSE(Contains(after, legacy));
    EXPECT_TRUE(FieldMatches(UserAt(after, 0).Password, "fresh-one"));
}

// ---- writes that fail --------------------------------------------------------------------------

enum TBlock {
    bkDirectory, // the file's name is taken by a directory
    bkReadOnly,  // the file is marked read-only through its DOS attribute
};

struct TWriteFailCase
{
    const char* Name;
    // Commands that run before the file is blocked, to create the records that the tested command
    // needs.
    std::vector<TArgs> Before;
    const char* Blocked;
    TBlock How;
    TArgs Args;
};

void PrintTo(const TWriteFailCase& c, std::ostream* os)
{
    *os << c.Name;
}

class WriteFailureTest : public AcctTest, public testing::WithParamInterface<TWriteFailCase>
{
};

TEST_P(WriteFailureTest, ReportsTheFileAndExitsWith1)
{
    const TWriteFailCase& c = GetParam();
    // Has to come before the blocking, as these commands write to the same files.
    Setup(c.Before);
    const std::filesystem::path blocked = File(c.Blocked);
    // A directory row needs the name to be free, since create_directory returns false when it
    // already exists. A read-only row needs the file to be there, because an attribute cannot be
    // set on a missing one and the test would then be skipped.
    if (c.How == bkDirectory)
        ASSERT_TRUE(std::filesystem::create_directory(blocked));
    else if (setxattr(blocked.c_str(), "user.DOSATTRIB", "0x1", 3, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    const TFileBytes before = c.How == bkReadOnly ? ReadBytes(blocked) : TFileBytes{};

    EXPECT_EQ(Acct(c.Args, 1), Lines({"Unable to write " + std::string(c.Blocked) + ", aborted"}));
    // A refused write must not leave a partly changed file behind. In the directory rows there is
    // no content to compare.
    if (c.How == bkReadOnly)
    {
        EXPECT_EQ(ReadBytes(blocked), before);
    }
}

// The preparations carry each command past its look-ups: for "-am" user and group exist, and for
// updates, deletes and password changes the record does. What fails is then the write and not a
// search.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureTest,
    testing::Values(
        TWriteFailCase{"AddUserDir", {}, "vuskd.usr", bkDirectory, {"-au", "bob", "pw"}},
        TWriteFailCase{"AddGroupDir", {}, "vuskd.grp", bkDirectory, {"-ag", "staff"}},
        TWriteFailCase{"AddShareDir", {}, "vuskd.sha", bkDirectory, {"-as", "C:/", "x", "r", "0", "0"}},
        TWriteFailCase{"AddMemberDir",
                       {{"-au", "bob", "b"}, {"-ag", "staff"}},
                       "vuskd.mem",
                       bkDirectory,
                       {"-am", "staff", "bob"}},
        TWriteFailCase{
            "AddUserReadOnly", {{"-au", "bob", "b"}}, "vuskd.usr", bkReadOnly, {"-au", "carol", "c"}},
        TWriteFailCase{
            "UpdateUserReadOnly", {{"-au", "bob", "b"}}, "vuskd.usr", bkReadOnly, {"-au", "bob", "c"}},
        TWriteFailCase{"ChangePasswordReadOnly",
                       {{"-au", "bob", "b"}},
                       "vuskd.usr",
                       bkReadOnly,
                       {"-cupc", "bob", "b", "c"}},
        TWriteFailCase{"DeleteUserReadOnly", {{"-au", "bob", "b"}}, "vuskd.usr", bkReadOnly, {"-du", "0"}},
        TWriteFailCase{"DeleteGroupReadOnly", {{"-ag", "staff"}}, "vuskd.grp", bkReadOnly, {"-dg", "0"}},
        TWriteFailCase{"DeleteShareReadOnly",
                       {{"-as", "C:/", "x", "r", "0", "0"}},
                       "vuskd.sha",
                       bkReadOnly,
                       {"-ds", "0"}},
        TWriteFailCase{"RemoveMemberReadOnly",
                       {{"-au", "bob", "b"}, {"-ag", "staff"}, {"-am", "staff", "bob"}},
                       "vuskd.mem",
                       bkReadOnly,
                       {"-dm", "0", "0"}}),
    [](const testing::TestParamInfo<TWriteFailCase>& i) { return std::string(i.param.Name); });

// ---- several managers at once ------------------------------------------------------------------

TEST_F(AcctTest, ParallelAddsAndListingsKeepTheFilesWhole)
{
    constexpr int kWriters = 20;
    // Gives "-ls" a record to show while the users are still being added.
    Acct({"-as", "C:/FTP", "pub", "r----r----r----", "0", "0"});

    std::atomic<bool> writersDone{false};
    // Written by both reader threads and compared only after they have been joined.
    std::atomic<int> badListings{0};
    std::vector<std::thread> readers;
    // option is captured by value because the loop variable changes while the thread runs.
    // Everything else is used by reference, so the threads must be joined before these locals go.
    for (const char* option : {"-lu", "-ls"})
        readers.emplace_back([&, option] {
            const std::set<std::string> headings{"User listing:", "",
                                                 "username [id]", "  in groups",
                                                 "-------------", "Share listing:",
                                                 "shareid..: 0",  "localpath: C:/FTP",
                                                 "ftppath..: pub"};
            // The body runs at least once, so each listing is checked even if the writers finish
            // very early.
            do
            {
                const harness::RunResult r = harness::RunAcct(dir_.Path(), {option});
                std::string body = r.Out.substr(BannerLength(r.Out));
                for (std::size_t at = 0; at < body.size();)
                {
                    const std::size_t end = body.find("\r\n", at);
                    // Text without a closing CR LF means that the output was cut off. It counts as
                    // bad, and there is no further line to find.
                    if (end == std::string::npos)
                    {
                        ++badListings;
                        break;
                    }
                    const std::string line = body.substr(at, end - at);
                    // The access line is compared only up to its rights, because the owner is user
                    // 0 and that name depends on which writer comes first, or is missing before
                    // then.
                    if (!headings.count(line) && !IsListedUser(line) &&
                        line.rfind("access...: r----r----r---- ", 0) != 0)
                        ++badListings;
                    at = end + 2;
                }
                if (r.ExitCode != 0)
                    ++badListings;
            } while (!writersDone);
        });

    std::vector<std::unique_ptr<harness::Child>> writers;
    // All 20 processes are started before the first is waited for, so their adds overlap.
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(std::make_unique<harness::Child>(
            std::vector<std::string>{VUSKACCT_PATH, "-au", "user" + std::to_string(i),
                                     "pw" + std::to_string(i)},
            dir_.Path()));
    std::set<std::string> announcedIds;
    for (auto& w : writers)
    {
        // These checks must not be ASSERT: returning here would destroy reader threads that are
        // still joinable, and that ends the whole program.
        EXPECT_EQ(w->Wait(std::chrono::seconds(120)), 0);
        const std::string out = w->Output();
        const std::size_t at = out.find("User written in with new userid: ");
        EXPECT_NE(at, std::string::npos) << out;
        // substr throws when its start is beyond the text, so an output without the message is
        // left out and shows up as a missing id below.
        if (at != std::string::npos)
            announcedIds.insert(out.substr(at));
    }
    // Set only after the last writer has ended, so the listings run during the whole time the file
    // grows.
    writersDone = true;
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(badListings, 0);
    EXPECT_EQ(announcedIds.size(), static_cast<std::size_t>(kWriters)); // every writer got its own id
    const TFileBytes users = Bytes("vuskd.usr");
    // 20 records of 1024 bytes, 20480 in all: nothing lost, added twice or cut short.
    ASSERT_EQ(users.size(), kWriters * 1024u);
    std::set<std::string> names;
    for (std::size_t id = 0; id < kWriters; ++id)
    {
        const UserRecord u = UserAt(users, id);
        const std::string name = u.UserName.str();
        // The order of the tests matters: stoi throws on text that is not a number, so prefix and
        // digits are checked before it.
        ASSERT_TRUE(name.rfind("user", 0) == 0 && AllDigits(name.substr(4)) &&
                    std::stoi(name.substr(4)) < kWriters)
            << name;
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
        EXPECT_FALSE(u.Deleted());
        EXPECT_EQ(u.UserType, 0);
        // user7 must have pw7: a record mixed from the data of two writers would fail here even if
        // its name looked right.
        EXPECT_TRUE(FieldMatches(u.Password, "pw" + name.substr(4))) << name;
        EXPECT_TRUE(
            std::all_of(u.Reserved1.begin(), u.Reserved1.end(), [](std::uint8_t b) { return b == 0; }));
    }
    // 20 records with 20 different names below user20 mean that each writer's user is there once.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters));
}

} // namespace
