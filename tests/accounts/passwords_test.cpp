// Tests of password verifiers and passwords stored as text in the user record's password field,
// of the equal work of a login's check, counted in derivations, and of the derivation gate.
#include "accounts/passwords.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_files.hpp"
#include "support/cancel.hpp"
#include "support/work_gate.hpp"

namespace
{

// New verifiers in this program are cheap; the setting is read at the first verifier made.
const bool kCheapVerifiers = setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1) == 0;

// The stored form of a text password: a length byte followed by the characters, with zeros behind
// them. Text longer than 32 characters doesn't fit the field.
TPasswordField TextField(const std::string& text)
{
    TPasswordField f{};
    f[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), f.begin() + 1);
    return f;
}

// Looks for the characters at any position, so a password stored in clear is found wherever it
// sits in the field.
bool Contains(const TPasswordField& field, const std::string& text)
{
    return std::search(field.begin(), field.end(), text.begin(), text.end()) != field.end();
}

TEST(PasswordsTest, SetPasswordStoresAVerifierThatMatchesOnlyTheExactText)
{
    ASSERT_TRUE(kCheapVerifiers);
    // Holds only if the environment variable was set before the first verifier of the program was
    // made, as the setting is read once.
    ASSERT_EQ(NewVerifierIterations(), 1000);
    UserRecord user;
    ASSERT_TRUE(SetPassword(user, "Sesame42"));
    EXPECT_TRUE(IsVerifierField(user.Password));
    // The length byte says 32, as for a full text, so the 0x00 in the next byte is what marks a
    // verifier.
    EXPECT_EQ(user.Password[0], 32);
    EXPECT_EQ(user.Password[1], 0x00);
    // The cost is stored in three bytes, lowest first: 1000 is 0xE8, 0x03, 0x00, and 232 + 3 * 256
    // gives 1000 again.
    EXPECT_EQ(user.Password[2] | (user.Password[3] << 8) | (user.Password[4] << 16), 1000);
    EXPECT_FALSE(Contains(user.Password, "Sesame42"));

    EXPECT_TRUE(PasswordMatches(user, "Sesame42"));
    // Near misses: other case, one character less, one more, nothing at all, and a leading space
    // that must not be trimmed.
    for (const char* wrong : {"sesame42", "Sesame4", "Sesame421", "", " Sesame42"})
        EXPECT_FALSE(PasswordMatches(user, wrong)) << wrong;
}

TEST(PasswordsTest, EmptyAndLongPasswordsWork)
{
    UserRecord user;
    ASSERT_TRUE(SetPassword(user, ""));
    EXPECT_TRUE(PasswordMatches(user, ""));
    EXPECT_FALSE(PasswordMatches(user, "x"));
    // Far longer than the 32 characters the field could hold as text. The 99-character prefix must
    // fail, which shows that the password isn't cut before it is derived.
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
    // The fields differ for the same password, so equal passwords can't be seen by comparing
    // records. Each still matches, because its salt is stored in the field itself.
    EXPECT_NE(a.Password, b.Password);
    EXPECT_TRUE(PasswordMatches(a, "same"));
    EXPECT_TRUE(PasswordMatches(b, "same"));
}

