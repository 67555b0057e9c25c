// Fuzz target: the wildcard matcher against a slow reference matcher on the same name and
// pattern (both letter-case modes), and its step count against a budget linear in the name
// length for each pattern byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/ascii.hpp"
#include "support/wildmatch.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view name, std::string_view pattern)
{
    __builtin_printf("%s: name \"%.*s\" pattern \"%.*s\"\n", what, static_cast<int>(name.size()), name.data(),
                     static_cast<int>(pattern.size()), pattern.data());
    std::abort();
}

/// Whole-name match by the table of every (name suffix, pattern suffix) pair.
template <typename TSame> bool ReferenceMatch(std::string_view name, std::string_view pattern, TSame same)
{
    if (pattern == "*")
        return true;
    if (name.empty() || pattern.empty())
        return false;
    const std::size_t n = name.size();
    const std::size_t m = pattern.size();
    // rest[i][j]: name from i matches pattern from j.
    std::vector<std::vector<bool>> rest(n + 1, std::vector<bool>(m + 1, false));
    rest[n][m] = true;
    for (std::size_t j = m; j-- > 0;)
        rest[n][j] = pattern[j] == '*' && rest[n][j + 1];
    for (std::size_t i = n; i-- > 0;)
    {
        for (std::size_t j = m; j-- > 0;)
        {
            if (pattern[j] == '*')
                rest[i][j] = rest[i][j + 1] || rest[i + 1][j];
            else
                rest[i][j] = (pattern[j] == '?' || same(pattern[j], name[i])) && rest[i + 1][j + 1];
        }
    }
    return rest[0][0];
}

/// Runs the matcher counting its character comparisons against (n + 1) * (m + 1).
template <typename TSame> bool CountedMatch(std::string_view name, std::string_view pattern, TSame same)
{
    std::size_t steps = 0;
    const bool matched = WildMatchWith(name, pattern, [&](char a, char b) {
        ++steps;
        return same(a, b);
    });
    if (steps > (name.size() + 1) * (pattern.size() + 1))
        Fail("more steps than the budget", name, pattern);
    return matched;
}

void Compare(std::string_view name, std::string_view pattern)
{
    const auto exact = [](char a, char b) { return a == b; };
    const auto noCase = [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); };
    const bool byBytes = WildMatch(name, pattern);
    if (byBytes != ReferenceMatch(name, pattern, exact) || byBytes != CountedMatch(name, pattern, exact))
        Fail("WildMatch differs from the reference", name, pattern);
    const bool byLetters = WildMatchNoCase(name, pattern);
    if (byLetters != ReferenceMatch(name, pattern, noCase) || byLetters != CountedMatch(name, pattern, noCase))
        Fail("WildMatchNoCase differs from the reference", name, pattern);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The worst case the budget is about: a 255-byte name against 120 stars, every literal
    // part failing late. A matcher that backtracks into earlier stars would never finish.
    std::string pattern;
    for (int i = 0; i < 120; ++i)
        pattern += i % 2 ? "*a" : "*";
    pattern += "b";
    const std::string name(255, 'a');
    std::size_t steps = 0;
    const bool matched = WildMatchWith(name, pattern, [&](char a, char b) {
        ++steps;
        return a == b;
    });
    if (matched || steps > name.size() * pattern.size())
        Fail("120 stars against 255 bytes", name, pattern);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string name = in.ConsumeRandomLengthString(255);
    const std::string pattern = in.ConsumeRemainingBytesAsString();
    if (pattern.size() > 255)
        return 0;
    Compare(name, pattern);
    return 0;
}
