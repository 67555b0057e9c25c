// Lists of addresses and prefixes as proxy_from gives them: what parses, and which peer
// addresses each prefix holds.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "session/address_prefixes.hpp"

namespace
{

// Builds the peer address for the matching tests from literal text. Text that does not parse is
// reported as a failure of the running test, yet the caller still gets a value-initialised
// address, because a fatal ASSERT cannot be used in a function that returns a value.
TSockAddr Address(const std::string& text)
{
    const std::optional<TSockAddr> address = plat::ParseAddressText(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(TSockAddr{});
}

struct ListCase
{
    std::string Text;
    /// The prefixes as PrefixText writes them; nothing when the list is refused.
    std::optional<std::vector<std::string>> Prefixes;
    // Compared only when Prefixes is empty, so rows that parse leave it out. It is also empty when
    // the bad item itself is blank, as after a trailing comma.
    std::string Bad = "";
};

TEST(AddressPrefixes, ListsParseOrNameTheirFirstBadItem)
{
    using List = std::vector<std::string>;
    const std::vector<ListCase> cases{
        {"127.0.0.1", List{"127.0.0.1"}},
        {" 10.0.0.0/8 ,192.0.2.7,  2001:db8::/32 ", List{"10.0.0.0/8", "192.0.2.7", "2001:db8::/32"}},
        {"\t::1\t", List{"::1"}},
        {"::ffff:192.0.2.7", List{"192.0.2.7"}},
        {"::ffff:192.0.2.0/120", List{"192.0.2.0/24"}},
        {"0.0.0.0/0, ::/0", List{"0.0.0.0/0", "::/0"}},
        {"192.0.2.7/32, 2001:db8::1/128", List{"192.0.2.7", "2001:db8::1"}},
        // Bits past the prefix length are kept as written; they are not compared.
        {"10.1.2.3/8", List{"10.1.2.3/8"}},
        {"", std::nullopt, ""},
        {"  ", std::nullopt, ""},
        {"127.0.0.1,", std::nullopt, ""},
        {"127.0.0.1,,::1", std::nullopt, ""},
        {"127.0.0.1, balancer.example", std::nullopt, "balancer.example"},
        {"10.0.0.0/33", std::nullopt, "10.0.0.0/33"},
        {"2001:db8::/129", std::nullopt, "2001:db8::/129"},
        {"10.0.0.0/", std::nullopt, "10.0.0.0/"},
        {"10.0.0.0/8/8", std::nullopt, "10.0.0.0/8/8"},
        {"10.0.0.0/-1", std::nullopt, "10.0.0.0/-1"},
        {"10.0.0.0/ 8", std::nullopt, "10.0.0.0/ 8"},
        {"::ffff:192.0.2.0/95", std::nullopt, "::ffff:192.0.2.0/95"},
        {"fe80::1%eth0", std::nullopt, "fe80::1%eth0"},
        {"127.0.0.1 ::1", std::nullopt, "127.0.0.1 ::1"},
    };
    for (const ListCase& c : cases)
    {
        // No row expects this text, so a refusal that leaves bad unset fails even where the
        // expected item is empty.
        std::string bad = "untouched";
        const std::optional<std::vector<TAddressPrefix>> parsed = ParseAddressPrefixes(c.Text, bad);
        // Fatal, since going on after a mismatch could dereference an empty optional below. The
        // rows after it are then not run.
        ASSERT_EQ(parsed.has_value(), c.Prefixes.has_value()) << '"' << c.Text << '"';
        if (!parsed)
        {
            EXPECT_EQ(bad, c.Bad) << '"' << c.Text << '"';
            continue;
        }
        // Comparing the written forms checks the order of the items as well as their values.
        std::vector<std::string> shown;
        for (const TAddressPrefix& prefix : *parsed)
            shown.push_back(PrefixText(prefix));
        EXPECT_EQ(shown, *c.Prefixes) << '"' << c.Text << '"';
    }
}

struct MatchCase
{
    std::string Prefix;
    std::string Peer;
    bool Holds;
};

TEST(AddressPrefixes, APrefixHoldsTheAddressesOfItsLeadingBits)
{
    // The pairs sit on either side of a boundary. With /25 the top bit of the last octet counts:
    // 128 has it set, 127 does not. With /33 the group 8000 sets bit 33, which the prefix has
    // clear. A length of 0 compares no bits, but the address family must still match.
    const std::vector<MatchCase> cases{
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/8", "10.200.0.1", true},
        {"192.0.2.128/25", "192.0.2.128", true},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"192.0.2.0/31", "192.0.2.1", true},
        {"192.0.2.0/31", "192.0.2.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "203.0.113.9", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        // A peer of a dual-stack socket in the mapped form is the IPv4 peer it stands for.
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"::ffff:192.0.2.7", "192.0.2.7", true},
        {"192.0.2.0/24", "::ffff:192.0.2.200", true},
    };
    for (const MatchCase& c : cases)
    {
        std::string bad;
        const std::optional<std::vector<TAddressPrefix>> prefix = ParseAddressPrefixes(c.Prefix, bad);
        ASSERT_TRUE(prefix.has_value()) << c.Prefix;
        EXPECT_EQ(AnyPrefixHolds(*prefix, Address(c.Peer)), c.Holds) << c.Prefix << " holds " << c.Peer;
    }
}

// The list is built directly because the parser refuses blank text.
TEST(AddressPrefixes, AnEmptyListHoldsNothing)
{
    EXPECT_FALSE(AnyPrefixHolds({}, Address("127.0.0.1")));
    EXPECT_FALSE(AnyPrefixHolds({}, Address("::1")));
}

} // namespace
