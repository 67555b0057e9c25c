// Password verifiers in the 33-byte password field of a user record: PBKDF2-HMAC-SHA256 with a
// random salt and the cost stored beside it, plus the plain-text form older files still hold.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

/// The password field as stored: a length byte and 32 bytes.
using TPasswordField = std::array<std::uint8_t, 33>;

/// Layout of a verifier inside the field. The length byte is 32 and the first byte behind it
/// is 0x00, which no password typed on a command line or sent by a client can begin with; any
/// other field is a password stored as text.
namespace VerifierLayout
{
constexpr std::size_t kLength = 0;     // 32
constexpr std::size_t kMarker = 1;     // 0x00
constexpr std::size_t kIterations = 2; // 3 bytes, little-endian iteration count
constexpr std::size_t kSalt = 5;       // 12 random bytes
constexpr std::size_t kSaltSize = 12;
constexpr std::size_t kDigest = 17; // first 16 bytes of the PBKDF2-HMAC-SHA256 output
constexpr std::size_t kDigestSize = 16;
} // namespace VerifierLayout

constexpr std::int32_t kDefaultIterations = 100000;
/// The largest count the three stored bytes can hold.
constexpr std::int32_t kMaxIterations = 0xFFFFFF;

/// Iteration count from the text of the VUSK_PBKDF2_ITERATIONS setting: the default when
/// unset (nullptr), empty, not a positive decimal number; the largest storable count when above it.
std::int32_t IterationsFromSetting(const char* text);
/// Iteration count for new verifiers: the setting read once per process.
std::int32_t NewVerifierIterations();

/// True when the field holds a verifier rather than a password stored as text.
bool IsVerifierField(const TPasswordField& field);
/// Fills the field with a verifier of text at the given cost (1 to kMaxIterations) and a fresh
/// random salt. False, field untouched, when the cost is out of range or no random bytes were had.
bool MakeVerifier(std::string_view text, std::int32_t iterations, TPasswordField& field);
/// True when text is the password the field holds, as a verifier (at its stored cost) or as text.
/// A verifier whose stored cost is 0 matches nothing.
bool FieldMatches(const TPasswordField& field, std::string_view text);
/// Does the work of checking text against a verifier of the current cost and always gives false:
/// the login calls it for unknown names so that the time taken does not tell which names exist.
bool VerifyDummyPassword(std::string_view text);
