// The four account files: read by id, find by name, write or append by id, membership tests
// and changes, and a user's or group's share rights for a local path. Each operation opens its
// file once, holds no other file meanwhile, and closes it on every path.
#include "accounts/account_files.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "accounts/record_codec.hpp"
#include "support/cancel.hpp"
#include "support/file_helpers.hpp"
#include "support/record_file.hpp"
#include "support/strings.hpp"

ShortString UsersFileName{"vuskd.usr"};
ShortString GroupsFileName{"vuskd.grp"};
ShortString SharesFileName{"vuskd.sha"};
ShortString MembersFileName{"vuskd.mem"};

namespace
{

/// A record file open for the length of one operation; closed when it goes out of scope.
///
/// An open that meets another holder's conflicting sharing mode waits, retrying every 10 ms,
/// for as long as that lasts (or until this thread's session is being ended). Any other
/// failure (a directory or read-only file where a writable file should be, a bad path) ends
/// the open at once: waiting would never make it succeed and would hang the caller for good.
class TOperationFile
{
public:
    TOperationFile(const ShortString& name, std::uint8_t openMode, std::uint16_t recordSize)
    {
        // One attempt per call; the loop below does the waiting, for sharing conflicts only.
        file_.Init(name, openMode, recordSize, 0);
    }
    ~TOperationFile() { file_.Close(); }
    TOperationFile(const TOperationFile&) = delete;
    TOperationFile& operator=(const TOperationFile&) = delete;

    bool OpenExisting() { return OpenWaiting(&TRecordFile::OpenExisting); }
    bool OpenOrCreate() { return OpenWaiting(&TRecordFile::OpenOrCreate); }

    /// Reads the whole record at index; false at or beyond the end, on a short or failed read.
    bool ReadAt(std::int64_t index, std::uint8_t* bytes)
    {
        file_.Seek(index);
        if (file_.LastError != plat::feOk)
            return false;
        std::int32_t count = 1;
        return file_.BlockRead(bytes, count) && count == 1;
    }

    /// Reads up to wanted records from the current position; the number of whole records read.
    std::int32_t ReadNext(std::uint8_t* bytes, std::int32_t wanted)
    {
        std::int32_t count = wanted;
        if (!file_.BlockRead(bytes, count))
            return 0;
        return count;
    }

    bool WriteAt(std::int64_t index, const std::uint8_t* bytes)
    {
        file_.Seek(index);
        if (file_.LastError != plat::feOk)
            return false;
        std::int32_t count = 1;
        return file_.BlockWrite(bytes, count) && count == 1;
    }

    /// Number of whole records, or -1 when the length cannot be learned.
    std::int64_t RecordCount()
    {
        const std::int64_t count = file_.FileSize();
        return file_.LastError == plat::feOk ? count : -1;
    }

    /// Cuts the file behind record count.
    bool CutAt(std::int64_t count)
    {
        file_.Seek(count);
        if (file_.LastError != plat::feOk)
            return false;
        file_.Truncate();
        return file_.LastError == plat::feOk;
    }

private:
    bool OpenWaiting(bool (TRecordFile::*open)())
    {
        while (!(file_.*open)())
        {
            if (file_.LastError != plat::feSharingViolation || ThreadStopRequested())
                return false;
        }
        return true;
    }

