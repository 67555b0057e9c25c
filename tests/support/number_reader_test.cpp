// The 64-bit number reader: the rules of the 32-bit one (leading blanks, a sign, decimal or "$"
// and hex digits, nothing after the number) with 64-bit limits and up to sixteen hex digits.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/strings.hpp"

namespace
{

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(StrToInt64Def0, NumbersAndNonNumbers)
{
    struct TCase
    {
        std::string Text;
        std::int64_t Value;
    };
    const TCase cases[] = {
        {"100", 100},
        {"  100", 100},
        {"+100", 100},
        {"  +100", 100},
        {"-100", -100},
        {"$64", 100},
        {"$ff", 255},
        {"-$10", -16},
        {"5000000000", 5000000000},
        {"0000000000000000000000042", 42},
        // Eight hex digits are no longer a 32-bit pattern.
        {"$FFFFFFFF", 4294967295},
        {"$80000000", 2147483648},
        {"$7FFFFFFFFFFFFFFF", kMax},
        {"$FFFFFFFFFFFFFFFF", -1},
        {"$8000000000000000", kMin},
        {"$0000000000000001", 1},
        {"$10000000000000000", 0}, // seventeen hex digits
        {"9223372036854775807", kMax},
        {"9223372036854775808", 0},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", 0},
        {"18446744073709551615", 0},
        {"18446744073709551616", 0},
        {"99999999999999999999999", 0},
        {"", 0},
        {"   ", 0},
        {"+", 0},
        {"-", 0},
        {"$", 0},
        {"+$", 0},
        {"100 ", 0},
        {"100x", 0},
        {"1e3", 0},
        {"0x10", 0},
        {"$1G", 0},
        {"- 5", 0},
        {"\t5", 0},
        {"--5", 0},
        {"+-5", 0},
        {"abc", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToInt64Def0(c.Text), c.Value) << '[' << c.Text << ']';
}

// Where a text fits 32 bits the two widths read it alike; the 32-bit reader keeps its own limits.
TEST(StrToInt64Def0, AgreesWithTheNarrowReaderWithinItsRange)
{
    for (const char* text : {"0", "  42", "+17", "-17", "$1F", "-$10", "2147483647", "-2147483648", "$7FFFFFFF",
                             "12a", "", "$"})
        EXPECT_EQ(StrToInt64Def0(text), StrToIntDef0(text)) << '[' << text << ']';
    EXPECT_EQ(StrToIntDef0("2147483648"), 0);
    EXPECT_EQ(StrToIntDef0("$100000000"), 0);
    EXPECT_EQ(StrToIntDef0("$FFFFFFFF"), -1);
}

} // namespace
