// Password verifiers: PBKDF2-HMAC-SHA256 from libcrypto, salt and cost stored in the field,
// constant-time comparison; SetPassword and PasswordMatches of the account files.
#include "accounts/passwords.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "accounts/account_files.hpp"

namespace
{

namespace L = VerifierLayout;

constexpr std::uint8_t kVerifierLength = 32;

/// PBKDF2-HMAC-SHA256 of text and salt, cut to the stored digest size.
bool Derive(std::string_view text, const std::uint8_t* salt, std::int32_t iterations,
            std::array<std::uint8_t, L::kDigestSize>& digest)
{
    return PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt, static_cast<int>(L::kSaltSize),
                             iterations, EVP_sha256(), static_cast<int>(digest.size()), digest.data()) == 1;
}

std::int32_t StoredIterations(const TPasswordField& field)
{
    return static_cast<std::int32_t>(field[L::kIterations] | (field[L::kIterations + 1] << 8) |
                                     (field[L::kIterations + 2] << 16));
}

} // namespace

std::int32_t IterationsFromSetting(const char* text)
{
    if (text == nullptr)
        return kDefaultIterations;
    const std::string_view s(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || error == std::errc::invalid_argument || end != s.data() + s.size())
        return kDefaultIterations;
    if (error == std::errc::result_out_of_range || value > kMaxIterations)
        return kMaxIterations;
    if (value < 1)
        return kDefaultIterations;
    return static_cast<std::int32_t>(value);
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
    if (IsVerifierField(field))
    {
        const std::int32_t iterations = StoredIterations(field);
        std::array<std::uint8_t, L::kDigestSize> digest{};
        if (iterations < 1 || !Derive(text, field.data() + L::kSalt, iterations, digest))
            return false;
        const bool same = CRYPTO_memcmp(digest.data(), field.data() + L::kDigest, digest.size()) == 0;
        OPENSSL_cleanse(digest.data(), digest.size());
        return same;
    }
    // A password stored as text: only the first length bytes count.
    const std::size_t length = std::min<std::size_t>(field[0], field.size() - 1);
    if (text.size() != length)
        return false;
    return CRYPTO_memcmp(field.data() + 1, text.data(), length) == 0;
}

bool VerifyDummyPassword(std::string_view text)
{
    static constexpr std::array<std::uint8_t, L::kSaltSize> kDummySalt{0x5a, 0x17, 0xc3, 0x88, 0x02, 0x9e,
                                                                       0x41, 0xd6, 0x7b, 0x30, 0xe5, 0x6f};
    std::array<std::uint8_t, L::kDigestSize> digest{};
    Derive(text, kDummySalt.data(), NewVerifierIterations(), digest);
    OPENSSL_cleanse(digest.data(), digest.size());
    return false;
}

bool PasswordMatches(const UserRecord& user, std::string_view text)
{
    return FieldMatches(user.Password, text);
}

bool SetPassword(UserRecord& user, std::string_view text)
{
    return MakeVerifier(text, NewVerifierIterations(), user.Password);
}
