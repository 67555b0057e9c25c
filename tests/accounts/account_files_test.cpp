// Tests of the account-file operations on real files in a temporary directory: missing files,
// write by id, find by name, membership compaction, share rights and refused writes.
#include "accounts/account_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "accounts/passwords.hpp"
#include "accounts/record_codec.hpp"
#include "support/cancel.hpp"
#include "tests/harness/outside_lock.hpp"
#include "tests/harness/process.hpp"

namespace
{

using TFileBytes = std::vector<std::uint8_t>;

// A file that can't be opened yields an empty vector, because the failed stream's first iterator
// already equals the end iterator.
TFileBytes ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return TFileBytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content: trunc drops the old bytes, so a shorter image leaves no old tail
// behind. The stream is flushed and closed on return, so the next call that opens the file sees
// everything written here.
void WriteBytes(const std::filesystem::path& path, const TFileBytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Marks a file read-only through the DOS attribute; false when the file system has no user xattrs.
bool MarkReadOnly(const std::filesystem::path& path)
{
    // Flags 0 lets the call create the attribute or replace an existing one. The size 3 counts the
    // characters without the terminating zero byte. The mode bits of the file are not touched.
    return setxattr(path.c_str(), "user.DOSATTRIB", "0x1", 3, 0) == 0;
}

// Points the four global file names into a temporary directory for the length of one test and puts
// the old names back afterwards. No account file is created here, so a test starts without any and
// makes what it needs through the helpers below.
class AccountFilesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The old names must be saved before the lines below overwrite them. The order users,
        // groups, shares, members is the one TearDown relies on when it restores by index.
        saved_ = {UsersFileName, GroupsFileName, SharesFileName, MembersFileName};
        UsersFileName = ShortString((dir_ / "vuskd.usr").string());
        GroupsFileName = ShortString((dir_ / "vuskd.grp").string());
        SharesFileName = ShortString((dir_ / "vuskd.sha").string());
        MembersFileName = ShortString((dir_ / "vuskd.mem").string());
    }
    void TearDown() override
    {
        UsersFileName = saved_[0];
        GroupsFileName = saved_[1];
        SharesFileName = saved_[2];
        MembersFileName = saved_[3];
    }

    std::filesystem::path File(const ShortString& name) const { return name.str(); }

    // The record carries kAppendId, so passing it to WriteUser adds a new record, and WriteUser
    // puts the id it gave into the caller's record.
    static UserRecord NewUser(const std::string& name)
    {
        UserRecord u;
        u.UserName = ShortString(name);
        u.Id = kAppendId;
        return u;
    }

    // Ids are positions in the file, so the check that user i gets id i holds only while the users
    // file is missing or empty at the start. A failed ASSERT leaves this helper, not the test that
    // called it.
    void AddUsers(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            UserRecord u = NewUser("user" + std::to_string(i));
            ASSERT_TRUE(WriteUser(u));
            ASSERT_EQ(u.Id, i);
        }
    }

    // The caller states the id it expects, which is the number of group records written before;
    // later lines of a test can then use that number directly.
    void AddGroup(const std::string& name, std::int32_t expectedId)
    {
        GroupRecord g;
        g.GroupName = ShortString(name);
        g.Id = kAppendId;
        ASSERT_TRUE(WriteGroup(g));
        ASSERT_EQ(g.Id, expectedId);
    }

    // Sets nothing but the id, which is enough for the membership calls: they are made with such
    // records even when no groups file exists.
    static GroupRecord GroupWithId(std::int32_t id)
    {
        GroupRecord g;
        g.Id = id;
        return g;
    }

    // Writes the members file as a whole, without going through AddMember, so a test decides the
    // exact order and duplicates of the records. Any earlier content is replaced.
    void WriteMembers(const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs)
    {
        TFileBytes file;
        // The tag grows by one per record and wraps as an 8-bit value, so the reserved bytes are
        // unique for up to 256 records. A longer list repeats tags and can't be told apart by them
        // alone.
        std::uint8_t tag = 0x80;
        for (auto [user, group] : pairs)
        {
            MemberRecord m;
            m.UserId = user;
            m.GroupId = group;
            m.Reserved.fill(tag++); // tells the records apart after they moved
            TMemberBytes b{};
            EncodeMember(m, b);
            file.insert(file.end(), b.begin(), b.end());
        }
        WriteBytes(File(MembersFileName), file);
    }

    harness::TempDir dir_;
    std::array<ShortString, 4> saved_;
};

