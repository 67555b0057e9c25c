// Tests of virtual paths: normal form, client arguments applied to a current directory, and
// paths too long to be named.
#include "session/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Three value-parameterised suites each feed rows of flags, path and argument to one of the path
// functions, and plain tests at the end cover lengths that rows of literals would make unreadable.
// NormalizePath and ApplyFtpPath change the PathValue they are given, so their tests read the
// result back from it. ResolveFtpPath returns its result instead, and its test also checks that
// the value passed in stays as it was. Nothing is shared between tests except constants, so they
// can run in any order.
constexpr std::uint8_t kSessionFlags = pfSlashForm | pfTrailingSlash;

// One row: Path and Flags form the value to normalise, and Expected is its whole text afterwards.
// Flags are also compared after the call, since normalising must not alter them.
struct TNormalizeCase
{
    std::uint8_t Flags;
    const char* Path;
    const char* Expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row when a case fails. The
// cast to int matters: a std::uint8_t would be streamed as a character.
void PrintTo(const TNormalizeCase& c, std::ostream* out)
{
    *out << "flags " << int(c.Flags) << " \"" << c.Path << "\"";
}

class NormalizePathTest : public testing::TestWithParam<TNormalizeCase>
{
};

TEST_P(NormalizePathTest, GivesNormalForm)
{
    const TNormalizeCase& c = GetParam();
    PathValue p{c.Flags, c.Path};
    NormalizePath(p);
    EXPECT_EQ(p.Path.str(), c.Expected);
    EXPECT_EQ(p.Flags, c.Flags);
}

// The root differs by flags: with the trailing slash asked for, an empty path stays empty, while
// with slash form alone "/" is kept and not stripped to nothing.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizePathTest,
                         testing::Values(TNormalizeCase{kSessionFlags, "ftp\\pub", "ftp/pub/"},
                                         TNormalizeCase{kSessionFlags, "ftp/pub/", "ftp/pub/"},
                                         TNormalizeCase{kSessionFlags, "", ""},
                                         TNormalizeCase{pfSlashForm, "ftp/pub/", "ftp/pub"},
                                         TNormalizeCase{pfSlashForm, "ftp\\pub\\", "ftp/pub"},
                                         TNormalizeCase{pfSlashForm, "/", "/"},
                                         // without slash form nothing is touched
                                         TNormalizeCase{pfTrailingSlash, "ftp\\pub", "ftp\\pub"},
                                         TNormalizeCase{0, "ftp/pub/", "ftp/pub/"}));

struct TApplyCase
{
    std::uint8_t Flags;
    const char* Current;
    const char* Arg;
    const char* Expected;
    // Rows that leave this out expect success; the two rows without slash form set it to false and
    // expect the path unchanged.
    bool Result = true;
};

void PrintTo(const TApplyCase& c, std::ostream* out)
{
    *out << "flags " << int(c.Flags) << " \"" << c.Current << "\" + \"" << c.Arg << "\"";
}

class ApplyFtpPathTest : public testing::TestWithParam<TApplyCase>
{
};

TEST_P(ApplyFtpPathTest, GivesPath)
{
    const TApplyCase& c = GetParam();
    PathValue p{c.Flags, c.Current};
    EXPECT_EQ(ApplyFtpPath(p, c.Arg), c.Result);
    EXPECT_EQ(p.Path.str(), c.Expected);
    EXPECT_EQ(p.Flags, c.Flags);
}

