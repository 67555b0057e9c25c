// The four account files: read by id, find by name, write or append by id, membership tests
// and changes. Each operation opens its file once, holds no other file meanwhile, and closes it
// on every path.
#include "accounts/account_files.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "accounts/passwords.hpp"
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
        // Another thread of the daemon is waited for at the file's gate, another process in
        // 10 ms steps; the loop below goes on waiting once even that window has passed.
        file_.Init(name, openMode, recordSize, kRetryForever);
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

    /// Writes the whole record at index in one call; every read and cut after it names its
    /// own position.
    bool WriteAt(std::int64_t index, const std::uint8_t* bytes) { return file_.WriteRecordAt(index, bytes); }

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
    static constexpr std::size_t kFlagsOffset = UserLayout::kRecordFlags;
};

struct TGroupKind
{
    using TRecord = GroupRecord;
    using TBytes = TGroupBytes;
    static const ShortString& FileName() { return GroupsFileName; }
    static void Encode(const TRecord& r, TBytes& b) { EncodeGroup(r, b); }
    static TRecord Decode(const TBytes& b) { return DecodeGroup(b); }
    static const ShortString& Key(const TRecord& r) { return r.GroupName; }
    static constexpr std::size_t kFlagsOffset = GroupLayout::kRecordFlags;
};