TEST_F(AccountFilesTest, MissingFilesFailEveryReadAndCreateNothing)
{
    // These records stay at their defaults, as no read below succeeds. The share access calls
    // further down still get them as valid arguments.
    UserRecord user;
    GroupRecord group;
    ShareRecord share;
    EXPECT_FALSE(ReadUser(0, user));
    EXPECT_FALSE(FindUserByName("bob", user));
    EXPECT_FALSE(ReadGroup(0, group));
    EXPECT_FALSE(FindGroupByName("staff", group));
    EXPECT_FALSE(ReadShare(0, share));
    EXPECT_FALSE(IsMember(0, GroupWithId(0)));
    EXPECT_TRUE(RemoveMember(0, GroupWithId(0))); // nothing to remove
    // With no shares file there is nothing to add up, so the result is 0, meaning no rights, and
    // not an error of its own.
    EXPECT_EQ(UserShareAccess("C:/x", user), 0);
    EXPECT_EQ(GroupShareAccess("C:/x", group), 0);
    // Neither the reads nor the removal may create a file as a side effect. This has to be checked
    // before the write below, which does create one.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));

    // The same missing file is no obstacle to an append: it is created, the first record gets id
    // 0, and the file is exactly one record of 1024 bytes long.
    UserRecord bob = NewUser("bob");
    ASSERT_TRUE(WriteUser(bob));
    EXPECT_EQ(bob.Id, 0);
    EXPECT_EQ(std::filesystem::file_size(File(UsersFileName)), 1024u);
}

// One write into a file of five users. Id is what the caller asks for, ExpectedId is where the
// record ends up, and ExpectedRecords is the file's length in records afterwards. ExpectedId is
// not looked at when Ok is false.
struct TWriteCase
{
    std::int32_t Id;
    bool Ok;
    std::int32_t ExpectedId;
    std::uintmax_t ExpectedRecords;
};

void PrintTo(const TWriteCase& c, std::ostream* out)
{
    *out << "Id " << c.Id;
}

class WriteByIdTest : public AccountFilesTest, public testing::WithParamInterface<TWriteCase>
{
};

// Writes one record over or behind five known ones, then reads the whole file back. This shows
// both that the new record is in its place and that no neighbour was damaged.
TEST_P(WriteByIdTest, WritesAtIdOrAppends)
{
    const TWriteCase c = GetParam();
    AddUsers(5);
    const TFileBytes before = ReadBytes(File(UsersFileName));

    UserRecord u = NewUser("written");
    u.Id = c.Id;
    ASSERT_EQ(WriteUser(u), c.Ok);
    const TFileBytes after = ReadBytes(File(UsersFileName));
    // Comparing the size first catches a gap or a partial record, which reading record by record
    // could miss at the end of the file.
    ASSERT_EQ(after.size(), c.ExpectedRecords * 1024);
    if (!c.Ok)
    {
        EXPECT_EQ(after, before);
        return;
    }
    // WriteUser reports the real position through the record. In the case with id 6 the caller's 6
    // has become 5.
    EXPECT_EQ(u.Id, c.ExpectedId);
    // Each record must carry its own position as id and its old name, except the one at
    // ExpectedId. For id 2, records 0, 1, 3 and 4 still read user0, user1, user3 and user4.
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(c.ExpectedRecords); ++id)
    {
        UserRecord read;
        ASSERT_TRUE(ReadUser(id, read));
        EXPECT_EQ(read.Id, id);
        EXPECT_EQ(read.UserName.str(),
                  id == c.ExpectedId ? std::string("written") : "user" + std::to_string(id));
    }
}

// With ids 0 to 4 taken, kAppendId and 5 both add record 5. Id 6 would leave a hole, so it is
// stored as record 5 too. Ids 2 and 0 overwrite in place and the file stays at five records. A
// negative id is refused, which also shows that kAppendId is a value other than -1.
INSTANTIATE_TEST_SUITE_P(Ids, WriteByIdTest,
                         testing::Values(TWriteCase{kAppendId, true, 5, 6}, TWriteCase{5, true, 5, 6},
                                         TWriteCase{6, true, 5, 6}, TWriteCase{2, true, 2, 5},
                                         TWriteCase{0, true, 0, 5}, TWriteCase{-1, false, -1, 5}));

// Two users have ids 0 and 1, so 2 is the first position past the end. kAppendId has a meaning for
// writes alone; a read with it fails like any other id outside the file.
TEST_F(AccountFilesTest, ReadByIdOutsideTheFileFails)
{
    AddUsers(2);
    UserRecord u;
    EXPECT_FALSE(ReadUser(2, u));
    EXPECT_FALSE(ReadUser(-1, u));
    EXPECT_FALSE(ReadUser(kAppendId, u));
    ASSERT_TRUE(ReadUser(1, u));
    EXPECT_EQ(u.UserName, "user1");
}

TEST_F(AccountFilesTest, ShortLastRecordIsNoRecordAndAnAppendReplacesIt)
{
    AddUsers(2);
    TFileBytes bytes = ReadBytes(File(UsersFileName));
    // The file is now 2 * 1024 + 100 = 2148 bytes long: two whole records and a piece of a third.
    bytes.resize(bytes.size() + 100, 0x41);
    WriteBytes(File(UsersFileName), bytes);

    UserRecord u;
    EXPECT_FALSE(ReadUser(2, u));
    u = NewUser("third");
    ASSERT_TRUE(WriteUser(u));
    EXPECT_EQ(u.Id, 2);
    // The append went to offset 2048, over the 100 stray bytes, and not behind them. Appending at
    // the raw end of the file would give 3172 bytes and shift the new record off the 1024-byte
    // grid.
    EXPECT_EQ(std::filesystem::file_size(File(UsersFileName)), 3 * 1024u);
}

