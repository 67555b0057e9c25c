// Fuzz target: the PORT argument read into address bytes and a port. Whatever the text, the
// reader ends without a fault; for the plain form h1,h2,h3,h4,p1,p2 of decimal numbers the
// result is the one a plain reference reader computes in wide arithmetic.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "session/port_argument.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    std::fprintf(stderr, "invariant broken: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

/// A field of decimal digits as the server reads it: its value, or 0 beyond 2147483647.
std::optional<std::uint64_t> PlainNumber(std::string_view field)
{
    if (field.empty() || field.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 2147483647u)
            value = 2147483648u; // stays out of range for the rest of the digits
    }
    return value > 2147483647u ? 0 : value;
}

/// The reference for h1,h2,h3,h4,p1,p2 with six plain numbers; nothing for any other text.
std::optional<TPortArgument> Reference(std::string_view text)
{
    std::array<std::uint64_t, 6> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i)
    {
        const std::size_t comma = i + 1 < numbers.size() ? text.find(',') : std::string_view::npos;
        if (i + 1 < numbers.size() && comma == std::string_view::npos)
            return std::nullopt;
        const std::optional<std::uint64_t> number = PlainNumber(text.substr(0, comma));
        if (!number)
            return std::nullopt;
        numbers[i] = *number;
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    TPortArgument expected;
    for (std::size_t i = 0; i < 4; ++i)
        expected.Addr[i] = static_cast<std::uint8_t>(numbers[i] & 0xFF);
    expected.Port = static_cast<std::uint16_t>((numbers[4] * 256 + numbers[5]) & 0xFFFF);
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, ShortString::kCapacity));
    const TPortArgument parsed = ParsePortArgument(ShortString(text));
    if (const std::optional<TPortArgument> expected = Reference(text))
    {
        if (parsed.Addr != expected->Addr)
            Fail("address bytes differ from the reference", text);
        if (parsed.Port != expected->Port)
            Fail("port differs from the reference", text);
    }
    return 0;
}
