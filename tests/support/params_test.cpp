// Command-line parameter parser: options with glued values, main parameters, the words that
// are neither, and the stop on a tenth main parameter.
#include "support/params.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/process.hpp"

namespace
{

// Feeds word lists to the parameter parser and checks how they are sorted into options and main
// parameters. Most tests go through Parse, which passes the words without a program name; one uses
// the argc and argv form, where the first entry is skipped. Options are looked up by letter and
// main parameters by a position that starts at 1. The last test needs a child process, because a
// tenth main parameter ends the process instead of returning a list.
std::unique_ptr<TParamList> Parse(const std::vector<std::string_view>& words)
{
    return TParamList::Create(std::span<const std::string_view>(words));
}

// Counts the option letters marked as given, so a test also notices a letter set by mistake that
// it never asks about by name.
int GivenCount(const TParamList& list)
{
    int n = 0;
    for (bool given : list.OptionGiven)
        n += given ? 1 : 0;
    return n;
}

TEST(TParamList, NoArguments)
{
    const auto list = Parse({});
    EXPECT_EQ(list->MainCount, 0);
    EXPECT_EQ(GivenCount(*list), 0);
    for (const auto& main : list->MainParams)
        EXPECT_TRUE(main.empty());
    for (const auto& value : list->OptionValue)
        EXPECT_TRUE(value.empty());
}

TEST(TParamList, OptionsAndMainParametersMixed)
{
    const auto list = Parse({"-c20", "/Pabc", "one", "-s", "Two", "-C30", "-x", "three"});
    EXPECT_EQ(list->MainCount, 3);
    EXPECT_EQ(list->Main(1).str(), "one");
    EXPECT_EQ(list->Main(2).str(), "Two");
    EXPECT_EQ(list->Main(3).str(), "three");
    // A position past MainCount reads as empty.
    EXPECT_TRUE(list->Main(4).empty());
    EXPECT_TRUE(list->Given('c'));
    EXPECT_TRUE(list->Given('C'));
    EXPECT_EQ(list->Value('c').str(), "30"); // the last occurrence wins
    // The arrays are indexed from 'A', so P is entry 15; upper and lower case share an entry.
    EXPECT_TRUE(list->OptionGiven['P' - 'A']);
    EXPECT_EQ(list->OptionValue['P' - 'A'].str(), "abc");
    EXPECT_TRUE(list->Given('s'));
    EXPECT_TRUE(list->Value('s').empty());
    EXPECT_TRUE(list->Given('X'));
    EXPECT_FALSE(list->Given('a'));
    // A character that is not a letter has no entry, and asking for it answers "not given" with an
    // empty value.
    EXPECT_FALSE(list->Given('5'));
    EXPECT_TRUE(list->Value('5').empty());
    // The letters are C, P, S and X; the repeated C counts once.
    EXPECT_EQ(GivenCount(*list), 4);
}

TEST(TParamList, ValueMustBeGluedToTheLetter)
{
    const auto list = Parse({"-c", "20"});
    EXPECT_TRUE(list->Given('C'));
    // The option is given but empty, and "20" becomes a main parameter instead of its value.
    EXPECT_TRUE(list->Value('C').empty());
    EXPECT_EQ(list->MainCount, 1);
    EXPECT_EQ(list->Main(1).str(), "20");
}

TEST(TParamList, DashOrSlashWithoutALetterIsIgnored)
{
    // A word starting with a dash or slash but no letter after it is dropped, not kept as a main
    // parameter; only "x" remains.
    const auto list = Parse({"-", "/", "-5", "/+x", "--long", "x"});
    EXPECT_EQ(list->MainCount, 1);
    EXPECT_EQ(list->Main(1).str(), "x");
    EXPECT_EQ(GivenCount(*list), 0);
}

TEST(TParamList, DoubleDashEndsTheOptions)
{
    // "-as" is option A with value "s", not two options. The first bare "--" is consumed; after it
    // each word is a main parameter, even another "--".
    const auto list = Parse({"-as", "/x", "--", "/pub", "--------r-v----", "-g", "--", "-"});
    EXPECT_TRUE(list->Given('A'));
    EXPECT_EQ(list->Value('A').str(), "s");
    EXPECT_TRUE(list->Given('X'));
    EXPECT_FALSE(list->Given('G'));
    ASSERT_EQ(list->MainCount, 5);
    EXPECT_EQ(list->Main(1).str(), "/pub");
    EXPECT_EQ(list->Main(2).str(), "--------r-v----");
    EXPECT_EQ(list->Main(3).str(), "-g");
    EXPECT_EQ(list->Main(4).str(), "--");
    EXPECT_EQ(list->Main(5).str(), "-");
}

TEST(TParamList, ValuesAndParametersAreCutTo64)
{
    const std::string seventy(70, 'v');
    // The limit applies to the value without its "-a" prefix, so 64 of the 70 characters remain,
    // not 62.
    const std::string option = "-a" + seventy;
    const auto list = Parse({option, seventy});
    EXPECT_EQ(list->Value('a').str(), seventy.substr(0, 64));
    EXPECT_EQ(list->Main(1).str(), seventy.substr(0, 64));
}

TEST(TParamList, ArgumentsSplitAtBlanksAndControlCharacters)
{
    // Quotes mean nothing; blanks and control characters inside an argument separate words.
    const auto list = Parse({"\"John Doe\"", "a\tb", "", "-pX y"});
    // The four arguments give six words: five main parameters and the option "-pX". The empty
    // argument adds none.
    EXPECT_EQ(list->MainCount, 5);
    EXPECT_EQ(list->Main(1).str(), "\"John");
    EXPECT_EQ(list->Main(2).str(), "Doe\"");
    EXPECT_EQ(list->Main(3).str(), "a");
    EXPECT_EQ(list->Main(4).str(), "b");
    EXPECT_EQ(list->Main(5).str(), "y");
    EXPECT_EQ(list->Value('p').str(), "X");
}

TEST(TParamList, ArgcArgvSkipsTheProgramName)
{
    // Named strings provide the writable characters argv needs and must outlive the Create call.
    std::string prog = "prog", a = "-s", b = "main";
    char* argv[] = {prog.data(), a.data(), b.data(), nullptr};
    const auto list = TParamList::Create(3, argv);
    EXPECT_TRUE(list->Given('s'));
    EXPECT_EQ(list->MainCount, 1);
    EXPECT_EQ(list->Main(1).str(), "main");
}

TEST(TParamList, NineMainParametersAreAccepted)
{
    // Ten words pass because "-q" does not count towards the limit of nine main parameters.
    const auto list = Parse({"1", "2", "3", "4", "5", "6", "7", "8", "-q", "9"});
    EXPECT_EQ(list->MainCount, 9);
    EXPECT_EQ(list->Main(9).str(), "9");
    EXPECT_TRUE(list->Given('q'));
}

// Parses ten main parameters with standard output sent to a file; never returns.
void ParseTenWithOutputTo(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 3 marks a failed setup, distinct from the expected 99 and from the 0 of a parser
    // that returned.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
        std::_Exit(3);
    Parse({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "-s"});
    std::_Exit(0); // not reached when the parser stops the process
}

TEST(TParamListDeathTest, TenthMainParameterStopsWithCode99AndMessage)
{
    // Forked, so the child writes into the directory the parent made and reads back.
    GTEST_FLAG_SET(death_test_style, "fast");
    harness::TempDir dir;
    const std::string out = (dir / "stdout").string();
    // The empty pattern accepts whatever the child wrote to standard error. The message goes to
    // standard output, so it is checked through the file, which is read only after the child has
    // ended.
    EXPECT_EXIT(ParseTenWithOutputTo(out), ::testing::ExitedWithCode(99), "");
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "\r\nERROR: Too many main parameters\r\n");
}

} // namespace