TEST_F(AccountFilesTest, FindByNameIsExactAndReturnsDeletedRecords)
{
    // Two records share a name on purpose, with another between them, so the search below has to
    // choose between ids 0 and 2.
    for (const char* name : {"bob", "Carol", "bob"})
    {
        UserRecord u = NewUser(name);
        ASSERT_TRUE(WriteUser(u));
    }
    UserRecord first;
    ASSERT_TRUE(ReadUser(0, first));
    // The record read back still has id 0, so this write replaces it in place and the file keeps
    // three records.
    first.RecordFlags |= kRecordDeleted;
    ASSERT_TRUE(WriteUser(first));

    UserRecord found;
    // The comparison respects case and takes the whole name: neither another spelling nor a
    // leading part of a name is a hit.
    EXPECT_FALSE(FindUserByName("Bob", found));
    EXPECT_FALSE(FindUserByName("carol", found));
    EXPECT_FALSE(FindUserByName("bo", found));
    ASSERT_TRUE(FindUserByName("bob", found));
    EXPECT_EQ(found.Id, 0); // first in file order, deleted or not
    // A caller that wants live accounts must test Deleted() itself. The live bob at id 2 is hidden
    // behind the deleted one at id 0.
    EXPECT_TRUE(found.Deleted());
    ASSERT_TRUE(FindUserByName("Carol", found));
    EXPECT_EQ(found.Id, 1);

    AddGroup("staff", 0);
    // The names differ in case alone, so finding id 1 below shows that the group search is exact
    // as well and doesn't stop at the first similar name.
    AddGroup("Staff", 1);
    GroupRecord group;
    ASSERT_TRUE(FindGroupByName("Staff", group));
    EXPECT_EQ(group.Id, 1);
    EXPECT_EQ(group.GroupName, "Staff");
}

TEST_F(AccountFilesTest, MembershipWithDuplicatesAndCompactingRemoval)
{
    const GroupRecord g3 = GroupWithId(3);
    ASSERT_TRUE(AddMember(1, g3));
    ASSERT_TRUE(AddMember(1, g3)); // not checked for: stored twice
    EXPECT_EQ(std::filesystem::file_size(File(MembersFileName)), 32u);
    EXPECT_TRUE(IsMember(1, g3));
    // User and group are not interchangeable: the stored pair is user 1 in group 3, and asking for
    // user 3 in group 1 must fail.
    EXPECT_FALSE(IsMember(3, GroupWithId(1)));

    // Records 1 and 3 are the pair to remove. The others each differ from it in one point: another
    // user, another group, or the two numbers swapped.
    WriteMembers({{2, 3}, {1, 3}, {1, 4}, {1, 3}, {3, 1}});
    const TFileBytes before = ReadBytes(File(MembersFileName));
    ASSERT_TRUE(RemoveMember(1, g3));
    const TFileBytes after = ReadBytes(File(MembersFileName));
    // Both duplicates go in one call: five records of 16 bytes are 80 bytes, and 48 remain.
    // Removing the first hit alone would leave user 1 in the group.
    ASSERT_EQ(after.size(), before.size() - 32);
    // The kept records, bytes and order unchanged: records 0, 2 and 4 of before.
    TFileBytes expected;
    // Copies whole records from the old image, including the tagged reserved bytes, so a record
    // that moved forward must arrive complete and in its old order.
    for (std::size_t r : {0u, 2u, 4u})
        std::copy_n(before.begin() + r * 16, 16, std::back_inserter(expected));
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(IsMember(1, g3));
    EXPECT_TRUE(IsMember(2, g3));
    EXPECT_TRUE(IsMember(1, GroupWithId(4)));

    // Removing what is not there keeps the file as it is.
    ASSERT_TRUE(RemoveMember(9, g3));
    EXPECT_EQ(ReadBytes(File(MembersFileName)), expected);
}

TEST_F(AccountFilesTest, IsMemberFindsRecordsBeyondTheFirstReadBlock)
{
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    // 700 records of 16 bytes put the last pair at offset 11200. User 5 also has an earlier record
    // with group 0, so the search must not give up at the first record with the right user.
    for (int i = 0; i < 700; ++i)
        pairs.emplace_back(i, 0);
    pairs.emplace_back(5, 9);
    WriteMembers(pairs);
    EXPECT_TRUE(IsMember(5, GroupWithId(9)));
    EXPECT_TRUE(IsMember(699, GroupWithId(0)));
    // User 700 is one more than the last user written, so the whole file is searched without a hit
    // and the search has to end at the end of the file.
    EXPECT_FALSE(IsMember(700, GroupWithId(0)));
}

// ---- share rights -----------------------------------------------------------------------

