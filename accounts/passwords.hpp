// Password verifiers in the 33-byte password field of a user record: PBKDF2-HMAC-SHA256 with a
// random salt and the cost stored beside it, plus the plain-text form older files still hold;
// the login's check of equal work, and the gate that bounds how many derivations run at once.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

class TWorkGate;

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

/// Cost of new verifiers, and the work every login check of a password does.
constexpr std::int32_t kDefaultIterations = 100000;
/// The lowest cost the VUSK_PBKDF2_ITERATIONS test setting can ask for.
constexpr std::int32_t kMinSettingIterations = 1000;
/// The largest count the three stored bytes can hold.
constexpr std::int32_t kMaxIterations = 0xFFFFFF;

/// Iteration count from the text of the VUSK_PBKDF2_ITERATIONS setting, which is there to make
/// test suites fast and can only lower the cost: the default when unset (nullptr), empty or
/// not a positive decimal number; at least kMinSettingIterations, at most the default.
std::int32_t IterationsFromSetting(const char* text);
/// Iteration count for new verifiers made by the account manager: the setting read once per process.
std::int32_t NewVerifierIterations();

/// True when the field holds a verifier rather than a password stored as text.
bool IsVerifierField(const TPasswordField& field);
/// The cost stored in a verifier field.
std::int32_t VerifierIterations(const TPasswordField& field);
/// Fills the field with a verifier of text at the given cost (1 to kMaxIterations) and a fresh
/// random salt. False, field untouched, when the cost is out of range or no random bytes were had.
bool MakeVerifier(std::string_view text, std::int32_t iterations, TPasswordField& field);
/// True when text is the password the field holds, as a verifier (at its stored cost) or as text.
/// A verifier whose stored cost is 0 matches nothing.
bool FieldMatches(const TPasswordField& field, std::string_view text);

/// The login's check of text against the password field of the account found (nullptr when
/// there is no such account). No account, a password stored as text, a verifier of any cost up
/// to the default: the work is one derivation's worth at the default cost, so the time taken
/// tells neither which names exist nor how their passwords are stored. A verifier of a higher
/// cost cannot be checked with less than its own cost.
bool LoginPasswordMatches(const TPasswordField* field, std::string_view text);
/// True when the field should be stored anew as a verifier at the default cost once its password
/// is known: a password stored as text, or a verifier of another cost.
bool NeedsNewVerifier(const TPasswordField& field);

/// PBKDF2 work this process has done so far.
struct TDerivationWork
{
    std::uint64_t Derivations = 0;
    std::uint64_t Iterations = 0;
};
TDerivationWork DerivationWork();
/// The gate every derivation passes: at most one per core at once, the others wait their turn
/// in order of arrival, so however many clients send passwords the checks never run on more
/// threads than there are cores; a session that is ended while it waits stops waiting.
TWorkGate& DerivationGate();