    TRecordFile file_;
};

// What the generic operations need to know about each of the three files addressed by id.
struct TUserKind
{
    using TRecord = UserRecord;
    using TBytes = TUserBytes;
    static const ShortString& FileName() { return UsersFileName; }
    static void Encode(const TRecord& r, TBytes& b) { EncodeUser(r, b); }
    static TRecord Decode(const TBytes& b) { return DecodeUser(b); }
    static const ShortString& Key(const TRecord& r) { return r.UserName; }
};

struct TGroupKind
{
    using TRecord = GroupRecord;
    using TBytes = TGroupBytes;
    static const ShortString& FileName() { return GroupsFileName; }
    static void Encode(const TRecord& r, TBytes& b) { EncodeGroup(r, b); }
    static TRecord Decode(const TBytes& b) { return DecodeGroup(b); }
    static const ShortString& Key(const TRecord& r) { return r.GroupName; }
};

struct TShareKind
{
    using TRecord = ShareRecord;
    using TBytes = TShareBytes;
    static const ShortString& FileName() { return SharesFileName; }
    static void Encode(const TRecord& r, TBytes& b) { EncodeShare(r, b); }
    static TRecord Decode(const TBytes& b) { return DecodeShare(b); }
};

template <typename K> bool ReadById(std::int32_t id, typename K::TRecord& record)
{
    if (id < 0 || !FileExists(K::FileName()))
        return false;
    TOperationFile file(K::FileName(), kOpenReadDenyWrite,
                        static_cast<std::uint16_t>(sizeof(typename K::TBytes)));
    if (!file.OpenExisting())
        return false;
    typename K::TBytes bytes{};
    if (!file.ReadAt(id, bytes.data()))
        return false;
    record = K::Decode(bytes);
    record.Id = id;
    return true;
}

/// Writes at record Id; an Id beyond the end appends and takes the next id. A negative Id
/// names no position and fails.
template <typename K> bool WriteById(typename K::TRecord& record)
{
    if (record.Id < 0)
        return false;
    TOperationFile file(K::FileName(), kOpenReadWriteDenyAll,
                        static_cast<std::uint16_t>(sizeof(typename K::TBytes)));
    if (!file.OpenOrCreate())
        return false;
    const std::int64_t count = file.RecordCount();
    if (count < 0)
        return false;
    if (record.Id > count)
        record.Id = static_cast<std::int32_t>(std::min<std::int64_t>(count, kAppendId));
    typename K::TBytes bytes{};
    K::Encode(record, bytes);
    return file.WriteAt(record.Id, bytes.data());
}

/// The first record in file order whose key equals name byte for byte, deleted or not.
template <typename K> bool FindByName(const ShortString& name, typename K::TRecord& record)
{
    if (!FileExists(K::FileName()))
        return false;
    TOperationFile file(K::FileName(), kOpenReadDenyWrite,
                        static_cast<std::uint16_t>(sizeof(typename K::TBytes)));
    if (!file.OpenExisting())
        return false;
    typename K::TBytes bytes{};
    for (std::int32_t id = 0; id < kAppendId && file.ReadNext(bytes.data(), 1) == 1; ++id)
    {
        typename K::TRecord candidate = K::Decode(bytes);
        if (K::Key(candidate) == name)
        {
            record = candidate;
            record.Id = id;
            return true;
        }
    }
    return false;
}

/// True when the share's local path is a prefix of localPath, ignoring the case of a-z. No
/// separator boundary is asked for, and an empty local path is a prefix of every path.
bool LocalPathMatches(const ShortString& sharePath, const ShortString& localPath)
{
    if (localPath.size() < sharePath.size())
        return false;
    return StrUpperAscii(localPath.Substr(0, sharePath.size())) == StrUpperAscii(sharePath);
}

constexpr std::uint8_t kReadWriteExecute = abRead | abWrite | abExecute;

} // namespace

bool ReadUser(std::int32_t id, UserRecord& user)
{
    return ReadById<TUserKind>(id, user);
}

bool WriteUser(UserRecord& user)
{
    return WriteById<TUserKind>(user);
}

bool FindUserByName(const ShortString& name, UserRecord& user)
{
    return FindByName<TUserKind>(name, user);
}

bool ReadGroup(std::int32_t id, GroupRecord& group)
{
    return ReadById<TGroupKind>(id, group);
}

bool WriteGroup(GroupRecord& group)
{
    return WriteById<TGroupKind>(group);
}

bool FindGroupByName(const ShortString& name, GroupRecord& group)
{
    return FindByName<TGroupKind>(name, group);
}

bool ReadShare(std::int32_t id, ShareRecord& share)
{
    return ReadById<TShareKind>(id, share);
}

bool WriteShare(ShareRecord& share)
{
    return WriteById<TShareKind>(share);
}

bool IsMember(std::int32_t userId, const GroupRecord& group)
{
    if (!FileExists(MembersFileName))
        return false;
    TOperationFile file(MembersFileName, kOpenReadDenyWrite, kMemberRecordSize);
    if (!file.OpenExisting())
        return false;
    // Read in blocks: this runs for every matching share of every rights check.
    constexpr std::int32_t kBlockRecords = 256;
    std::array<std::uint8_t, kBlockRecords * kMemberRecordSize> block{};
    for (;;)
    {
        const std::int32_t got = file.ReadNext(block.data(), kBlockRecords);
        if (got <= 0)
            return false;
        for (std::int32_t i = 0; i < got; ++i)
        {
            TMemberBytes bytes{};
            std::copy_n(block.begin() + i * kMemberRecordSize, kMemberRecordSize, bytes.begin());
            const MemberRecord member = DecodeMember(bytes);
            if (member.UserId == userId && member.GroupId == group.Id)
                return true;
        }
    }
}