struct TShareSetup
{
    // The fields are filled by position in the case table. The default 99 for owner and group
    // matches no user and no group used there, so bits left at these defaults can't reach anyone
    // by accident.
    const char* LocalPath;
    std::int32_t Owner = 99;
    std::uint8_t OwnerAccess = 0;
    std::int32_t Group = 99;
    std::uint8_t GroupAccess = 0;
    std::uint8_t EveryoneAccess = 0;
    bool Deleted = false;
};

// One question about rights: the shares in file order, who asks, for which path, and the exact
// bits expected. The order of the shares matters, since some cases depend on which one is seen
// first.
struct TRightsCase
{
    const char* Name;
    std::vector<TShareSetup> Shares;
    std::int32_t UserId;
    const char* Path;
    std::uint8_t Expected;
};

void PrintTo(const TRightsCase& c, std::ostream* os)
{
    *os << c.Name;
}

class ShareRightsTest : public AccountFilesTest, public testing::WithParamInterface<TRightsCase>
{
};

// Groups: 0 "staff" (user 1 is a member), 1 "other" (nobody). Group 7 has no record, but the
// members file names user 1 in it, so only the missing record keeps its bits away.
TEST_P(ShareRightsTest, AddsUpMatchingShares)
{
    const TRightsCase& c = GetParam();
    AddGroup("staff", 0);
    AddGroup("other", 1);
    // These are raw pairs of user and group, and group 7 is named although no such group was
    // written. AddMember isn't needed, as WriteMembers creates the file directly.
    WriteMembers({{1, 0}, {1, 7}});
    for (const TShareSetup& share : c.Shares)
    {
        // Shares are appended one after the other, so their order in the case is their order in
        // the file.
        ShareRecord s;
        s.LocalPath = ShortString(share.LocalPath);
        s.OwnerUserId = share.Owner;
        s.OwnerAccess = share.OwnerAccess;
        s.GroupId = share.Group;
        s.GroupAccess = share.GroupAccess;
        s.EveryoneAccess = share.EveryoneAccess;
        s.RecordFlags = share.Deleted ? kRecordDeleted : 0;
        s.Id = kAppendId;
        ASSERT_TRUE(WriteShare(s));
    }
    // The id alone identifies the user here; no users file exists in this test, so rights can't
    // depend on a stored user record.
    UserRecord user;
    user.Id = c.UserId;
    EXPECT_EQ(UserShareAccess(c.Path, user), c.Expected);
    // The four yes-or-no calls must agree with the combined bits for the same path and user.
    // Testing them in every case ties each call to its own bit, also when other bits are set.
    EXPECT_EQ(HasReadAccess(c.Path, user), (c.Expected & abRead) != 0);
    EXPECT_EQ(HasWriteAccess(c.Path, user), (c.Expected & abWrite) != 0);
    EXPECT_EQ(HasListAccess(c.Path, user), (c.Expected & abView) != 0);
    EXPECT_EQ(HasNoDelete(c.Path, user), (c.Expected & abNoDelete) != 0);
}

// Short names keep the table below readable. They are single bits, combined with | where several
// are expected.
constexpr std::uint8_t R = abRead, W = abWrite, X = abExecute, V = abView, N = abNoDelete;

// A share applies when its path is a leading part of the requested one, ignoring case. Bits of all
// applying shares are joined until read, write and execute are all present; then the scan ends.
// With R | W | X from the first share, the N of the second is not seen, while R | W alone lets the
// scan go on and gives R | W | N. Owner and group bits count towards that stop too: R from the
// owner, W from the group and X for everyone end it after one share.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareRightsTest,
    testing::Values(
        TRightsCase{"OwnerGetsOwnerBits", {{"C:/FTP", 1, R}}, 1, "c:/ftp/pub/x.zip", R},
        TRightsCase{"OtherUserGetsNothing", {{"C:/FTP", 1, R}}, 2, "c:/ftp/pub/x.zip", 0},
        TRightsCase{"PrefixNeedsNoSeparator", {{"C:/FTP", 1, R}}, 1, "C:/FTPDATA", R},
        TRightsCase{"BackslashIsNotSlash", {{"C:/FTP", 1, R}}, 1, "C:\\FTP\\PUB", 0},
        TRightsCase{"ShareNameCaseFolded", {{"c:/ftp", 1, R}}, 1, "C:/FTP/A", R},
        TRightsCase{"PathShorterThanShare", {{"C:/FTP", 1, R}}, 1, "C:/FT", 0},
        TRightsCase{"EmptyLocalPathMatchesAll", {{"", 99, 0, 99, 0, V}}, 5, "D:/any/where", V},
        TRightsCase{
            "TwoSharesAddUp", {{"C:/", 99, 0, 99, 0, R}, {"C:/FTP", 99, 0, 99, 0, W}}, 5, "C:/FTP/x", R | W},
        TRightsCase{"EarlyStopHidesLaterN",
                    {{"C:/", 99, 0, 99, 0, R | W | X}, {"C:/FTP", 99, 0, 99, 0, N}},
                    5,
                    "C:/FTP/x",
                    R | W | X},
        TRightsCase{"NoEarlyStopWithoutX",
                    {{"C:/", 99, 0, 99, 0, R | W}, {"C:/FTP", 99, 0, 99, 0, N}},
                    5,
                    "C:/FTP/x",
                    R | W | N},
        TRightsCase{"EarlyStopCountsOwnerAndGroupBits",
                    {{"C:/", 1, R, 0, W, X}, {"C:/FTP", 99, 0, 99, 0, N}},
                    1,
                    "C:/FTP/x",
                    R | W | X},
        TRightsCase{"GroupBitsForMembers", {{"C:/", 99, 0, 0, W}}, 1, "C:/x", W},
        TRightsCase{"GroupBitsNotForOthers", {{"C:/", 99, 0, 0, W}}, 2, "C:/x", 0},
        TRightsCase{"MissingGroupRecordGivesNoGroupBits", {{"C:/", 99, 0, 7, W}}, 1, "C:/x", 0},
        TRightsCase{"DeletedShareGrantsNothing", {{"C:/", 1, R, 0, W, V, true}}, 1, "C:/x", 0},
        TRightsCase{"NonMatchingShareGrantsNothing", {{"D:/", 99, 0, 99, 0, R}}, 1, "C:/x", 0}));

