// Fuzz target: the string utilities that take client text (StrGetToken, StrCutField,
// StrGet, StrToIntDef0) and the parameter parser. Each cut consumes text, so a loop over
// them always ends, and a number is read the same way as by a plain reference reader.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/params.hpp"
#include "support/strings.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    __builtin_printf("invariant broken: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// Blanks, a sign, then decimal digits or "$" and one to eight hex digits, nothing after.
/// Decimal outside the 32-bit range is 0; hex is the 32-bit pattern, negated by a "-".
std::int32_t ReferenceInt(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-'))
    {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return 0;
    if (s.front() == '$')
    {
        s.remove_prefix(1);
        if (s.empty() || s.size() > 8)
            return 0;
        std::uint32_t bits = 0;
        for (char c : s)
        {
            if (HexValue(c) < 0)
                return 0;
            bits = bits * 16 + static_cast<std::uint32_t>(HexValue(c));
        }
        return static_cast<std::int32_t>(negative ? 0u - bits : bits);
    }
    std::int64_t value = 0;
    for (char c : s)
    {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL)
            return 0;
    }
    value = negative ? -value : value;
    if (value > 2147483647LL)
        return 0;
    return static_cast<std::int32_t>(value);
}

void CheckTokens(ShortString s)
{
    while (!s.empty())
    {
        const std::size_t before = s.size();
        const ShortString token = StrGetToken(s);
        if (s.size() >= before)
            Fail("StrGetToken took nothing", s);
        if (token.size() > before)
            Fail("token longer than its text", token);
    }
}

void CheckFields(ShortString s, char delim)
{
    while (!s.empty())
    {
        const std::size_t before = s.size();
        const ShortString field = StrCutField(s, delim);
        if (field.empty())
        {
            if (s.size() != before)
                Fail("StrCutField took text but gave no field", s);
            return;
        }
        if (s.size() != before - field.size() - 1 || field.view().find(delim) != std::string_view::npos)
            Fail("StrCutField cut in the wrong place", field);
    }
}

void CheckParams(const std::vector<std::string>& argv)
{
    // More than nine main parameters end the process by design; leave those out.
    // A word "--" ends the options; every word after it is a main parameter.
    int mains = 0;
    bool optionsEnded = false;
    for (const std::string& arg : argv)
    {
        std::size_t i = 0;
        while (i < arg.size())
        {
            while (i < arg.size() && static_cast<unsigned char>(arg[i]) <= ' ')
                ++i;
            const std::size_t start = i;
            while (i < arg.size() && static_cast<unsigned char>(arg[i]) > ' ')
                ++i;
            if (i == start)
                continue;
            const std::string_view word(arg.data() + start, i - start);
            if (!optionsEnded && word == "--")
                optionsEnded = true;
            else if (optionsEnded || (word[0] != '-' && word[0] != '/'))
                ++mains;
        }
    }
    if (mains > TParamList::kMaxMain)
        return;
    std::vector<std::string_view> args(argv.begin(), argv.end());
    const auto list = TParamList::Create(std::span<const std::string_view>(args));
    if (list->MainCount != mains)
        Fail("main parameter count", argv.empty() ? std::string_view() : argv[0]);
    for (int n = 1; n <= list->MainCount; ++n)
        if (list->Main(n).empty() || list->Main(n).size() > TParamList::kMaxLength)
            Fail("main parameter empty or too long", list->Main(n));
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (list->Value(letter).size() > TParamList::kMaxLength)
            Fail("option value too long", list->Value(letter));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const char delim = in.ConsumeIntegral<char>();
    const std::string text = in.ConsumeRandomLengthString(300);
    const ShortString s(text);

    CheckTokens(s);
    CheckFields(s, delim);
    ShortString rest = s;
    const std::string end(1, delim);
    StrGet(rest, "", end);
    StrGet(rest, end, end, {ghNoDeleteResult, ghIncludeDelimiter});
    if (StrToIntDef0(text) != ReferenceInt(text))
        Fail("StrToIntDef0 differs from the reference", text);

    std::vector<std::string> argv;
    while (in.remaining_bytes() > 0 && argv.size() < 16)
        argv.push_back(in.ConsumeRandomLengthString(100));
    CheckParams(argv);
    return 0;
}
