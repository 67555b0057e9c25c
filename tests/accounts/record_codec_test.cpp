// Tests of the record byte images: hand-made records, built byte by byte at the offsets the
// files use, decoded field by field; and re-encoding that keeps reserved bytes.
#include "accounts/record_codec.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace
{

// The fixtures below are written with literal offsets on purpose: they must not share the
// codec's offset constants, or a shifted constant would shift the fixture with it.

void PutLe32(std::span<std::uint8_t> b, std::size_t offset, std::uint32_t v)
{
    // The lowest byte goes first: 0x11223344 at offset 18 puts 44 33 22 11 into bytes 18 to 21.
    // Writing byte by byte also works at unaligned offsets such as 5 and 35.
    b[offset] = static_cast<std::uint8_t>(v & 0xFF);
    b[offset + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    b[offset + 2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    b[offset + 3] = static_cast<std::uint8_t>((v >> 24) & 0xFF);
}

// Writes a length byte and then the characters, without a terminator: "Ann Example" at 39 puts 11
// into byte 39 and the text into 40 to 50. The rest of the field keeps what it held, and nothing
// checks the text against the field's capacity.
void PutStr(std::span<std::uint8_t> b, std::size_t offset, const std::string& s)
{
    b[offset] = static_cast<std::uint8_t>(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        b[offset + 1 + i] = static_cast<std::uint8_t>(s[i]);
}

// Byte i becomes seed + 7 * i + 1, cut to eight bits. Because 7 is odd, a value comes back only
// after 256 bytes, so a copy shifted by a few bytes does not compare equal.
void Fill(std::span<std::uint8_t> b, std::size_t from, std::size_t count, std::uint8_t seed)
{
    for (std::size_t i = 0; i < count; ++i)
        b[from + i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
}

TUserBytes UserFixture(bool reservedPattern)
{
    TUserBytes b{};
    if (reservedPattern)
    {
        // The two areas are bytes 0 to 17 and 334 to 1022. They end right before DownloadKB at 18
        // and RecordFlags at 1023, so no field below overwrites the pattern.
        Fill(b, 0, 18, 0x10);
        Fill(b, 334, 689, 0x20);
    }
    PutLe32(b, 18, 0x11223344);    // DownloadKB
    PutLe32(b, 22, 7);             // DownloadCount
    PutLe32(b, 26, 0xFFFFFFFE);    // UploadKB = -2
    PutLe32(b, 30, 0x7FFFFFFF);    // UploadCount
    b[34] = 1;                     // RatioKind
    PutLe32(b, 35, 0x00050004);    // RatioValue
    PutStr(b, 39, "Ann Example");  // FullName
    PutStr(b, 72, "a comment");    // Comment
    PutStr(b, 137, "C:/home/ann"); // HomeDir
    b[266] = 1;                    // UserType
    PutStr(b, 267, "ann");         // UserName
    PutStr(b, 300, "secret");      // Password (as text)
    b[333] = 1;                    // UserFlags
    b[1023] = 1;                   // RecordFlags
    return b;
}

TShareBytes ShareFixture(bool reservedPattern)
{
    TShareBytes b{};
    // Bytes 523 to 1022, the last one before the record flags at 1023.
    if (reservedPattern)
        Fill(b, 523, 500, 0x30);
    PutLe32(b, 0, 0x01020304); // OwnerUserId
    b[4] = 0x0B;               // OwnerAccess
    PutLe32(b, 5, 0x0A0B0C0D); // GroupId, unaligned
    b[9] = 0x01;               // GroupAccess
    b[10] = 0x10;              // EveryoneAccess
    PutStr(b, 11, "C:/FTP/pub");
    PutStr(b, 267, "/pub");
    b[1023] = 1;
    return b;
}

TEST(RecordCodecTest, DecodesHandMadeUserRecord)
{
    const UserRecord u = DecodeUser(UserFixture(true));
    EXPECT_EQ(u.DownloadKB, 0x11223344);
    EXPECT_EQ(u.DownloadCount, 7);
    EXPECT_EQ(u.UploadKB, -2);
    EXPECT_EQ(u.UploadCount, 0x7FFFFFFF);
    EXPECT_EQ(u.RatioKind, 1);
    EXPECT_EQ(u.RatioValue, 0x00050004);
    EXPECT_EQ(u.FullName, "Ann Example");
    EXPECT_EQ(u.Comment, "a comment");
    EXPECT_EQ(u.HomeDir, "C:/home/ann");
    EXPECT_EQ(u.UserType, 1);
    EXPECT_EQ(u.UserName, "ann");
    // Password is decoded as raw bytes with the length byte still at index 0, so the text starts
    // at index 1.
    EXPECT_EQ(u.Password[0], 6);
    EXPECT_EQ(std::string(u.Password.begin() + 1, u.Password.begin() + 7), "secret");
    EXPECT_EQ(u.UserFlags, 1);
    EXPECT_TRUE(u.Deleted());
    EXPECT_EQ(u.Reserved0[0], 0x11);
    // Index 688 is byte 334 + 688 = 1022, the last reserved one. 0x20 + 4816 + 1 is 4849, which
    // leaves 0xF1 in a byte.
    EXPECT_EQ(u.Reserved1[688], static_cast<std::uint8_t>(0x20 + 688 * 7 + 1));
}

TEST(RecordCodecTest, DecodesHandMadeShareRecordWithUnalignedIds)
{
    const ShareRecord s = DecodeShare(ShareFixture(false));
    EXPECT_EQ(s.OwnerUserId, 0x01020304);
    EXPECT_EQ(s.OwnerAccess, 0x0B);
    EXPECT_EQ(s.GroupId, 0x0A0B0C0D);
    EXPECT_EQ(s.GroupAccess, 0x01);
    EXPECT_EQ(s.EveryoneAccess, 0x10);
    EXPECT_EQ(s.LocalPath, "C:/FTP/pub");
    EXPECT_EQ(s.FtpPath, "/pub");
    EXPECT_TRUE(s.Deleted());
}

TEST(RecordCodecTest, DecodesHandMadeGroupAndMemberRecords)
{
    TGroupBytes g{};
    PutStr(g, 0, "staff");
    // The deleted mark is in the last byte of the 256-byte group record.
    g[255] = 1;
    const GroupRecord group = DecodeGroup(g);
    EXPECT_EQ(group.GroupName, "staff");
    EXPECT_TRUE(group.Deleted());

    TMemberBytes m{};
    PutLe32(m, 0, 42);
    PutLe32(m, 4, 0xFFFFFFFF);
    Fill(m, 8, 8, 0x40); // reserved bytes: readers ignore them
    const MemberRecord member = DecodeMember(m);
    EXPECT_EQ(member.UserId, 42);
    // The ids are signed: four FF bytes read back as -1.
    EXPECT_EQ(member.GroupId, -1);
}

TEST(RecordCodecTest, ReencodingKeepsEveryByteIncludingReservedAreas)
{
    const TUserBytes user = UserFixture(true);
    TUserBytes userOut{};
    EncodeUser(DecodeUser(user), userOut);
    EXPECT_EQ(userOut, user);

    const TShareBytes share = ShareFixture(true);
    TShareBytes shareOut{};
    EncodeShare(DecodeShare(share), shareOut);
    EXPECT_EQ(shareOut, share);

    TGroupBytes group{};
    PutStr(group, 0, "ops");
    // Fills bytes 33 to 254, from behind the name field up to the flags byte at 255.
    Fill(group, 33, 222, 0x50);
    TGroupBytes groupOut{};
    EncodeGroup(DecodeGroup(group), groupOut);
    EXPECT_EQ(groupOut, group);

    TMemberBytes member{};
    PutLe32(member, 0, 3);
    PutLe32(member, 4, 9);
    Fill(member, 8, 8, 0x60);
    TMemberBytes memberOut{};
    EncodeMember(DecodeMember(member), memberOut);
    EXPECT_EQ(memberOut, member);
}

TEST(RecordCodecTest, NewRecordsEncodeAsZeroBytes)
{
    TUserBytes user;
    // Starting from 0xEE instead of zero shows that the encoder writes every byte, reserved areas
    // included; a skipped byte would keep its 0xEE.
    user.fill(0xEE);
    EncodeUser(UserRecord{}, user);
    EXPECT_EQ(user, TUserBytes{});
    TShareBytes share;
    share.fill(0xEE);
    EncodeShare(ShareRecord{}, share);
    EXPECT_EQ(share, TShareBytes{});
}

TEST(RecordCodecTest, OverlongTextIsCutToItsCapacityAndLeavesTheNextFieldAlone)
{
    UserRecord u;
    u.UserName = ShortString(std::string(40, 'n'));
    u.Password[0] = 0x5A;
    TUserBytes b{};
    EncodeUser(u, b);
    // The field is one length byte at 267 and 32 characters at 268 to 299. A 33rd character would
    // land on byte 300, where the password's 0x5A is.
    EXPECT_EQ(b[267], 32);
    EXPECT_EQ(b[299], 'n');
    EXPECT_EQ(b[300], 0x5A); // password length byte untouched
}

TEST(RecordCodecTest, DamagedLengthByteIsReadAsTheCapacity)
{
    TUserBytes b{};
    PutStr(b, 267, std::string(32, 'x'));
    // Taken literally, a length of 200 would read up to byte 467, through the password and flags
    // into the reserved area.
    b[267] = 200; // beyond the capacity of 32
    b[300] = 0;   // the next field
    const UserRecord u = DecodeUser(b);
    EXPECT_EQ(u.UserName.str(), std::string(32, 'x'));
}

} // namespace
