// Byte images of the four account-file records: each field put and taken at its fixed offset,
// integers little-endian, texts as a length byte and a fixed capacity. No packed structs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "accounts/account_files.hpp"

using TUserBytes = std::array<std::uint8_t, kUserRecordSize>;
using TGroupBytes = std::array<std::uint8_t, kGroupRecordSize>;
using TMemberBytes = std::array<std::uint8_t, kMemberRecordSize>;
using TShareBytes = std::array<std::uint8_t, kShareRecordSize>;

/// Field offsets and text capacities of the users file.
namespace UserLayout
{
constexpr std::size_t kReserved0 = 0;
constexpr std::size_t kDownloadKB = 18;
constexpr std::size_t kDownloadCount = 22;
constexpr std::size_t kUploadKB = 26;
constexpr std::size_t kUploadCount = 30;
constexpr std::size_t kRatioKind = 34;
constexpr std::size_t kRatioValue = 35;
constexpr std::size_t kFullName = 39;
constexpr std::size_t kFullNameCapacity = 32;
constexpr std::size_t kComment = 72;
constexpr std::size_t kCommentCapacity = 64;
constexpr std::size_t kHomeDir = 137;
constexpr std::size_t kHomeDirCapacity = 128;
constexpr std::size_t kUserType = 266;
constexpr std::size_t kUserName = 267;
constexpr std::size_t kUserNameCapacity = 32;
constexpr std::size_t kPassword = 300; // length byte and 32 bytes, kept as raw bytes
constexpr std::size_t kUserFlags = 333;
constexpr std::size_t kReserved1 = 334;
constexpr std::size_t kRecordFlags = 1023;
} // namespace UserLayout

/// Field offsets and text capacities of the groups file.
namespace GroupLayout
{
constexpr std::size_t kGroupName = 0;
constexpr std::size_t kGroupNameCapacity = 32;
constexpr std::size_t kReserved = 33;
constexpr std::size_t kRecordFlags = 255;
} // namespace GroupLayout

/// Field offsets of the members file.
namespace MemberLayout
{
constexpr std::size_t kUserId = 0;
constexpr std::size_t kGroupId = 4;
constexpr std::size_t kReserved = 8;
} // namespace MemberLayout

/// Field offsets and text capacities of the shares file (no alignment between fields).
namespace ShareLayout
{
constexpr std::size_t kOwnerUserId = 0;
constexpr std::size_t kOwnerAccess = 4;
constexpr std::size_t kGroupId = 5;
constexpr std::size_t kGroupAccess = 9;
constexpr std::size_t kEveryoneAccess = 10;
constexpr std::size_t kLocalPath = 11;
constexpr std::size_t kLocalPathCapacity = 255;
constexpr std::size_t kFtpPath = 267;
constexpr std::size_t kFtpPathCapacity = 255;
constexpr std::size_t kReserved = 523;
constexpr std::size_t kRecordFlags = 1023;
} // namespace ShareLayout

/// Stored bytes of a record. Texts longer than their capacity are cut; the unused part of a
/// text's capacity is written as zero bytes; reserved areas are written as the record holds them.
void EncodeUser(const UserRecord& user, TUserBytes& bytes);
void EncodeGroup(const GroupRecord& group, TGroupBytes& bytes);
void EncodeMember(const MemberRecord& member, TMemberBytes& bytes);
void EncodeShare(const ShareRecord& share, TShareBytes& bytes);

/// Record from its stored bytes; Id is left 0 (the caller knows the position). A length byte
/// beyond a text's capacity is taken as the capacity, so a damaged record never reads into
/// the next field.
UserRecord DecodeUser(const TUserBytes& bytes);
GroupRecord DecodeGroup(const TGroupBytes& bytes);
MemberRecord DecodeMember(const TMemberBytes& bytes);
ShareRecord DecodeShare(const TShareBytes& bytes);

/// The little-endian 32-bit integer at offset of a record's stored bytes, and its update in
/// place, for changes that must leave every other byte of the record as it is.
std::int32_t GetStoredInt32(std::span<const std::uint8_t> bytes, std::size_t offset);
void PutStoredInt32(std::span<std::uint8_t> bytes, std::size_t offset, std::int32_t value);