// Asks for the rights a group has by itself. Owner and everyone bits must stay out, even where the
// same share also grants the group something.
TEST_F(AccountFilesTest, GroupShareAccessCountsOnlyThatGroupsBits)
{
    AddGroup("staff", 0);
    AddGroup("other", 1);
    const std::vector<ShareRecord> shares = [] {
        std::vector<ShareRecord> v(3);
        v[0].LocalPath = ShortString("C:/");
        // The owner id 0 equals the id of staff on purpose. If owner ids were compared with the
        // group's id, X would show up in the result for staff.
        v[0].OwnerUserId = 0;
        v[0].OwnerAccess = X;
        v[0].GroupId = 0;
        v[0].GroupAccess = R;
        v[0].EveryoneAccess = V;
        v[1].LocalPath = ShortString("C:/pub");
        v[1].GroupId = 1;
        v[1].GroupAccess = W;
        v[2].LocalPath = ShortString("C:/pub");
        v[2].GroupId = 0;
        v[2].GroupAccess = N;
        // This share fits both the path and the group, so the deleted flag is what keeps N out of
        // the result for staff.
        v[2].RecordFlags = kRecordDeleted;
        return v;
    }();
    // Takes each share by value, because the id is set here and the list itself is const.
    for (ShareRecord s : shares)
    {
        s.Id = kAppendId;
        ASSERT_TRUE(WriteShare(s));
    }
    GroupRecord staff;
    ASSERT_TRUE(ReadGroup(0, staff));
    GroupRecord other;
    ASSERT_TRUE(ReadGroup(1, other));
    // Both C:/ and C:/pub lead to this path. Staff gets R from the first share and other gets W
    // from the second. For C:/etc only the first share applies, and it names staff, so other gets
    // nothing.
    EXPECT_EQ(GroupShareAccess("C:/pub/a", staff), R);
    EXPECT_EQ(GroupShareAccess("C:/pub/a", other), W);
    EXPECT_EQ(GroupShareAccess("C:/etc", other), 0);
}

// ---- refused writes ------------------------------------------------------------------------

TEST_F(AccountFilesTest, WriteToADirectoryFailsInsteadOfWaiting)
{
    // A directory under the file's name can't be opened for writing, and waiting won't change
    // that. If the calls below treated it like a file held by someone else, the test would hang
    // here.
    std::filesystem::create_directory(File(UsersFileName));
    std::filesystem::create_directory(File(MembersFileName));
    UserRecord u = NewUser("bob");
    EXPECT_FALSE(WriteUser(u));
    EXPECT_FALSE(AddMember(0, GroupWithId(0)));
    EXPECT_FALSE(ReadUser(0, u));
}

TEST_F(AccountFilesTest, ReadOnlyFileCanBeReadButNotWritten)
{
    AddUsers(1);
    WriteMembers({{0, 0}});
    // The second file is not marked when the first attempt fails, so errno still belongs to the
    // failed call when the message is built.
    if (!MarkReadOnly(File(UsersFileName)) || !MarkReadOnly(File(MembersFileName)))
        GTEST_SKIP() << "no user extended attributes here (errno " << errno << ")";
    UserRecord u;
    ASSERT_TRUE(ReadUser(0, u));
    // Changed in memory alone. The read at the end must bring back 0, which shows that the refused
    // write left the stored counter as it was.
    u.UploadCount = 5;
    EXPECT_FALSE(WriteUser(u));
    EXPECT_FALSE(AddMember(1, GroupWithId(0)));
    // Here a removal does report failure, unlike with a missing file: the record exists and
    // couldn't be taken out, as the next line confirms.
    EXPECT_FALSE(RemoveMember(0, GroupWithId(0)));
    EXPECT_TRUE(IsMember(0, GroupWithId(0)));
    ASSERT_TRUE(ReadUser(0, u));
    EXPECT_EQ(u.UploadCount, 0);
}