// A leading slash or backslash starts again from the root, which is written as an empty string. A
// ".." at the root has no effect: for "a/../../../../b" the four ".." remove "a", "pub", "ftp" and
// then nothing, so "b/" is left. Only exactly "." and ".." are special; "...", " .." and "D:" are
// ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyFtpPathTest,
    testing::Values(
        TApplyCase{kSessionFlags, "ftp/pub/", "sub", "ftp/pub/sub/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "sub/", "ftp/pub/sub/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "/", ""}, TApplyCase{kSessionFlags, "ftp/pub/", "/etc", "etc/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "\\etc\\x", "etc/x/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "..", "ftp/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "../../..", ""},
        TApplyCase{kSessionFlags, "ftp/pub/", "../../../x", "x/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "a/../../../../b", "b/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "/..", ""}, TApplyCase{kSessionFlags, "", "..", ""},
        TApplyCase{kSessionFlags, "ftp/pub/", "a//b", "ftp/pub/a/b/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "a\\b", "ftp/pub/a/b/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "./a/.", "ftp/pub/a/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "", "ftp/pub/"}, TApplyCase{kSessionFlags, "", "", ""},
        TApplyCase{kSessionFlags, "ftp/pub/", "...", "ftp/pub/.../"},
        TApplyCase{kSessionFlags, "ftp/pub/", " ..", "ftp/pub/ ../"},
        TApplyCase{kSessionFlags, "ftp/pub/", "a:b", "ftp/pub/a:b/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "D:/x", "ftp/pub/D:/x/"},
        TApplyCase{kSessionFlags, "ftp/pub/", "\\\\host\\share", "host/share/"},
        // a current directory not yet in normal form is normalised first
        TApplyCase{kSessionFlags, "ftp\\pub", "x", "ftp/pub/x/"},
        TApplyCase{pfSlashForm, "ftp/pub", "x", "ftp/pub/x"},
        TApplyCase{pfSlashForm, "ftp/pub/", "..", "ftp"}, TApplyCase{pfSlashForm, "ftp", "", "ftp"},
        // without slash form the argument is not applied
        TApplyCase{pfTrailingSlash, "ftp\\pub", "x", "ftp\\pub", false},
        TApplyCase{0, "ftp/pub/", "/x", "ftp/pub/", false}));

// Rows carry no flags or directory because the test resolves each one against "ftp/pub/" with the
// session flags.
struct TResolveCase
{
    const char* Arg;
    // Decides the ending of the result for this call, even though the session flags ask for a
    // trailing slash: "readme.txt" comes back with or without one. The root stays empty either
    // way.
    TTrailingSlash Trailing;
    const char* Expected;
};

void PrintTo(const TResolveCase& c, std::ostream* out)
{
    *out << "\"" << c.Arg << "\" trailing " << int(c.Trailing);
}

class ResolveFtpPathTest : public testing::TestWithParam<TResolveCase>
{
};

TEST_P(ResolveFtpPathTest, GivesPathAndLeavesValueAlone)
{
    const TResolveCase& c = GetParam();
    const PathValue current{kSessionFlags, "ftp/pub/"};
    // A separate copy is resolved so that the untouched original is there to compare with
    // afterwards.
    PathValue p = current;
    EXPECT_EQ(ResolveFtpPath(p, c.Arg, c.Trailing).str(), c.Expected);
    EXPECT_EQ(p.Path, current.Path);
    EXPECT_EQ(p.Flags, current.Flags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveFtpPathTest,
    testing::Values(TResolveCase{"readme.txt", kNoTrailingSlash, "ftp/pub/readme.txt"},
                    TResolveCase{"readme.txt", kKeepTrailingSlash, "ftp/pub/readme.txt/"},
                    TResolveCase{"", kNoTrailingSlash, "ftp/pub"},
                    TResolveCase{"", kKeepTrailingSlash, "ftp/pub/"}, TResolveCase{"/", kNoTrailingSlash, ""},
                    TResolveCase{"/", kKeepTrailingSlash, ""},
                    TResolveCase{"../x/./y", kNoTrailingSlash, "ftp/x/y"}));

// Neither the argument nor the requested ending has any effect here, and the backslash stays.
TEST(ResolveFtpPath, WithoutSlashFormGivesPathUnchanged)
{
    const PathValue p{pfTrailingSlash, "ftp\\pub"};
    EXPECT_EQ(ResolveFtpPath(p, "x", kNoTrailingSlash), "ftp\\pub");
}

// ---- paths at and beyond the longest nameable length -----------------------------------------

const std::string kLongDir(200, 'a');

TEST(LongPaths, PathOfLongestLengthIsKeptWhole)
{
    // The 1 is the separator: 200 + 1 + name is exactly kMaxFtpPathLength. The trailing slash that
    // ApplyFtpPath adds comes on top, so the limit applies to the path without it.
    const std::string name(kMaxFtpPathLength - kLongDir.size() - 1, 'b');
    PathValue p{kSessionFlags, ShortString(kLongDir + "/")};
    ASSERT_TRUE(ApplyFtpPath(p, ShortString(name)));
    EXPECT_EQ(p.Path.str(), kLongDir + "/" + name + "/");
    // the local path made from it fits whole
    const ShortString local = "C:/" + ResolveFtpPath(p, "", kNoTrailingSlash);
    EXPECT_EQ(local.str(), "C:/" + kLongDir + "/" + name);
}

TEST(LongPaths, OverlongPathNamesNothing)
{
    const std::string name(kMaxFtpPathLength - kLongDir.size(), 'b'); // one byte too many
    const PathValue p{kSessionFlags, ShortString(kLongDir + "/")};
    const ShortString resolved = ResolveFtpPath(p, ShortString(name), kNoTrailingSlash);
    // A cut would give a shorter, valid name of some other file; instead the result holds a
    // NUL byte, and keeps it when the drive root is put in front.
    EXPECT_NE(resolved.Find('\0'), ShortString::npos);
    EXPECT_NE(resolved.str(), (kLongDir + "/" + name).substr(0, ShortString::kCapacity));
    const ShortString local = "C:/" + resolved;
    EXPECT_NE(local.Find('\0'), ShortString::npos);
}

TEST(LongPaths, ComponentsAfterOverlongPartAreNotDropped)
{
    // "a.../b...(54)/c/../d": worked out in 255-byte pieces, "c" would be cut away and the
    // ".." would then remove "b...", giving the valid but wrong path "a.../d".
    const std::string b(54, 'b');
    // 200 + 1 + 54 bytes already fill 255, so "/c" is what a piecewise cut would lose.
    const ShortString resolved = ResolveFtpPath(PathValue{kSessionFlags, ShortString(kLongDir)},
                                                ShortString(b + "/c/../d"), kNoTrailingSlash);
    EXPECT_NE(resolved.str(), kLongDir + "/d");
    EXPECT_NE(resolved.Find('\0'), ShortString::npos);
}

// Counterpart of the test above: the second ".." also removes the "b" part, so the path left is
// 203 bytes with its trailing slash. An overlong intermediate path must not make the call fail
// when the final one fits.
TEST(LongPaths, DotDotAfterOverlongPartGivesTheRightPath)
{
    // The long part is only passed through: the result is short and exact.
    const std::string b(54, 'b');
    PathValue p{kSessionFlags, ShortString(kLongDir)};
    ASSERT_TRUE(ApplyFtpPath(p, ShortString(b + "/c/../../d")));
    EXPECT_EQ(p.Path.str(), kLongDir + "/d/");
}

} // namespace
