// Text operations on ShortString: cutting fields and tokens, stripping, padding, case
// folding and number conversion. Positions are 0-based; results are cut at 255 bytes.
#include "support/strings.hpp"
#include "support/ascii.hpp"

#include <array>
#include <limits>
#include <type_traits>

namespace
{

constexpr char kBlank = ' ';
constexpr char kQuote = '"';

// Code page 865 letters that have capitals of their own: a-ring, ae, o-stroke.
constexpr unsigned char kLowerARing = 134, kUpperARing = 143;
constexpr unsigned char kLowerAe = 145, kUpperAe = 146;
constexpr unsigned char kLowerOStroke = 155, kUpperOStroke = 157;

std::size_t FindAnyOf(std::string_view s, std::string_view set)
{
    return set.empty() ? std::string_view::npos : s.find_first_of(set);
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

TCharSet CharSetOf(std::string_view chars)
{
    TCharSet set;
    for (char c : chars)
        set.set(static_cast<unsigned char>(c));
    return set;
}

ShortString StrStrip(const ShortString& s, const TCharSet& chars, SStrStripHow how)
{
    auto inSet = [&chars](char c) { return chars.test(static_cast<unsigned char>(c)); };
    ShortString result;
    if (how.Has(shAll))
    {
        for (char c : s)
            if (!inSet(c))
                result += c;
        return result;
    }
    std::size_t first = 0;
    std::size_t last = s.size();
    if (how.Has(shFront))
        while (first < last && inSet(s[first]))
            ++first;
    if (how.Has(shEnd))
        while (last > first && inSet(s[last - 1]))
            --last;
    return ShortString(s.view().substr(first, last - first));
}

ShortString StrGet(ShortString& s, std::string_view startDelim, std::string_view endDelim, SStrGetHow how)
{
    const std::string_view text = s.view();
    const bool asSets = how.Has(ghSetOfChars);
    // With ghSetOfChars each delimiter is a set of single characters, any one of which ends
    // (or starts) the piece; the delimiter found is then one character long.
    std::size_t startPos = 0;
    std::size_t startLen = 0;
    if (!startDelim.empty())
    {
        startPos = asSets ? FindAnyOf(text, startDelim) : text.find(startDelim);
        startLen = asSets ? 1 : startDelim.size();
    }
    std::size_t endPos = text.size();
    std::size_t endLen = 0;
    if (!endDelim.empty())
    {
        // The end delimiter is looked for in the whole text, not only after the start.
        endPos = asSets ? FindAnyOf(text, endDelim) : text.find(endDelim);
        endLen = asSets ? 1 : endDelim.size();
    }
    if (startPos == std::string_view::npos || endPos == std::string_view::npos || endPos < startPos)
        return {};

    ShortString result;
    if (how.Has(ghIncludeDelimiter))
        result = text.substr(startPos, endPos - startPos + endLen);
    else if (endPos >= startPos + startLen)
        result = text.substr(startPos + startLen, endPos - startPos - startLen);
    // (delimiters that overlap leave nothing between them: the result stays empty)

    if (!how.Has(ghNoDeleteResult))
        s.Erase(startPos, endPos - startPos + endLen);
    return result;
}

ShortString StrCutField(ShortString& s, char delim)
{
    const std::size_t pos = s.Find(delim);
    if (pos == ShortString::npos || pos == 0)
        return {};
    ShortString result = s.Substr(0, pos);
    s.Erase(0, pos + 1);
    return result;
}

ShortString StrGetToken(ShortString& s)
{
    s = StrStrip(s, CharSetOf(" "), {shFront, shEnd});
    std::size_t endPos;
    if (!s.empty() && s[0] == kQuote)
    {
        s.Erase(0, 1);
        endPos = s.Find(kQuote);
    }
    else
    {
        // A semicolon ends the token only when the text holds no blank at all.
        endPos = s.Find(kBlank);
        if (endPos == ShortString::npos)
            endPos = s.Find(';');
    }
    if (endPos == ShortString::npos)
        endPos = s.size();
    ShortString result = s.Substr(0, endPos);
    if (endPos < s.size() && s[endPos] == kQuote)
        ++endPos;
    // The token, its closing quote if any, and the one character after it.
    s.Erase(0, endPos + 1);
    return result;
}

ShortString StrFit(const ShortString& s, std::size_t width, char fill)
{
    width = std::min(width, ShortString::kCapacity);
    ShortString result = s.Substr(0, width);
    while (result.size() < width)
        result += fill;
    return result;
}

char UpCaseNordic(char ch)
{
    const auto b = static_cast<unsigned char>(ch);
    if (IsAsciiLetter(ch))
        return AsciiUpper(ch);
    switch (b)
    {
    case kLowerARing:
        return static_cast<char>(kUpperARing);
    case kLowerAe:
        return static_cast<char>(kUpperAe);
    case kLowerOStroke:
        return static_cast<char>(kUpperOStroke);
    default:
        return ch;
    }
}

ShortString StrUpperNordic(const ShortString& s)
{
    ShortString result = s;
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = UpCaseNordic(result[i]);
    return result;
}

ShortString StrUpperAscii(const ShortString& s)
{
    ShortString result = s;
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = AsciiUpper(result[i]);
    return result;
}

bool StrContains(std::string_view sub, std::string_view s)
{
    return !sub.empty() && s.find(sub) != std::string_view::npos;
}

ShortString IntToStrPad(std::int32_t value, std::size_t width)
{
    // Built in a local buffer: the magnitude of the most negative value does not fit int32.
    std::array<char, 12> digits{};
    std::size_t n = 0;
    std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do
    {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[n++] = '-';
    ShortString text;
    while (n > 0)
        text += digits[--n];

    if (width == 0)
        return text;
    width = std::min(width, ShortString::kCapacity);
    if (text.size() > width)
        return ShortString(std::string_view("Err").substr(0, width));
    ShortString result;
    while (result.size() + text.size() < width)
        result += '0';
    result += text;
    return result;
}

namespace
{

/// The number reader for a signed width: leading blanks, an optional sign, then decimal digits
/// up to the type's largest value (the most negative one with a minus sign), or "$" and up to
/// two hex digits per byte taken as the bit pattern, which a sign then negates. Anything else,
/// to the end of the text, gives 0.
template <class TInt> TInt ReadNumberDef0(std::string_view s)
{
    using TUnsigned = std::make_unsigned_t<TInt>;
    std::size_t i = 0;
    while (i < s.size() && s[i] == kBlank)
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size())
        return 0;

    TUnsigned magnitude = 0;
    if (s[i] == '$')
    {
        ++i;
        const std::size_t digits = s.size() - i;
        if (digits == 0 || digits > 2 * sizeof(TInt))
            return 0;
        for (; i < s.size(); ++i)
        {
            const int d = HexDigitValue(s[i]);
            if (d < 0)
                return 0;
            magnitude = static_cast<TUnsigned>(magnitude * 16 + static_cast<TUnsigned>(d));
        }
        // Hexadecimal is the bit pattern: all ones is -1, and a sign negates it.
        return static_cast<TInt>(negative ? TUnsigned{0} - magnitude : magnitude);
    }

    const TUnsigned limit = static_cast<TUnsigned>(std::numeric_limits<TInt>::max()) + (negative ? 1u : 0u);
    for (; i < s.size(); ++i)
    {
        if (s[i] < '0' || s[i] > '9')
            return 0;
        const auto digit = static_cast<TUnsigned>(s[i] - '0');
        // magnitude * 10 + digit > limit, asked without overflowing.
        if (magnitude > (limit - digit) / 10)
            return 0;
        magnitude = static_cast<TUnsigned>(magnitude * 10 + digit);
    }
    return static_cast<TInt>(negative ? TUnsigned{0} - magnitude : magnitude);
}

} // namespace

std::int32_t StrToIntDef0(std::string_view s)
{
    return ReadNumberDef0<std::int32_t>(s);
}

std::int64_t StrToInt64Def0(std::string_view s)
{
    return ReadNumberDef0<std::int64_t>(s);
}

ShortString IntToHexTrim(std::uint32_t value)
{
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    ShortString result;
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4)
    {
        const auto nibble = (value >> shift) & 0xFu;
        if (nibble != 0)
            started = true;
        if (started)
            result += kHexDigits[nibble];
    }
    return result;
}

ShortString AccessFlagsToStr(std::uint8_t flags)
{
    constexpr std::string_view kLetters = "rwxvn";
    ShortString result;
    for (std::size_t bit = 0; bit < kLetters.size(); ++bit)
        result += (flags >> bit) & 1u ? kLetters[bit] : '-';
    return result;
}
