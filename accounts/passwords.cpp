// Password verifiers: PBKDF2-HMAC-SHA256 from libcrypto, salt and cost stored in the field,
// constant-time comparisons, every derivation through one gate and counted; SetPassword and
// PasswordMatches of the account files.
#include "accounts/passwords.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "accounts/account_files.hpp"
#include "support/cancel.hpp"
#include "support/work_gate.hpp"

namespace
{

namespace L = VerifierLayout;

constexpr std::uint8_t kVerifierLength = 32;

std::atomic<std::uint64_t> gDerivations{0};
std::atomic<std::uint64_t> gIterations{0};

/// PBKDF2-HMAC-SHA256 of text and salt, cut to the stored digest size, run when the gate gives
/// this thread its turn. False when it failed, or the wait was given up because the thread's
/// session is being ended.
bool Derive(std::string_view text, const std::uint8_t* salt, std::int32_t iterations,
            std::array<std::uint8_t, L::kDigestSize>& digest)
{
    const TWorkTurn turn(DerivationGate(), CurrentStopToken());
    if (!turn.Entered())
        return false;
    ++gDerivations;
    gIterations += static_cast<std::uint64_t>(iterations);
    return PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt, static_cast<int>(L::kSaltSize),
                             iterations, EVP_sha256(), static_cast<int>(digest.size()), digest.data()) == 1;
}

/// The work of a derivation of iterations, its result thrown away.
void DummyDerive(std::string_view text, std::int32_t iterations)
{
    static constexpr std::array<std::uint8_t, L::kSaltSize> kDummySalt{0x5a, 0x17, 0xc3, 0x88, 0x02, 0x9e,
                                                                       0x41, 0xd6, 0x7b, 0x30, 0xe5, 0x6f};
    if (iterations < 1)
        return;
    std::array<std::uint8_t, L::kDigestSize> digest{};
    Derive(text, kDummySalt.data(), iterations, digest);
    OPENSSL_cleanse(digest.data(), digest.size());
}

bool VerifierMatches(const TPasswordField& field, std::string_view text)
{
    const std::int32_t iterations = VerifierIterations(field);
    std::array<std::uint8_t, L::kDigestSize> digest{};
    if (iterations < 1 || !Derive(text, field.data() + L::kSalt, iterations, digest))
        return false;
    const bool same = CRYPTO_memcmp(digest.data(), field.data() + L::kDigest, digest.size()) == 0;
    OPENSSL_cleanse(digest.data(), digest.size());
    return same;
}

/// A password stored as text, compared in a time that depends neither on the stored text nor
/// on where the two first differ: both are laid out as a length byte and 32 zero-padded bytes
/// and compared whole. Only the first length bytes of the field count; a damaged length byte
/// counts as the 32 bytes the field has.
bool TextMatches(const TPasswordField& field, std::string_view text)
{
    const std::size_t length = std::min<std::size_t>(field[0], field.size() - 1);
    TPasswordField stored{};
    TPasswordField given{};
    stored[0] = static_cast<std::uint8_t>(length);
    std::copy_n(field.begin() + 1, length, stored.begin() + 1);
    const std::size_t givenLength = std::min(text.size(), given.size() - 1);
    given[0] = static_cast<std::uint8_t>(givenLength);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), givenLength, given.begin() + 1);
    const bool same = CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
    OPENSSL_cleanse(given.data(), given.size());
    OPENSSL_cleanse(stored.data(), stored.size());
    return same && text.size() == givenLength;
}

} // namespace

std::int32_t IterationsFromSetting(const char* text)
{
    if (text == nullptr)
        return kDefaultIterations;
    const std::string_view s(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || error != std::errc() || end != s.data() + s.size() || value < 1)
        return kDefaultIterations;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, kMinSettingIterations, kDefaultIterations));
}

std::int32_t NewVerifierIterations()
{
    static const std::int32_t iterations = IterationsFromSetting(std::getenv("VUSK_PBKDF2_ITERATIONS"));
    return iterations;
}

bool IsVerifierField(const TPasswordField& field)
{
    return field[L::kLength] == kVerifierLength && field[L::kMarker] == 0x00;
}

std::int32_t VerifierIterations(const TPasswordField& field)
{
    return static_cast<std::int32_t>(field[L::kIterations] | (field[L::kIterations + 1] << 8) |
                                     (field[L::kIterations + 2] << 16));
}

bool MakeVerifier(std::string_view text, std::int32_t iterations, TPasswordField& field)
{
    if (iterations < 1 || iterations > kMaxIterations)
        return false;
    TPasswordField made{};
    made[L::kLength] = kVerifierLength;
    made[L::kMarker] = 0x00;
    made[L::kIterations] = static_cast<std::uint8_t>(iterations);
    made[L::kIterations + 1] = static_cast<std::uint8_t>(iterations >> 8);
    made[L::kIterations + 2] = static_cast<std::uint8_t>(iterations >> 16);
    if (RAND_bytes(made.data() + L::kSalt, static_cast<int>(L::kSaltSize)) != 1)
        return false;
    std::array<std::uint8_t, L::kDigestSize> digest{};
    if (!Derive(text, made.data() + L::kSalt, iterations, digest))
        return false;
    std::copy(digest.begin(), digest.end(), made.begin() + L::kDigest);
    OPENSSL_cleanse(digest.data(), digest.size());
    field = made;
    return true;
}

bool FieldMatches(const TPasswordField& field, std::string_view text)
{
    return IsVerifierField(field) ? VerifierMatches(field, text) : TextMatches(field, text);
}

bool LoginPasswordMatches(const TPasswordField* field, std::string_view text)
{
    if (field == nullptr || !IsVerifierField(*field))
    {
        // No account, or a password stored as text: the work of a default verifier all the same.
        DummyDerive(text, kDefaultIterations);
        return field != nullptr && TextMatches(*field, text);
    }
    const bool same = VerifierMatches(*field, text);
    // A cheaper verifier (a damaged one of cost 0 included) is topped up to the default work.
    DummyDerive(text, kDefaultIterations - std::max<std::int32_t>(VerifierIterations(*field), 0));
    return same;
}

bool NeedsNewVerifier(const TPasswordField& field)
{
    return !IsVerifierField(field) || VerifierIterations(field) != kDefaultIterations;
}

TDerivationWork DerivationWork()
{
    return {gDerivations.load(), gIterations.load()};
}

TWorkGate& DerivationGate()
{
    static TWorkGate gate(static_cast<int>(std::thread::hardware_concurrency()));
    return gate;
}

bool PasswordMatches(const UserRecord& user, std::string_view text)
{
    return FieldMatches(user.Password, text);
}

bool SetPassword(UserRecord& user, std::string_view text)
{
    return MakeVerifier(text, NewVerifierIterations(), user.Password);
}
