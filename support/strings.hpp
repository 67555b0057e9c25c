// Text operations on ShortString: cutting fields and tokens, stripping, padding,
// case folding and number conversion, with the exact quirks the protocol relies on.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>

#include "support/short_string.hpp"

enum TStrStripHow : std::uint8_t { shFront, shEnd, shAll };
/// A set of TStrStripHow members, one bit each.
struct SStrStripHow
{
    std::uint8_t Bits = 0;
    constexpr SStrStripHow() = default;
    constexpr SStrStripHow(std::initializer_list<TStrStripHow> members)
    {
        for (auto m : members)
            Bits |= static_cast<std::uint8_t>(1u << m);
    }
    constexpr bool Has(TStrStripHow m) const { return (Bits >> m) & 1u; }
};

enum TStrGetHow : std::uint8_t { ghSetOfChars, ghNoDeleteResult, ghIncludeDelimiter };
/// A set of TStrGetHow members, one bit each.
struct SStrGetHow
{
    std::uint8_t Bits = 0;
    constexpr SStrGetHow() = default;
    constexpr SStrGetHow(std::initializer_list<TStrGetHow> members)
    {
        for (auto m : members)
            Bits |= static_cast<std::uint8_t>(1u << m);
    }
    constexpr bool Has(TStrGetHow m) const { return (Bits >> m) & 1u; }
};

/// A set of the 256 byte values.
using TCharSet = std::bitset<256>;
/// Builds a character set from the bytes of chars.
TCharSet CharSetOf(std::string_view chars);

/// S with the characters of Chars removed at the front, end or everywhere, as How says.
ShortString StrStrip(const ShortString& s, const TCharSet& chars, SStrStripHow how);
/// The piece of S between StartDelim and EndDelim; S loses it unless ghNoDeleteResult.
ShortString StrGet(ShortString& s, std::string_view startDelim, std::string_view endDelim, SStrGetHow how = {});
/// The text before the first Delim when Delim occurs after the first character; S loses it and Delim.
ShortString StrCutField(ShortString& s, char delim);
/// The first word or quoted phrase of S; S loses it and the one character that ended it.
ShortString StrGetToken(ShortString& s);
/// S cut, or padded on the right with Fill, to exactly Width characters.
ShortString StrFit(const ShortString& s, std::size_t width, char fill = ' ');
/// ASCII a-z and the code page 865 letters a-ring, ae and o-stroke in upper case.
char UpCaseNordic(char ch);
ShortString StrUpperNordic(const ShortString& s);
/// a-z made upper case; every other byte unchanged.
ShortString StrUpperAscii(const ShortString& s);
/// True when Sub occurs in S; an empty Sub gives false.
bool StrContains(std::string_view sub, std::string_view s);
/// Decimal text of Value zero-padded to Width; "Err" cut to Width when it does not fit.
ShortString IntToStrPad(std::int32_t value, std::size_t width);
/// 32-bit value of S (decimal, or $ and up to eight hex digits); 0 when S is not a number.
std::int32_t StrToIntDef0(std::string_view s);
/// StrToIntDef0 widened to 64 bits: decimal up to the 64-bit limits, or $ and up to sixteen
/// hex digits; 0 when S is not a number.
std::int64_t StrToInt64Def0(std::string_view s);
/// Upper-case hexadecimal digits of the 32-bit value without leading zeros; 0 gives empty text.
ShortString IntToHexTrim(std::uint32_t value);
/// Five characters r, w, x, v, n for bits 0 to 4, "-" for a clear bit.
ShortString AccessFlagsToStr(std::uint8_t flags);
