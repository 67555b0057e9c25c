// Fuzz target: the account-record decoders. Any stored record of the right size decodes
// without fault, and encoding the decoded record gives back every byte the codec keeps:
// all of them except text bytes past a text's length (written as zeros) and length bytes
// beyond a text's capacity (taken as the capacity).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "accounts/record_codec.hpp"

namespace
{

/// Offset and capacity of a length-prefixed text.
using TText = std::pair<std::size_t, std::size_t>;

/// The bytes a faithful codec gives back for input: its texts with their length clamped to
/// the capacity and the unused part zeroed.
template <std::size_t N> std::array<std::uint8_t, N> Canonical(std::array<std::uint8_t, N> bytes,
                                                                 std::initializer_list<TText> texts)
{
    for (const auto& [offset, capacity] : texts)
    {
        const std::size_t length = std::min<std::size_t>(bytes[offset], capacity);
        bytes[offset] = static_cast<std::uint8_t>(length);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 1 + length),
                  bytes.begin() + static_cast<std::ptrdiff_t>(offset + 1 + capacity), std::uint8_t{0});
    }
    return bytes;
}

template <std::size_t N, typename TDecode, typename TEncode>
void RoundTrip(const std::uint8_t* data, std::size_t size, TDecode decode, TEncode encode,
               std::initializer_list<TText> texts)
{
    std::array<std::uint8_t, N> bytes{};
    std::memcpy(bytes.data(), data, std::min(size, N));
    const auto record = decode(bytes);
    std::array<std::uint8_t, N> again{};
    encode(record, again);
    if (again != Canonical(bytes, texts))
    {
        for (std::size_t i = 0; i < N; ++i)
            if (again[i] != Canonical(bytes, texts)[i])
            {
                __builtin_printf("record of %zu bytes: byte %zu changed\n", N, i);
                break;
            }
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the record kind, so one corpus serves all four files.
    const std::uint8_t kind = data[0] % 4;
    ++data;
    --size;
    switch (kind)
    {
    case 0: {
        namespace L = UserLayout;
        RoundTrip<kUserRecordSize>(data, size, DecodeUser, EncodeUser,
                                   {{L::kFullName, L::kFullNameCapacity},
                                    {L::kComment, L::kCommentCapacity},
                                    {L::kHomeDir, L::kHomeDirCapacity},
                                    {L::kUserName, L::kUserNameCapacity}});
        break;
    }
    case 1:
        RoundTrip<kGroupRecordSize>(data, size, DecodeGroup, EncodeGroup,
                                    {{GroupLayout::kGroupName, GroupLayout::kGroupNameCapacity}});
        break;
    case 2:
        RoundTrip<kMemberRecordSize>(data, size, DecodeMember, EncodeMember, {});
        break;
    default:
        RoundTrip<kShareRecordSize>(data, size, DecodeShare, EncodeShare,
                                    {{ShareLayout::kLocalPath, ShareLayout::kLocalPathCapacity},
                                     {ShareLayout::kFtpPath, ShareLayout::kFtpPathCapacity}});
        break;
    }
    return 0;
}