TEST_F(AccountFilesTest, ChangesTellAMissingRecordFromAFailure)
{
    namespace fs = std::filesystem;
    // Make prepares the users file for one case, or leaves it missing. Id is then marked as
    // deleted, and Expected tells whether there was no such record, the change failed, or it was
    // made.
    struct Case
    {
        const char* Name;
        std::function<void(const fs::path&)> Make;
        std::int32_t Id;
        TChangeResult Expected;
    };
    // Ignores its argument, since AddUsers writes through UsersFileName, which names the same
    // path.
    const auto twoUsers = [this](const fs::path&) { AddUsers(2); };
    const Case cases[] = {
        {"no file", [](const fs::path&) {}, 0, crNoRecord},
        {"a directory instead", [](const fs::path& p) { fs::create_directory(p); }, 0, crNoRecord},
        {"beyond the end", twoUsers, 2, crNoRecord},
        {"a short record at the end",
         [&](const fs::path& p) {
             twoUsers(p);
             // Adds 100 bytes behind two whole records. Record 2 has begun but isn't complete, so
             // it counts as missing and not as a failure.
             std::ofstream(p, std::ios::binary | std::ios::app) << std::string(100, 'A');
         },
         2, crNoRecord},
        {"read-only",
         [&](const fs::path& p) {
             twoUsers(p);
             // This replaces the mode, so it must come after the users are written. The record
             // itself exists, which is why the answer is crFailed and not crNoRecord.
             fs::permissions(p, fs::perms::owner_read);
         },
         1, crFailed},
        {"there", twoUsers, 1, crChanged},
    };
    for (const auto& c : cases)
    {
        const fs::path users = File(UsersFileName);
        // Starts each case from nothing. remove_all also takes away the directory one case makes
        // and accepts a path that doesn't exist.
        fs::remove_all(users);
        c.Make(users);
        EXPECT_EQ(MarkUserDeleted(c.Id), c.Expected) << c.Name;
    }
    // Reads what the last case left behind, so the case that succeeds has to stay last in the
    // list.
    UserRecord u;
    ASSERT_TRUE(ReadUser(1, u));
    EXPECT_TRUE(u.Deleted());
}

// ---- waiting for a file someone else holds ----------------------------------------------------

