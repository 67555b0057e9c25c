// Fuzz target: the SITE argument read word by word, upper-cased, as the built-in words read
// it, and split at blanks into the site script's arguments. Every word taken shortens the
// argument, is an upper-cased piece of it and holds no blank unless it was quoted; the
// script's arguments are the blank-free words of the upper-cased text, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/site.hpp"
#include "support/strings.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view text)
{
    std::fprintf(stderr, "invariant broken: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, ShortString::kCapacity));
    const ShortString upper = StrUpperNordic(ShortString(text));

    ShortString argument(text);
    while (!argument.empty())
    {
        const ShortString before = argument;
        // Taking a word drops the blanks at both ends of the argument first.
        std::string_view front = before.view();
        while (front.starts_with(' '))
            front.remove_prefix(1);
        while (front.ends_with(' '))
            front.remove_suffix(1);
        const ShortString word = NextWord(argument);
        if (argument.size() >= before.size())
            Fail("a word taken did not shorten the argument", text);
        if (!front.ends_with(argument.view()))
            Fail("the argument left is not a tail of the one before", text);
        if (word.size() > before.size())
            Fail("word longer than the argument", text);
        if (upper.view().find(word.view()) == std::string_view::npos)
            Fail("word is not an upper-cased piece of the argument", text);
        if (word.view().find(' ') != std::string_view::npos && !front.starts_with('"'))
            Fail("a word that was not quoted holds a blank", text);
        if (StrUpperNordic(word) != word)
            Fail("word is not upper case", text);
    }

    const std::vector<std::string> args = ScriptArguments("/bin/sh", "scripts/x.cmd", ShortString(text));
    if (args.size() < 2 || args[0] != "/bin/sh" || args[1] != "scripts/x.cmd")
        Fail("interpreter and script are not the first two arguments", text);
    std::string_view rest = upper.view();
    for (std::size_t i = 2; i < args.size(); ++i)
    {
        while (rest.starts_with(' '))
            rest.remove_prefix(1);
        const std::string_view expected = rest.substr(0, rest.find(' '));
        if (args[i].empty() || args[i] != expected)
            Fail("script argument is not the next blank-free word", text);
        rest.remove_prefix(expected.size());
    }
    if (rest.find_first_not_of(' ') != std::string_view::npos)
        Fail("script arguments miss a word", text);
    return 0;
}
