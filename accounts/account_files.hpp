// The four account files (users, groups, members, shares): fixed-size little-endian records,
// read and written one operation per open, with the sharing modes that keep the daemon's
// sessions and the account manager apart.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "accounts/share_access.hpp"
#include "support/short_string.hpp"

constexpr std::uint16_t kUserRecordSize = 1024;
constexpr std::uint16_t kGroupRecordSize = 256;
constexpr std::uint16_t kMemberRecordSize = 16;
constexpr std::uint16_t kShareRecordSize = 1024;

/// RecordFlags bit 0: the record is deleted (its id is free).
constexpr std::uint8_t kRecordDeleted = 0x01;
/// UserFlags bit 0: administrator.
constexpr std::uint8_t kUserAdmin = 0x01;
/// Id that asks WriteUser/WriteGroup/WriteShare to append.
constexpr std::int32_t kAppendId = 2147483647;

enum TUserType : std::uint8_t { utNormal = 0, utAnonymous = 1 };

/// Access bits of a share role.
enum TAccessBit : std::uint8_t {
    abRead = 0x01,
    abWrite = 0x02,
    abExecute = 0x04,
    abView = 0x08,
    abNoDelete = 0x10,
};

struct UserRecord
{
    std::array<std::uint8_t, 18> Reserved0{};
    std::int32_t DownloadKB = 0;
    std::int32_t DownloadCount = 0;
    std::int32_t UploadKB = 0;
    std::int32_t UploadCount = 0;
    std::uint8_t RatioKind = 0;
    std::int32_t RatioValue = 0;
    ShortString FullName; // capacity 32
    ShortString Comment;  // capacity 64
    ShortString HomeDir;  // capacity 128
    std::uint8_t UserType = utNormal;
    ShortString UserName; // capacity 32
    /// The stored password field as it is on disk: length byte and 32 bytes (a verifier,
    /// or a password stored as text by older files). Never printed or logged.
    std::array<std::uint8_t, 33> Password{};
    std::uint8_t UserFlags = 0;
    std::array<std::uint8_t, 689> Reserved1{};
    std::uint8_t RecordFlags = 0;
    std::int32_t Id = 0; // record number; not stored

    bool Deleted() const { return RecordFlags & kRecordDeleted; }
};

struct GroupRecord
{
    ShortString GroupName; // capacity 32
    std::array<std::uint8_t, 222> Reserved{};
    std::uint8_t RecordFlags = 0;
    std::int32_t Id = 0;

    bool Deleted() const { return RecordFlags & kRecordDeleted; }
};

struct MemberRecord
{
    std::int32_t UserId = 0;
    std::int32_t GroupId = 0;
    std::array<std::uint8_t, 8> Reserved{};
};

struct ShareRecord
{
    std::int32_t OwnerUserId = 0;
    std::uint8_t OwnerAccess = 0;
    std::int32_t GroupId = 0;
    std::uint8_t GroupAccess = 0;
    std::uint8_t EveryoneAccess = 0;
    ShortString LocalPath; // capacity 255
    ShortString FtpPath;   // capacity 255
    std::array<std::uint8_t, 500> Reserved{};
    std::uint8_t RecordFlags = 0;
    std::int32_t Id = 0;

    bool Deleted() const { return RecordFlags & kRecordDeleted; }
};

/// The file names every operation opens. Bare names at first; the daemon completes them
/// at start-up (and its configuration may replace them); they are not changed afterwards.
extern ShortString UsersFileName;
extern ShortString GroupsFileName;
extern ShortString SharesFileName;
extern ShortString MembersFileName;

bool ReadUser(std::int32_t id, UserRecord& user);
bool WriteUser(UserRecord& user);
bool FindUserByName(const ShortString& name, UserRecord& user);
bool ReadGroup(std::int32_t id, GroupRecord& group);
bool WriteGroup(GroupRecord& group);
bool FindGroupByName(const ShortString& name, GroupRecord& group);
bool IsMember(std::int32_t userId, const GroupRecord& group);
bool AddMember(std::int32_t userId, const GroupRecord& group);
bool RemoveMember(std::int32_t userId, const GroupRecord& group);
bool ReadShare(std::int32_t id, ShareRecord& share);
bool WriteShare(ShareRecord& share);

/// What an add-or-update did with the record it was given.
enum TStoreResult : std::uint8_t {
    srUpdated, // replaced the record with the same key (deleted or not)
    srFreeId,  // took the id of the first record marked deleted
    srNewId,   // appended under the next id
    srFailed,  // the file could not be opened, read or written
};

/// Adds or updates under one exclusive open of the file, so that two managers at work at once
/// neither take the same free id nor store one key twice: the record replaces the first record
/// with the same key (user name, group name, share local path), else the first deleted record,
/// else it is appended. Sets Id to the position written.
TStoreResult StoreUser(UserRecord& user);
TStoreResult StoreGroup(GroupRecord& group);
TStoreResult StoreShare(ShareRecord& share);

/// What a change of one stored record did.
enum TChangeResult : std::uint8_t {
    crChanged,  // written
    crNoRecord, // no such record (no file, id out of range, or no such name)
    crRefused,  // the record is there but the change does not apply to it
    crFailed,   // the file could not be opened, read or written
};

/// Sets the deleted mark of record id under one exclusive open; every other byte of the record
/// stays as it is on disk.
TChangeResult MarkUserDeleted(std::int32_t id);
TChangeResult MarkGroupDeleted(std::int32_t id);
TChangeResult MarkShareDeleted(std::int32_t id);

/// Replaces the password of the first user named name (deleted or not) with a verifier of
/// newText when oldText is its password (crRefused otherwise), under one exclusive open of the
/// users file; only the password field of the record changes.
TChangeResult ChangeUserPassword(const ShortString& name, std::string_view oldText, std::string_view newText);

/// Stores a verifier of text at the default cost in place of the password field of the user
/// the login found, once text was accepted as its password; under one exclusive open of the
/// users file, and only that field changes (user.Password too, when written). crRefused when
/// the record at the user's id has meanwhile been deleted or has another name or password.
TChangeResult RenewUserVerifier(UserRecord& user, std::string_view text);

/// Adds a completed transfer's figures to the counters of the live user with that id under one
/// exclusive open of the users file; only the four counters change, each stopping at the
/// largest 32-bit value instead of wrapping. False when there is no such live user or the
/// file could not be read or written.
bool AddUserStatistics(std::int32_t id, std::int64_t downloadKB, std::int32_t downloadCount,
                       std::int64_t uploadKB, std::int32_t uploadCount);

/// Every record of the shares file in file order, deleted ones included, read in one open:
/// one consistent view for work that asks many questions of the shares (a listing).
std::vector<ShareRecord> ReadAllShares();


/// True when text is the user's password (verifier, or password stored as text).
bool PasswordMatches(const UserRecord& user, std::string_view text);
/// Stores a fresh verifier of text in the user's Password field; false when none could be made.
bool SetPassword(UserRecord& user, std::string_view text);