TEST_F(AccountFilesTest, ReaderWaitsForAWriterAndThenReads)
{
    AddUsers(1);
    harness::OutsideLock holder(File(UsersFileName));
    ASSERT_TRUE(holder.Held());
    std::atomic<int> result{-1};
    std::thread reader([&] {
        UserRecord u;
        result = ReadUser(0, u) && u.UserName == "user0" ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result, -1); // still waiting
    holder.Release();
    reader.join();
    EXPECT_EQ(result, 1);
}

TEST_F(AccountFilesTest, EndingTheSessionEndsAWaitForAFile)
{
    AddUsers(1);
    harness::OutsideLock holder(File(UsersFileName));
    ASSERT_TRUE(holder.Held());
    std::stop_source stop;
    std::atomic<int> result{-1};
    std::thread writer([&] {
        SetThreadStopToken(stop.get_token());
        UserRecord u = NewUser("late");
        result = WriteUser(u) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result, -1);
    stop.request_stop();
    writer.join(); // returns while the file is still held
    EXPECT_EQ(result, 0);
    holder.Release();
    EXPECT_EQ(std::filesystem::file_size(File(UsersFileName)), 1024u);
}

// ---- transfer statistics ----

struct TStatisticsCase
{
    const char* Name;
    std::int32_t Before[4]; // DownloadKB, DownloadCount, UploadKB, UploadCount
    // 64 bits wide, as one addition may be larger than the 32-bit counter that takes it.
    std::int64_t AddKB[2];  // download, upload
    std::int32_t AddCount[2];
    std::int32_t After[4];
};

void PrintTo(const TStatisticsCase& c, std::ostream* os)
{
    *os << c.Name;
}

class StatisticsTest : public AccountFilesTest, public testing::WithParamInterface<TStatisticsCase>
{
};

constexpr std::int32_t kMax32 = 2147483647;
// The order must be that of Before and After, because the test pairs them by index.
constexpr std::size_t kCounterOffsets[4] = {UserLayout::kDownloadKB, UserLayout::kDownloadCount,
                                            UserLayout::kUploadKB, UserLayout::kUploadCount};

// Only the four counters change; the capacity of the texts, reserved bytes and the rest of the
// record are written back exactly as they were, junk included.
TEST_P(StatisticsTest, AddsToTheCountersAndKeepsEveryOtherByte)
{
    const TStatisticsCase& c = GetParam();
    // Two records, of which the second is changed. The first is there to show a write at the wrong
    // offset.
    TFileBytes file(2 * 1024);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(0x5A ^ (i * 13));
    file[1023] = 0;
    file[2047] = 0;
    // The span starts at byte 1024, so the layout offsets count from the start of record 1.
    for (std::size_t f = 0; f < 4; ++f)
        PutStoredInt32(std::span(file).subspan(1024), kCounterOffsets[f], c.Before[f]);
    WriteBytes(File(UsersFileName), file);

    ASSERT_TRUE(AddUserStatistics(1, c.AddKB[0], c.AddCount[0], c.AddKB[1], c.AddCount[1]));
    // The expected image is the original with four numbers replaced. Comparing whole files
    // therefore checks every other byte of both records.
    TFileBytes expected = file;
    for (std::size_t f = 0; f < 4; ++f)
        PutStoredInt32(std::span(expected).subspan(1024), kCounterOffsets[f], c.After[f]);
    EXPECT_EQ(ReadBytes(File(UsersFileName)), expected);
}

// Sums stop at the largest 32-bit value and don't wrap: kMax32 - 10 plus 11 would be one too many
// and gives kMax32, and 2^40 KB in a single transfer does the same. Each counter is limited alone,
// so UploadCount still goes from 5 to 6. The names become part of the test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticsTest,
    testing::Values(TStatisticsCase{"Adds", {100, 3, 50, 2}, {4096, 0}, {1, 0}, {4196, 4, 50, 2}},
                    TStatisticsCase{"Upload", {0, 0, 0, 0}, {0, 7}, {0, 1}, {0, 0, 7, 1}},
                    TStatisticsCase{"StopsAtTheLargestValue",
                                    {kMax32 - 10, kMax32, kMax32 - 1, 5},
                                    {11, 5000000000},
                                    {1, 1},
                                    {kMax32, kMax32, kMax32, 6}},
                    TStatisticsCase{
                        "HugeFile", {1, 0, 0, 0}, {(std::int64_t{1} << 40), 0}, {1, 0}, {kMax32, 1, 0, 0}}),
    [](const testing::TestParamInfo<TStatisticsCase>& i) { return std::string(i.param.Name); });

TEST_F(AccountFilesTest, StatisticsOfNoLiveUserChangeNothing)
{
    AddUsers(2);
    ASSERT_EQ(MarkUserDeleted(1), crChanged);
    // Taken after the deletion, so that the flag it wrote is part of the image the refused calls
    // must preserve.
    const TFileBytes before = ReadBytes(File(UsersFileName));
    EXPECT_FALSE(AddUserStatistics(1, 10, 1, 0, 0)); // deleted
    EXPECT_FALSE(AddUserStatistics(2, 10, 1, 0, 0)); // beyond the file
    EXPECT_FALSE(AddUserStatistics(-1, 10, 1, 0, 0));
    EXPECT_EQ(ReadBytes(File(UsersFileName)), before);
    std::filesystem::remove(File(UsersFileName));
    EXPECT_FALSE(AddUserStatistics(0, 10, 1, 0, 0));
    // Statistics for a missing file must not create one, unlike a write of a whole user record.
    EXPECT_FALSE(std::filesystem::exists(File(UsersFileName)));
}

// Many sessions finishing transfers at once, and a manager changing the user's password
// meanwhile: no transfer is lost and the new password stays.
TEST_F(AccountFilesTest, ConcurrentStatisticsLoseNothing)
{
    AddUsers(1);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            // The results are not checked here; a call that failed or was overwritten shows up as
            // a missing amount in the totals below.
            for (int i = 0; i < kEach; ++i)
                AddUserStatistics(0, 3, 1, 2, 1);
        });
    // The record holds the empty password as text.
    const TChangeResult changed = ChangeUserPassword("user0", "", "changed meanwhile");
    // Joins before any check that could leave the test, since destroying a thread that is still
    // joinable ends the program.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(changed, crChanged);
    UserRecord u;
    ASSERT_TRUE(ReadUser(0, u));
    EXPECT_TRUE(PasswordMatches(u, "changed meanwhile"));
    // 4 threads with 50 calls each make 200 transfers: 600 KB down, 400 KB up and 200 of each
    // count. If reading, adding and writing back weren't one step under the lock, two threads
    // could start from the same value and one addition would vanish.
    EXPECT_EQ(u.DownloadKB, 3 * kThreads * kEach);
    EXPECT_EQ(u.DownloadCount, kThreads * kEach);
    EXPECT_EQ(u.UploadKB, 2 * kThreads * kEach);
    EXPECT_EQ(u.UploadCount, kThreads * kEach);
}