struct TShareKind
{
    using TRecord = ShareRecord;
    using TBytes = TShareBytes;
    static const ShortString& FileName() { return SharesFileName; }
    static void Encode(const TRecord& r, TBytes& b) { EncodeShare(r, b); }
    static TRecord Decode(const TBytes& b) { return DecodeShare(b); }
    static const ShortString& Key(const TRecord& r) { return r.LocalPath; }
    static constexpr std::size_t kFlagsOffset = ShareLayout::kRecordFlags;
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

template <typename K>
constexpr std::uint16_t kSizeOf = static_cast<std::uint16_t>(sizeof(typename K::TBytes));

/// Add or update with the scan and the write under one exclusive open: nobody can take the
/// free id or store the same key between the look and the write.
template <typename K> TStoreResult StoreByKey(typename K::TRecord& record)
{
    TOperationFile file(K::FileName(), kOpenReadWriteDenyAll, kSizeOf<K>);
    if (!file.OpenOrCreate())
        return srFailed;
    const std::int64_t count = file.RecordCount();
    if (count < 0)
        return srFailed;
    std::int64_t sameKey = -1;
    std::int64_t firstFree = -1;
    typename K::TBytes bytes{};
    for (std::int64_t id = 0; id < count && id < kAppendId; ++id)
    {
        if (file.ReadNext(bytes.data(), 1) != 1)
            return srFailed;
        const typename K::TRecord candidate = K::Decode(bytes);
        if (K::Key(candidate) == K::Key(record))
        {
            sameKey = id;
            break;
        }
        if (firstFree < 0 && candidate.Deleted())
            firstFree = id;
    }
    TStoreResult result = srNewId;
    std::int64_t at = std::min<std::int64_t>(count, kAppendId);
    if (sameKey >= 0)
    {
        result = srUpdated;
        at = sameKey;
    }
    else if (firstFree >= 0)
    {
        result = srFreeId;
        at = firstFree;
    }
    record.Id = static_cast<std::int32_t>(at);
    K::Encode(record, bytes);
    return file.WriteAt(at, bytes.data()) ? result : srFailed;
}

/// Reads record id under one exclusive open, lets change edit its stored bytes in place and
/// writes them back when change says crChanged. Bytes change leaves alone stay as they were.
template <typename K, typename TChange> TChangeResult ChangeStored(std::int32_t id, TChange&& change)
{
    if (id < 0)
        return crNoRecord;
    TOperationFile file(K::FileName(), kOpenReadWriteDenyAll, kSizeOf<K>);
    // A file that is not there holds no record; one that is there and does not open failed.
    // The existence test runs only when the open has failed.
    if (!file.OpenExisting())
        return FileExists(K::FileName()) ? crFailed : crNoRecord;
    typename K::TBytes bytes{};
    if (!file.ReadAt(id, bytes.data()))
    {
        // Within the file the record should have been read; beyond its end there is none.
        const std::int64_t count = file.RecordCount();
        return count >= 0 && id >= count ? crNoRecord : crFailed;
    }
    const TChangeResult result = change(bytes);
    if (result != crChanged)
        return result;
    return file.WriteAt(id, bytes.data()) ? crChanged : crFailed;
}

template <typename K> TChangeResult MarkDeleted(std::int32_t id)
{
    return ChangeStored<K>(id, [](typename K::TBytes& bytes) {
        bytes[K::kFlagsOffset] |= kRecordDeleted;
        return crChanged;
    });
}

/// value + added, kept within the 32-bit range.
std::int32_t SaturatingAdd(std::int32_t value, std::int64_t added)
{
    const std::int64_t sum = static_cast<std::int64_t>(value) + added;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

TPasswordField PasswordFieldOf(const TUserBytes& bytes)
{
    TPasswordField field{};
    std::copy_n(bytes.begin() + UserLayout::kPassword, field.size(), field.begin());
    return field;
}

void PutPasswordField(TUserBytes& bytes, const TPasswordField& field)
{
    std::copy(field.begin(), field.end(), bytes.begin() + UserLayout::kPassword);
}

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

TStoreResult StoreUser(UserRecord& user)
{
    return StoreByKey<TUserKind>(user);
}

TStoreResult StoreGroup(GroupRecord& group)
{
    return StoreByKey<TGroupKind>(group);
}

TStoreResult StoreShare(ShareRecord& share)
{
    return StoreByKey<TShareKind>(share);
}

TChangeResult MarkUserDeleted(std::int32_t id)
{
    return MarkDeleted<TUserKind>(id);
}

TChangeResult MarkGroupDeleted(std::int32_t id)
{
    return MarkDeleted<TGroupKind>(id);
}

TChangeResult MarkShareDeleted(std::int32_t id)
{
    return MarkDeleted<TShareKind>(id);
}

TChangeResult ChangeUserPassword(const ShortString& name, std::string_view oldText, std::string_view newText)
{
    if (!FileExists(UsersFileName))
        return crNoRecord;
    TOperationFile file(UsersFileName, kOpenReadWriteDenyAll, kUserRecordSize);
    if (!file.OpenExisting())
        return crFailed;
    // Found, checked and rewritten under this one open: a password changed by someone else
    // meanwhile is never overwritten by a change that was checked against the old one.
    TUserBytes bytes{};
    std::int32_t id = 0;
    for (;; ++id)
    {
        if (id == kAppendId || file.ReadNext(bytes.data(), 1) != 1)
            return crNoRecord;
        if (DecodeUser(bytes).UserName == name)
            break;
    }
    if (!FieldMatches(PasswordFieldOf(bytes), oldText))
        return crRefused;
    TPasswordField field{};
    if (!MakeVerifier(newText, NewVerifierIterations(), field))
        return crFailed;
    PutPasswordField(bytes, field);
    return file.WriteAt(id, bytes.data()) ? crChanged : crFailed;
}

TChangeResult RenewUserVerifier(UserRecord& user, std::string_view text)
{
    // The costly part comes before the file is held.
    TPasswordField field{};
    if (!MakeVerifier(text, kDefaultIterations, field))
        return crFailed;
    const TChangeResult result = ChangeStored<TUserKind>(user.Id, [&](TUserBytes& bytes) {
        const UserRecord stored = DecodeUser(bytes);
        if (stored.Deleted() || stored.UserName != user.UserName || stored.Password != user.Password)
            return crRefused;
        PutPasswordField(bytes, field);
        return crChanged;
    });
    if (result == crChanged)
        user.Password = field;
    return result;
}

bool AddUserStatistics(std::int32_t id, std::int64_t downloadKB, std::int32_t downloadCount,
                       std::int64_t uploadKB, std::int32_t uploadCount)
{
    namespace L = UserLayout;
    const TChangeResult result = ChangeStored<TUserKind>(id, [&](TUserBytes& bytes) {
        if (bytes[L::kRecordFlags] & kRecordDeleted)
            return crRefused;
        const std::span<std::uint8_t> stored(bytes);
        for (const auto& [offset, added] :
             {std::pair{L::kDownloadKB, downloadKB},
              std::pair{L::kDownloadCount, std::int64_t{downloadCount}}, std::pair{L::kUploadKB, uploadKB},
              std::pair{L::kUploadCount, std::int64_t{uploadCount}}})
            PutStoredInt32(stored, offset, SaturatingAdd(GetStoredInt32(stored, offset), added));
        return crChanged;
    });
    return result == crChanged;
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
        for (std::int32_t i = 0; i < got; ++i)
        {
            TMemberBytes bytes{};
            std::copy_n(block.begin() + i * kMemberRecordSize, kMemberRecordSize, bytes.begin());
            const MemberRecord member = DecodeMember(bytes);
            if (member.UserId == userId && member.GroupId == group.Id)
                return true;
        }
        // A short block is the end of the file.
        if (got < kBlockRecords)
            return false;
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
    // A missing file fails the open at once, as every other failure but a sharing conflict.
    TOperationFile file(SharesFileName, kOpenReadDenyWrite, kShareRecordSize);
    if (!file.OpenExisting())
        return shares;
    // Read in blocks: this runs for every rights check. A short block is the end of the file.
    constexpr std::int32_t kBlockRecords = 16;
    std::vector<std::uint8_t> block(std::size_t{kBlockRecords} * kShareRecordSize);
    for (std::int32_t id = 0;;)
    {
        const std::int32_t got = file.ReadNext(block.data(), kBlockRecords);
        for (std::int32_t i = 0; i < got && id < kAppendId; ++i, ++id)
        {
            TShareBytes bytes{};
            std::copy_n(block.begin() + std::ptrdiff_t{i} * kShareRecordSize, kShareRecordSize,
                        bytes.begin());
            shares.push_back(DecodeShare(bytes));
            shares.back().Id = id;
        }
        if (got < kBlockRecords || id >= kAppendId)
            return shares;
    }
}