bool AddMember(std::int32_t userId, const GroupRecord& group)
{
    TOperationFile file(MembersFileName, kOpenReadWriteDenyAll, kMemberRecordSize);
    if (!file.OpenOrCreate())
        return false;
    const std::int64_t count = file.RecordCount();
    if (count < 0)
        return false;
    MemberRecord member;
    member.UserId = userId;
    member.GroupId = group.Id; // reserved bytes stay zero
    TMemberBytes bytes{};
    EncodeMember(member, bytes);
    return file.WriteAt(count, bytes.data());
}

bool RemoveMember(std::int32_t userId, const GroupRecord& group)
{
    // Without a members file there is no membership to remove: nothing to do, nothing failed.
    if (!FileExists(MembersFileName))
        return true;
    TOperationFile file(MembersFileName, kOpenReadWriteDenyAll, kMemberRecordSize);
    if (!file.OpenExisting())
        return false;
    const std::int64_t count = file.RecordCount();
    if (count < 0)
        return false;
    // Compact in place: records that stay move down over the dropped ones, in their order;
    // their bytes (reserved area included) are moved as they are.
    std::int64_t writePos = 0;
    for (std::int64_t readPos = 0; readPos < count; ++readPos)
    {
        TMemberBytes bytes{};
        if (!file.ReadAt(readPos, bytes.data()))
            return false;
        const MemberRecord member = DecodeMember(bytes);
        if (member.UserId == userId && member.GroupId == group.Id)
            continue;
        if (writePos != readPos && !file.WriteAt(writePos, bytes.data()))
            return false;
        ++writePos;
    }
    return file.CutAt(writePos);
}

std::vector<ShareRecord> ReadAllShares()
{
    std::vector<ShareRecord> shares;
    if (!FileExists(SharesFileName))
        return shares;
    TOperationFile file(SharesFileName, kOpenReadDenyWrite, kShareRecordSize);
    if (!file.OpenExisting())
        return shares;
    TShareBytes bytes{};
    for (std::int32_t id = 0; id < kAppendId && file.ReadNext(bytes.data(), 1) == 1; ++id)
    {
        shares.push_back(DecodeShare(bytes));
        shares.back().Id = id;
    }
    return shares;
}

std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user,
                             std::span<const ShareRecord> shares)
{
    std::uint8_t bits = 0;
    // The shares are in memory: the group and members files are opened with no other
    // account file held.
    for (const ShareRecord& share : shares)
    {
        if (share.Deleted() || !LocalPathMatches(share.LocalPath, localPath))
            continue;
        if (share.OwnerUserId == user.Id)
            bits |= share.OwnerAccess;
        GroupRecord group;
        if (ReadGroup(share.GroupId, group) && IsMember(user.Id, group))
            bits |= share.GroupAccess;
        bits |= share.EveryoneAccess;
        if ((bits & kReadWriteExecute) == kReadWriteExecute)
            break;
    }
    return bits;
}

std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group,
                              std::span<const ShareRecord> shares)
{
    std::uint8_t bits = 0;
    for (const ShareRecord& share : shares)
    {
        if (share.Deleted() || !LocalPathMatches(share.LocalPath, localPath))
            continue;
        if (share.GroupId == group.Id)
            bits |= share.GroupAccess;
        if ((bits & kReadWriteExecute) == kReadWriteExecute)
            break;
    }
    return bits;
}

std::uint8_t UserShareAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user, ReadAllShares());
}

std::uint8_t GroupShareAccess(const ShortString& localPath, const GroupRecord& group)
{
    return GroupShareAccess(localPath, group, ReadAllShares());
}

bool HasReadAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abRead;
}

bool HasWriteAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abWrite;
}

bool HasListAccess(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abView;
}

bool HasNoDelete(const ShortString& localPath, const UserRecord& user)
{
    return UserShareAccess(localPath, user) & abNoDelete;
}