TEST(PasswordsTest, StoredCostIsTheOneUsed)
{
    TPasswordField field{};
    // A cost of 7 is lower than the environment setting allows; that lower limit applies to the
    // setting and not to MakeVerifier.
    ASSERT_TRUE(MakeVerifier("pw", 7, field));
    EXPECT_EQ(field[2], 7);
    EXPECT_TRUE(FieldMatches(field, "pw"));
    TPasswordField otherCost = field;
    // Changing just the stored cost makes the check derive with 8 iterations and reach another
    // result. This shows that the cost comes from the field and not from a constant.
    otherCost[2] = 8;
    EXPECT_FALSE(FieldMatches(otherCost, "pw"));
    TPasswordField zeroCost = field;
    // A stored cost of 0 can't be derived with and matches nothing, whatever password is given.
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

/// Iterations derived while work runs.
std::uint64_t IterationsOf(const std::function<void()>& work)
{
    // The counter is shared by all threads, so the difference is right only while no other
    // derivation runs at the same time.
    const std::uint64_t before = DerivationWork().Iterations;
    work();
    return DerivationWork().Iterations - before;
}

// However the password is stored, and whether the name exists at all, a login's check costs
// exactly the work of one default verifier; only a verifier of a higher cost costs its own.
TEST(PasswordsTest, LoginCheckDoesTheDefaultWorkWhateverIsStored)
{
    ASSERT_TRUE(kCheapVerifiers);
    // Above the default, so the check can't be brought down to the common amount of work and costs
    // what the field says.
    constexpr std::int32_t kHigher = kDefaultIterations + 1000;
    TPasswordField cheap{};
    ASSERT_TRUE(MakeVerifier("pw", kMinSettingIterations, cheap));
    // One iteration short of the default: the smallest difference that still has to be made up.
    TPasswordField almost{};
    ASSERT_TRUE(MakeVerifier("pw", kDefaultIterations - 1, almost));
    TPasswordField standard{};
    ASSERT_TRUE(MakeVerifier("pw", kDefaultIterations, standard));
    TPasswordField higher{};
    ASSERT_TRUE(MakeVerifier("pw", kHigher, higher));
    TPasswordField broken = cheap;
    broken[2] = broken[3] = broken[4] = 0; // stored cost 0
    const TPasswordField text = TextField("pw");
    const struct
    {
        const char* Name;
        const TPasswordField* Field;
        const char* Given;
        bool Matches;
        std::int32_t Work;
    } cases[] = {
        {"no account", nullptr, "pw", false, kDefaultIterations},
        {"text, wrong", &text, "pX", false, kDefaultIterations},
        {"text, longer", &text, "pw2", false, kDefaultIterations},
        {"text, right", &text, "pw", true, kDefaultIterations},
        {"lower cost, wrong", &cheap, "px", false, kDefaultIterations},
        {"lower cost, right", &cheap, "pw", true, kDefaultIterations},
        {"one below the default, wrong", &almost, "px", false, kDefaultIterations},
        {"default, wrong", &standard, "px", false, kDefaultIterations},
        {"default, right", &standard, "pw", true, kDefaultIterations},
        {"cost 0", &broken, "pw", false, kDefaultIterations},
        {"higher cost, wrong", &higher, "px", false, kHigher},
        {"higher cost, right", &higher, "pw", true, kHigher},
    };
    for (const auto& c : cases)
    {
        // Starts with the wrong answer, so a check that never delivers a result can't pass by
        // accident.
        bool matched = !c.Matches;
        EXPECT_EQ(IterationsOf([&] { matched = LoginPasswordMatches(c.Field, c.Given); }),
                  static_cast<std::uint64_t>(c.Work))
            << c.Name;
        EXPECT_EQ(matched, c.Matches) << c.Name;
    }
}

TEST(PasswordsTest, TextAndOtherCostsAreStoredAnew)
{
    TPasswordField lower{};
    ASSERT_TRUE(MakeVerifier("pw", kDefaultIterations - 1, lower));
    TPasswordField standard{};
    ASSERT_TRUE(MakeVerifier("pw", kDefaultIterations, standard));
    TPasswordField higher{};
    ASSERT_TRUE(MakeVerifier("pw", kDefaultIterations + 1, higher));
    // Anything but a verifier of exactly the default cost is to be replaced: text, even an empty
    // one, and a cost that is one too low or one too high.
    EXPECT_TRUE(NeedsNewVerifier(TextField("pw")));
    EXPECT_TRUE(NeedsNewVerifier(TextField("")));
    EXPECT_TRUE(NeedsNewVerifier(lower));
    EXPECT_FALSE(NeedsNewVerifier(standard));
    EXPECT_TRUE(NeedsNewVerifier(higher));
}

/// Takes every place of the derivation gate until let go.
class TFullGate
{
public:
    // The gate must be free when this runs, since it takes all places from one thread and would
    // otherwise wait. The empty stop token means that such a wait can't be cancelled.
    TFullGate()
    {
        for (int i = 0; i < DerivationGate().Limit(); ++i)
            EXPECT_TRUE(DerivationGate().Enter({}));
    }
    ~TFullGate() { Release(); }
    // Counts held_ down to 0, so a second call, such as the one from the destructor, gives nothing
    // back twice.
    void Release()
    {
        for (; held_ > 0; --held_)
            DerivationGate().Leave();
    }

private:
    int held_ = DerivationGate().Limit();
};

// Polls about once a millisecond, for at least 20 seconds in all, and returns false if the count
// isn't reached. Watching the gate's own count is surer than a fixed pause, as it shows that the
// thread really waits.
bool WaitForWaiters(int count)
{
    for (int i = 0; i < 20000; ++i)
    {
        if (DerivationGate().Counts().Waiting == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Every derivation waits for a place in the gate; a session ended meanwhile stops waiting and
// does no work.
TEST(PasswordsTest, ChecksWaitForTheGateAndStopWaitingWhenTheSessionEnds)
{
    TPasswordField field{};
    // Made before the gate is filled: making a verifier needs a place too and would wait forever
    // on this thread.
    ASSERT_TRUE(MakeVerifier("pw", kMinSettingIterations, field));
    for (const bool ended : {false, true})
    {
        TFullGate full;
        const std::uint64_t before = DerivationWork().Derivations;
        std::stop_source session;
        std::promise<bool> result;
        std::jthread check([&] {
            SetThreadStopToken(session.get_token());
            // The promise is set after the check returns, so once the future is ready the work
            // counter is final as well.
            result.set_value(LoginPasswordMatches(&field, "pw"));
        });
        ASSERT_TRUE(WaitForWaiters(1)) << ended;
        EXPECT_EQ(DerivationWork().Derivations, before) << ended;
        if (ended)
            session.request_stop();
        else
            full.Release();
        // In the ended case the result is false although the password is right, because the check
        // gave up before it derived anything.
        EXPECT_EQ(result.get_future().get(), !ended);
        // The stored cost is below the default, so a full check takes two derivations: one at the
        // stored cost and one for the rest up to the default.
        EXPECT_EQ(DerivationWork().Derivations - before, ended ? 0u : 2u); // the check and the top-up
    }
    EXPECT_EQ(DerivationGate().Counts().Waiting, 0);
}

// Many checks at once: never more derivations run together than the machine has cores.
TEST(PasswordsTest, DerivationsRunAtMostOnePerCore)
{
    TPasswordField field{};
    // The higher cost makes each derivation last longer, so that the threads overlap and compete
    // for places.
    ASSERT_TRUE(MakeVerifier("pw", 20000, field));
    // More threads than places, so some have to wait: with 4 cores there are 14 threads for 4
    // places.
    const int threads = 3 * DerivationGate().Limit() + 2;
    std::atomic<int> matched{0};
    {
        // Leaving the inner block destroys the threads, and a jthread joins on destruction, so
        // matched is complete when it is read.
        std::vector<std::jthread> checks;
        for (int i = 0; i < threads; ++i)
            checks.emplace_back([&] { matched += FieldMatches(field, "pw") ? 1 : 0; });
    }
    EXPECT_EQ(matched, threads);
    // hardware_concurrency may return 0 when the number is unknown; the gate then still has one
    // place, as with none no check could run.
    EXPECT_EQ(DerivationGate().Limit(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    EXPECT_LE(DerivationGate().Counts().MostInside, DerivationGate().Limit());
}

TEST(PasswordsTest, IterationSetting)
{
    // A null text is an unset variable. Text that isn't wholly a positive number gives the
    // default, also with digits in front as in 12x. Small numbers are raised to the minimum, so 1
    // and 999 give the same result. Numbers that are too large, or don't fit an integer at all,
    // fall back to the default and are not lowered to a maximum.
    const struct
    {
        const char* Text;
        std::int32_t Expected;
    } cases[] = {{nullptr, kDefaultIterations},
                 {"", kDefaultIterations},
                 {"abc", kDefaultIterations},
                 {"12x", kDefaultIterations},
                 {"0", kDefaultIterations},
                 {"-5", kDefaultIterations},
                 {"1", kMinSettingIterations},
                 {"999", kMinSettingIterations},
                 {"2500", 2500},
                 {"100001", kDefaultIterations},
                 {"16777215", kDefaultIterations},
                 {"99999999999999999999", kDefaultIterations}};
    for (const auto& c : cases)
        EXPECT_EQ(IterationsFromSetting(c.Text), c.Expected) << (c.Text ? c.Text : "(unset)");
}

} // namespace
