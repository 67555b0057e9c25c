// TParamList: the command line of both programs taken apart into single-letter options and
// up to nine main parameters.
#include "support/params.hpp"
#include "support/ascii.hpp"

#include <cstdlib>
#include <vector>

#include "support/console.hpp"

namespace
{

const ShortString kNoValue;
constexpr std::string_view kEndOfOptions = "--";

// Splits one argument into the words the command line is made of: blanks and other control
// characters separate words, quotes mean nothing. A shell has usually split already; an
// argument such as "a b" still gives two words, as it would on a single command line.
void AppendWords(std::string_view arg, std::vector<std::string_view>& words)
{
    std::size_t i = 0;
    while (i < arg.size())
    {
        while (i < arg.size() && static_cast<unsigned char>(arg[i]) <= ' ')
            ++i;
        const std::size_t start = i;
        while (i < arg.size() && static_cast<unsigned char>(arg[i]) > ' ')
            ++i;
        if (i > start)
            words.push_back(arg.substr(start, i - start));
    }
}

int LetterIndex(char letter)
{
    return IsAsciiLetter(letter) ? AsciiUpper(letter) - 'A' : -1;
}

} // namespace

std::unique_ptr<TParamList> TParamList::Create(std::span<const std::string_view> args)
{
    std::vector<std::string_view> words;
    for (std::string_view arg : args)
        AppendWords(arg, words);

    auto list = std::make_unique<TParamList>();
    bool optionsEnded = false;
    for (std::string_view word : words)
    {
        // "--" ends the options: every word after it is a main parameter, so a path such as
        // "/pub" or an access text such as "--------r-v----" can be given.
        if (!optionsEnded && word == kEndOfOptions)
        {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && (word[0] == '-' || word[0] == '/'))
        {
            // A dash or slash followed by anything but a letter ("-", "-5") is no option.
            if (word.size() >= 2 && IsAsciiLetter(word[1]))
            {
                const auto index = static_cast<std::size_t>(LetterIndex(word[1]));
                list->OptionGiven[index] = true;
                list->OptionValue[index] = word.substr(2, kMaxLength);
            }
            continue;
        }
        if (++list->MainCount > kMaxMain)
        {
            ConNewLine();
            ConWriteLn("ERROR: Too many main parameters");
            std::exit(99);
        }
        list->MainParams[static_cast<std::size_t>(list->MainCount)] = word.substr(0, kMaxLength);
    }
    return list;
}

std::unique_ptr<TParamList> TParamList::Create(int argc, char** argv)
{
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return Create(std::span<const std::string_view>(args));
}

bool TParamList::Given(char letter) const
{
    const int index = LetterIndex(letter);
    return index >= 0 && OptionGiven[static_cast<std::size_t>(index)];
}

const ShortString& TParamList::Value(char letter) const
{
    const int index = LetterIndex(letter);
    return index >= 0 ? OptionValue[static_cast<std::size_t>(index)] : kNoValue;
}
