// Tests of password verifiers and passwords stored as text in the user record's password field.
#include "accounts/passwords.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "accounts/account_files.hpp"

namespace
{

// New verifiers in this program are cheap; the setting is read at the first verifier made.
const bool kCheapVerifiers = setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1) == 0;

TPasswordField TextField(const std::string& text)
{
    TPasswordField f{};
    f[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), f.begin() + 1);
    return f;
}

bool Contains(const TPasswordField& field, const std::string& text)
{
    return std::search(field.begin(), field.end(), text.begin(), text.end()) != field.end();
}

TEST(PasswordsTest, SetPasswordStoresAVerifierThatMatchesOnlyTheExactText)
{
    ASSERT_TRUE(kCheapVerifiers);
    ASSERT_EQ(NewVerifierIterations(), 1000);
    UserRecord user;
    ASSERT_TRUE(SetPassword(user, "Sesame42"));
    EXPECT_TRUE(IsVerifierField(user.Password));
    EXPECT_EQ(user.Password[0], 32);
    EXPECT_EQ(user.Password[1], 0x00);
    EXPECT_EQ(user.Password[2] | (user.Password[3] << 8) | (user.Password[4] << 16), 1000);
    EXPECT_FALSE(Contains(user.Password, "Sesame42"));

    EXPECT_TRUE(PasswordMatches(user, "Sesame42"));
    for (const char* wrong : {"sesame42", "Sesame4", "Sesame421", "", " Sesame42"})
        EXPECT_FALSE(PasswordMatches(user, wrong)) << wrong;
}

TEST(PasswordsTest, EmptyAndLongPasswordsWork)
{
    UserRecord user;
    ASSERT_TRUE(SetPassword(user, ""));
    EXPECT_TRUE(PasswordMatches(user, ""));
    EXPECT_FALSE(PasswordMatches(user, "x"));
    const std::string longText(100, 'p');
    ASSERT_TRUE(SetPassword(user, longText));
    EXPECT_TRUE(PasswordMatches(user, longText));
    EXPECT_FALSE(PasswordMatches(user, longText.substr(0, 99)));
}

TEST(PasswordsTest, EachVerifierHasItsOwnSalt)
{
    UserRecord a;
    UserRecord b;
    ASSERT_TRUE(SetPassword(a, "same"));
    ASSERT_TRUE(SetPassword(b, "same"));
    EXPECT_NE(a.Password, b.Password);
    EXPECT_TRUE(PasswordMatches(a, "same"));
    EXPECT_TRUE(PasswordMatches(b, "same"));
}

TEST(PasswordsTest, StoredCostIsTheOneUsed)
{
    TPasswordField field{};
    ASSERT_TRUE(MakeVerifier("pw", 7, field));
    EXPECT_EQ(field[2], 7);
    EXPECT_TRUE(FieldMatches(field, "pw"));
    TPasswordField otherCost = field;
    otherCost[2] = 8;
    EXPECT_FALSE(FieldMatches(otherCost, "pw"));
    TPasswordField zeroCost = field;
    zeroCost[2] = 0;
    EXPECT_FALSE(FieldMatches(zeroCost, "pw"));

    EXPECT_FALSE(MakeVerifier("pw", 0, field));
    EXPECT_FALSE(MakeVerifier("pw", kMaxIterations + 1, field));
}

TEST(PasswordsTest, PasswordStoredAsTextIsAcceptedExactly)
{
    UserRecord user;
    user.Password = TextField("legacy");
    EXPECT_FALSE(IsVerifierField(user.Password));
    EXPECT_TRUE(PasswordMatches(user, "legacy"));
    for (const char* wrong : {"Legacy", "legac", "legacy1", ""})
        EXPECT_FALSE(PasswordMatches(user, wrong)) << wrong;

    // 32 characters of text: the length of a verifier, but no 0x00 marker.
    const std::string full(32, 'k');
    user.Password = TextField(full);
    EXPECT_FALSE(IsVerifierField(user.Password));
    EXPECT_TRUE(PasswordMatches(user, full));

    // An all-zero field is an empty password stored as text.
    user.Password = TPasswordField{};
    EXPECT_TRUE(PasswordMatches(user, ""));
    EXPECT_FALSE(PasswordMatches(user, "x"));

    // A damaged length byte counts as the 32 bytes the field has.
    user.Password = TextField(full);
    user.Password[0] = 200;
    EXPECT_TRUE(PasswordMatches(user, full));
}

TEST(PasswordsTest, DummyVerificationNeverSucceeds)
{
    for (const char* text : {"", "guest", "Sesame42"})
        EXPECT_FALSE(VerifyDummyPassword(text));
}

TEST(PasswordsTest, IterationSetting)
{
    const struct
    {
        const char* Text;
        std::int32_t Expected;
    } cases[] = {{nullptr, 100000},
                 {"", 100000},
                 {"abc", 100000},
                 {"12x", 100000},
                 {"0", 100000},
                 {"-5", 100000},
                 {"1", 1},
                 {"2500", 2500},
                 {"16777215", kMaxIterations},
                 {"99999999999999999999", kMaxIterations}};
    for (const auto& c : cases)
        EXPECT_EQ(IterationsFromSetting(c.Text), c.Expected) << (c.Text ? c.Text : "(unset)");
}

} // namespace
