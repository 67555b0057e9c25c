// Byte images of the four account-file records, field by field at fixed offsets.
#include "accounts/record_codec.hpp"

#include <algorithm>
#include <span>

// Converts the four account records to fixed-size byte images and back. Each encoder clears the
// image and then places the fields at the offsets of its layout namespace. The matching decoder
// reads the same offsets, so a layout change must reach both. All of them go through a few helpers
// for integers, texts and raw arrays, which check no offset against the image size. The assertions
// here therefore tie raw array sizes to what follows them, stopping the build when an array and
// its offsets disagree.
static_assert(UserLayout::kReserved1 + std::tuple_size_v<decltype(UserRecord::Reserved1)> ==
              UserLayout::kRecordFlags);
// The offsets leave 333 - 300 = 33 bytes for the password, so an array of another size would
// overlap the flags or leave a gap.
static_assert(UserLayout::kPassword + std::tuple_size_v<decltype(UserRecord::Password)> ==
              UserLayout::kUserFlags);
static_assert(GroupLayout::kReserved + std::tuple_size_v<decltype(GroupRecord::Reserved)> ==
              GroupLayout::kRecordFlags);
static_assert(MemberLayout::kReserved + std::tuple_size_v<decltype(MemberRecord::Reserved)> ==
              kMemberRecordSize);
static_assert(ShareLayout::kReserved + std::tuple_size_v<decltype(ShareRecord::Reserved)> ==
              ShareLayout::kRecordFlags);

namespace
{

using TBytes = std::span<std::uint8_t>;
using TConstBytes = std::span<const std::uint8_t>;

void PutInt32(TBytes bytes, std::size_t offset, std::int32_t value)
{
    // Shifting the unsigned value gives negative numbers a fixed byte pattern: -2 becomes
    // 0xFFFFFFFE and is stored as FE FF FF FF.
    const auto u = static_cast<std::uint32_t>(value);
    // Lowest byte first whatever the host's byte order: 1000 (0x3E8) is stored as E8 03 00 00.
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::int32_t GetInt32(TConstBytes bytes, std::size_t offset)
{
    std::uint32_t u = 0;
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    for (std::size_t i = 0; i < 4; ++i)
        u |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return static_cast<std::int32_t>(u);
}

/// Length byte, then the text cut to capacity, then zeros up to the capacity.
void PutText(TBytes bytes, std::size_t offset, std::size_t capacity, const ShortString& text)
{
    // The cut is silent: 40 characters for a capacity of 32 are stored as length 32 and the first
    // 32 characters.
    const std::size_t length = std::min(text.size(), capacity);
    bytes[offset] = static_cast<std::uint8_t>(length);
    // Zeros go in before the text, so nothing of a longer earlier text survives behind a shorter
    // one. The field takes capacity + 1 bytes, the length byte included.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 1), capacity, std::uint8_t{0});
    std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), length,
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + 1));
}

ShortString GetText(TConstBytes bytes, std::size_t offset, std::size_t capacity)
{
    // A stored length of 200 in a field of capacity 32 yields 32 characters.
    const std::size_t length = std::min<std::size_t>(bytes[offset], capacity);
    const auto* first = reinterpret_cast<const char*>(bytes.data() + offset + 1);
    return ShortString(std::string_view(first, length));
}

// Copies the whole array, its size taken from the type; the caller's offset must leave room for N
// bytes.
template <std::size_t N> void PutRaw(TBytes bytes, std::size_t offset, const std::array<std::uint8_t, N>& raw)
{
    std::copy(raw.begin(), raw.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

template <std::size_t N> void GetRaw(TConstBytes bytes, std::size_t offset, std::array<std::uint8_t, N>& raw)
{
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, raw.begin());
}

} // namespace

void EncodeUser(const UserRecord& user, TUserBytes& bytes)
{
    namespace L = UserLayout;
    bytes.fill(0);
    PutRaw(bytes, L::kReserved0, user.Reserved0);
    PutInt32(bytes, L::kDownloadKB, user.DownloadKB);
    PutInt32(bytes, L::kDownloadCount, user.DownloadCount);
    PutInt32(bytes, L::kUploadKB, user.UploadKB);
    PutInt32(bytes, L::kUploadCount, user.UploadCount);
    // One byte only, so the next integer starts at the odd offset 35; writing it byte by byte
    // needs no alignment.
    bytes[L::kRatioKind] = user.RatioKind;
    PutInt32(bytes, L::kRatioValue, user.RatioValue);
    PutText(bytes, L::kFullName, L::kFullNameCapacity, user.FullName);
    PutText(bytes, L::kComment, L::kCommentCapacity, user.Comment);
    PutText(bytes, L::kHomeDir, L::kHomeDirCapacity, user.HomeDir);
    bytes[L::kUserType] = user.UserType;
    PutText(bytes, L::kUserName, L::kUserNameCapacity, user.UserName);
    // Kept raw because a verifier holds binary salt and digest bytes; all 33 bytes pass through
    // unchanged.
    PutRaw(bytes, L::kPassword, user.Password);
    bytes[L::kUserFlags] = user.UserFlags;
    PutRaw(bytes, L::kReserved1, user.Reserved1);
    bytes[L::kRecordFlags] = user.RecordFlags;
}

