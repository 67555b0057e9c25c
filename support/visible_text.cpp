// Control bytes of client text written as visible characters, for the console and the log.
#include "support/visible_text.hpp"

#include <cstddef>

namespace
{

constexpr unsigned char kDel = 127;
constexpr unsigned char kC1First = 0x80, kC1Last = 0x9F;
constexpr unsigned char kContinuationFirst = 0x80, kContinuationLast = 0xBF;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsContinuation(unsigned char b)
{
    return b >= kContinuationFirst && b <= kContinuationLast;
}

// Length of the well-formed UTF-8 sequence of two or more bytes that starts at text[at], or 0.
// Overlong forms, surrogates and code points beyond U+10FFFF are not well formed.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned char secondFirst = kContinuationFirst, secondLast = kContinuationLast;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            secondFirst = 0xA0;
        else if (lead == 0xED)
            secondLast = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            secondFirst = 0x90;
        else if (lead == 0xF4)
            secondLast = 0x8F;
    }
    if (length == 0 || at + length > text.size())
        return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < secondFirst || second > secondLast)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!IsContinuation(static_cast<unsigned char>(text[at + i])))
            return 0;
    return length;
}

} // namespace

void AppendVisible(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();)
    {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 32)
        {
            out += '^';
            out += static_cast<char>(b + 64);
            ++i;
            continue;
        }
        if (b == kDel)
        {
            out += "^?";
            ++i;
            continue;
        }
        if (b < 0x80)
        {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (const std::size_t length = Utf8SequenceLength(text, i))
        {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (length == 2 && b == 0xC2 && second <= kC1Last)
            {
                // U+0080 to U+009F, which some terminals obey like their ESC sequences.
                out += "^[";
                out += static_cast<char>(second - 64);
            }
            else
                out += text.substr(i, length);
            i += length;
            continue;
        }
        if (b >= kC1First && b <= kC1Last)
        {
            // A C1 control to a terminal that reads single bytes (0x9B is CSI there).
            out += '<';
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0x0F];
            out += '>';
        }
        else
            out += static_cast<char>(b);
        ++i;
    }
}

std::string VisibleText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendVisible(out, text);
    return out;
}
