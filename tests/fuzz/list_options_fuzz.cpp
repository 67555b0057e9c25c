// Fuzz target: the option words at the front of a LIST or NLST argument. Whatever the text,
// the path left is a tail of the argument that starts with no "-", the flags are the
// starting ones plus one per option letter in the words taken, and two blanks after a word
// end the options (the second blank belongs to the path).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "session/listing.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    std::fprintf(stderr, "invariant broken: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

std::uint8_t LetterFlag(char letter)
{
    switch (letter)
    {
    case 'a':
        return loAll;
    case 'l':
        return loLong;
    case 's':
        return loShareBits;
    case 'C':
        return loColumns;
    case 'F':
        return loClassify;
    default:
        return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks LIST (long lines from the start) or NLST; the rest is the argument.
    const std::uint8_t start = (data[0] & 1) != 0 ? loLong : 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1),
                                std::min(size - 1, ShortString::kCapacity));

    ShortString argument(text);
    const std::uint8_t flags = TakeOptions(argument, start);
    const std::string_view path = argument.view();

    if (!text.starts_with('-'))
    {
        if (path != text || flags != start)
            Fail("an argument without options was changed", text);
        return 0;
    }
    // Taking a word drops the blanks at the end of the argument; the path is what follows
    // the last word taken.
    std::string_view trimmed = text;
    while (trimmed.ends_with(' '))
        trimmed.remove_suffix(1);
    if (!trimmed.ends_with(path))
        Fail("path is not a tail of the argument", text);
    if (path.starts_with('-'))
        Fail("path starts with an option word", text);

    std::uint8_t expected = start;
    for (char c : trimmed.substr(0, trimmed.size() - path.size()))
        expected |= LetterFlag(c);
    if (flags != expected)
        Fail("flags differ from the option letters taken", text);

    const std::size_t blank = trimmed.find(' ');
    if (blank != std::string_view::npos && blank + 1 < trimmed.size() && trimmed[blank + 1] == ' ' &&
        trimmed.find(';') > blank && path != trimmed.substr(blank + 1))
        Fail("two blanks after the first word did not end the options", text);
    return 0;
}