UserRecord DecodeUser(const TUserBytes& bytes)
{
    namespace L = UserLayout;
    UserRecord user;
    GetRaw(bytes, L::kReserved0, user.Reserved0);
    user.DownloadKB = GetInt32(bytes, L::kDownloadKB);
    user.DownloadCount = GetInt32(bytes, L::kDownloadCount);
    user.UploadKB = GetInt32(bytes, L::kUploadKB);
    user.UploadCount = GetInt32(bytes, L::kUploadCount);
    user.RatioKind = bytes[L::kRatioKind];
    user.RatioValue = GetInt32(bytes, L::kRatioValue);
    user.FullName = GetText(bytes, L::kFullName, L::kFullNameCapacity);
    user.Comment = GetText(bytes, L::kComment, L::kCommentCapacity);
    user.HomeDir = GetText(bytes, L::kHomeDir, L::kHomeDirCapacity);
    user.UserType = bytes[L::kUserType];
    user.UserName = GetText(bytes, L::kUserName, L::kUserNameCapacity);
    // The length byte arrives unchecked here, so code reading the password as text has to limit it
    // itself.
    GetRaw(bytes, L::kPassword, user.Password);
    user.UserFlags = bytes[L::kUserFlags];
    GetRaw(bytes, L::kReserved1, user.Reserved1);
    user.RecordFlags = bytes[L::kRecordFlags];
    return user;
}

void EncodeGroup(const GroupRecord& group, TGroupBytes& bytes)
{
    namespace L = GroupLayout;
    bytes.fill(0);
    PutText(bytes, L::kGroupName, L::kGroupNameCapacity, group.GroupName);
    PutRaw(bytes, L::kReserved, group.Reserved);
    bytes[L::kRecordFlags] = group.RecordFlags;
}

GroupRecord DecodeGroup(const TGroupBytes& bytes)
{
    namespace L = GroupLayout;
    GroupRecord group;
    group.GroupName = GetText(bytes, L::kGroupName, L::kGroupNameCapacity);
    GetRaw(bytes, L::kReserved, group.Reserved);
    group.RecordFlags = bytes[L::kRecordFlags];
    return group;
}

// The members image has no texts and no flags byte; its reserved bytes run to the end of the
// record.
void EncodeMember(const MemberRecord& member, TMemberBytes& bytes)
{
    namespace L = MemberLayout;
    bytes.fill(0);
    PutInt32(bytes, L::kUserId, member.UserId);
    PutInt32(bytes, L::kGroupId, member.GroupId);
    PutRaw(bytes, L::kReserved, member.Reserved);
}

MemberRecord DecodeMember(const TMemberBytes& bytes)
{
    namespace L = MemberLayout;
    MemberRecord member;
    member.UserId = GetInt32(bytes, L::kUserId);
    member.GroupId = GetInt32(bytes, L::kGroupId);
    GetRaw(bytes, L::kReserved, member.Reserved);
    return member;
}

void EncodeShare(const ShareRecord& share, TShareBytes& bytes)
{
    namespace L = ShareLayout;
    bytes.fill(0);
    PutInt32(bytes, L::kOwnerUserId, share.OwnerUserId);
    bytes[L::kOwnerAccess] = share.OwnerAccess;
    PutInt32(bytes, L::kGroupId, share.GroupId);
    bytes[L::kGroupAccess] = share.GroupAccess;
    bytes[L::kEveryoneAccess] = share.EveryoneAccess;
    // The capacity of 255 is the most a length byte can express; the field fills offsets 11 to
    // 266, right up to the FTP path at 267.
    PutText(bytes, L::kLocalPath, L::kLocalPathCapacity, share.LocalPath);
    PutText(bytes, L::kFtpPath, L::kFtpPathCapacity, share.FtpPath);
    PutRaw(bytes, L::kReserved, share.Reserved);
    bytes[L::kRecordFlags] = share.RecordFlags;
}

ShareRecord DecodeShare(const TShareBytes& bytes)
{
    namespace L = ShareLayout;
    ShareRecord share;
    share.OwnerUserId = GetInt32(bytes, L::kOwnerUserId);
    share.OwnerAccess = bytes[L::kOwnerAccess];
    share.GroupId = GetInt32(bytes, L::kGroupId);
    share.GroupAccess = bytes[L::kGroupAccess];
    share.EveryoneAccess = bytes[L::kEveryoneAccess];
    // With a capacity of 255 every possible length byte is in range, so the limit in GetText never
    // shortens these two paths.
    share.LocalPath = GetText(bytes, L::kLocalPath, L::kLocalPathCapacity);
    share.FtpPath = GetText(bytes, L::kFtpPath, L::kFtpPathCapacity);
    GetRaw(bytes, L::kReserved, share.Reserved);
    share.RecordFlags = bytes[L::kRecordFlags];
    return share;
}

// The span may have any size, but offset + 4 must not exceed it; nothing here checks that.
std::int32_t GetStoredInt32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return GetInt32(bytes, offset);
}

// Touches four bytes only. Decoding and encoding the whole record instead would also zero whatever
// lies behind the end of its texts.
void PutStoredInt32(std::span<std::uint8_t> bytes, std::size_t offset, std::int32_t value)
{
    PutInt32(bytes, offset, value);
}