/// A user record with every byte the daemon does not read filled with junk, and the password
/// given as the stored field.
UserRecord JunkUser(const std::string& name, const TPasswordField& password, std::uint8_t seed)
{
    UserRecord u;
    // The cast keeps the low byte. The seed makes the junk differ between records, and the factors
    // 7 and 13 make it differ between the two reserved areas.
    for (std::size_t i = 0; i < u.Reserved0.size(); ++i)
        u.Reserved0[i] = static_cast<std::uint8_t>(seed ^ (i * 7));
    for (std::size_t i = 0; i < u.Reserved1.size(); ++i)
        u.Reserved1[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
    u.DownloadKB = 11;
    u.UploadCount = 3;
    u.RatioKind = 1;
    u.RatioValue = 4;
    u.FullName = ShortString("Full " + name);
    u.Comment = ShortString("comment");
    u.HomeDir = ShortString("C:/home");
    u.UserFlags = kUserAdmin;
    u.UserName = ShortString(name);
    u.Password = password;
    u.Id = kAppendId;
    return u;
}

// Builds the stored form of a text password: a length byte, the characters, then zeros. The text
// may have at most 32 characters, as the field is 33 bytes long.
TPasswordField TextPassword(const std::string& text)
{
    TPasswordField f{};
    f[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), f.begin() + 1);
    return f;
}

// A password stored as text or under a verifier of another cost becomes a verifier at the
// default cost; every other byte of the file stays as it was.
TEST_F(AccountFilesTest, RenewedVerifierChangesOnlyThePasswordField)
{
    TPasswordField cheap{};
    ASSERT_TRUE(MakeVerifier("pw", kMinSettingIterations, cheap));
    // Runs the same steps for both kinds of old field, text and a verifier of lower cost; both
    // must end as a default verifier.
    for (const TPasswordField& old : {TextPassword("pw"), cheap})
    {
        std::filesystem::remove(File(UsersFileName));
        for (const char* name : {"first", "user", "last"})
        {
            // The comparison goes through std::string to compare characters and not pointers. The
            // neighbours get another password, so that the renewed record can't be mistaken for
            // one of them.
            UserRecord u = JunkUser(name, name == std::string("user") ? old : TextPassword("x"),
                                    static_cast<std::uint8_t>(name[0]));
            ASSERT_TRUE(WriteUser(u));
        }
        const TFileBytes before = ReadBytes(File(UsersFileName));
        UserRecord user;
        ASSERT_TRUE(FindUserByName("user", user));
        ASSERT_EQ(RenewUserVerifier(user, "pw"), crChanged);

        const TFileBytes after = ReadBytes(File(UsersFileName));
        ASSERT_EQ(after.size(), before.size());
        TFileBytes expected = before;
        const std::size_t field = 1024 + UserLayout::kPassword;
        // The new bytes can't be predicted because of the salt, so they are copied into the
        // expected image. The comparison then covers all bytes outside the 33 of the field, whose
        // content is checked separately below.
        std::copy_n(after.begin() + field, 33, expected.begin() + field);
        EXPECT_EQ(after, expected);
        UserRecord stored;
        ASSERT_TRUE(ReadUser(1, stored));
        // The renewal also updates the caller's record, so a login that goes on using it holds the
        // same field as the file.
        EXPECT_EQ(stored.Password, user.Password);
        EXPECT_TRUE(IsVerifierField(stored.Password));
        EXPECT_EQ(VerifierIterations(stored.Password), kDefaultIterations);
        EXPECT_TRUE(FieldMatches(stored.Password, "pw"));
        EXPECT_FALSE(NeedsNewVerifier(stored.Password));
    }
}

// The record changed between the login's read and the renewal: nothing is written.
TEST_F(AccountFilesTest, RenewalOfARecordChangedMeanwhileIsRefused)
{
    // Each Change edits the record the way another session might between the two steps of a login.
    const struct
    {
        const char* Name;
        std::function<void(UserRecord&)> Change;
        TChangeResult Expected;
    } cases[] = {
        {"password changed", [](UserRecord& u) { u.Password = TextPassword("other"); }, crRefused},
        {"deleted", [](UserRecord& u) { u.RecordFlags = kRecordDeleted; }, crRefused},
        {"renamed", [](UserRecord& u) { u.UserName = ShortString("someone"); }, crRefused},
    };
    for (const auto& c : cases)
    {
        std::filesystem::remove(File(UsersFileName));
        UserRecord u = JunkUser("user", TextPassword("pw"), 0x33);
        ASSERT_TRUE(WriteUser(u));
        UserRecord seen;
        ASSERT_TRUE(ReadUser(0, seen));
        // The copy keeps id 0, so writing it replaces the record in place while seen still holds
        // the older state.
        UserRecord changed = seen;
        c.Change(changed);
        ASSERT_TRUE(WriteUser(changed));
        const TFileBytes before = ReadBytes(File(UsersFileName));
        EXPECT_EQ(RenewUserVerifier(seen, "pw"), c.Expected) << c.Name;
        EXPECT_EQ(ReadBytes(File(UsersFileName)), before) << c.Name;
        // A refused renewal leaves the caller's record alone too; a new field there would no
        // longer agree with the file.
        EXPECT_EQ(seen.Password, TextPassword("pw")) << c.Name;
    }
    UserRecord beyond = JunkUser("user", TextPassword("pw"), 0x33);
    // The file holds one record, so position 5 doesn't exist. That is reported as crNoRecord,
    // apart from crRefused for a record that exists but has changed.
    beyond.Id = 5;
    EXPECT_EQ(RenewUserVerifier(beyond, "pw"), crNoRecord);
}

} // namespace
