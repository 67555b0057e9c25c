// Fuzz target: the argument readers of the extensions. The first byte chooses the reader:
// MFMT's time (a time taken must read back as the same fourteen digits in UTC), OPTS MLST's
// fact list (only known facts, each once, in the reply list as in the bits), or EPRT's
// argument (what is taken puts back together into the same text, and the address it names
// is shown in a canonical text that reads back as the same address).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "session/commands.hpp"
#include "session/port_argument.hpp"

namespace
{

[[noreturn]] void Fail(const char* what, std::string_view input)
{
    __builtin_printf("%s: \"%.*s\"\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

void CheckTime(std::string_view text)
{
    const std::optional<std::int64_t> seconds = ParseTimeStamp(text);
    if (!seconds)
        return;
    const std::time_t when = static_cast<std::time_t>(*seconds);
    std::tm utc{};
    if (!gmtime_r(&when, &utc))
        Fail("time taken that has no date", text);
    char back[32];
    std::snprintf(back, sizeof back, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    // A leap second (60) is taken as the next minute's first; every other time reads back.
    if (text.substr(0, 14) != back && text.substr(12, 2) != "60")
        Fail("time does not read back", text);
}

void CheckFacts(std::string_view list)
{
    const TMlstChoice choice = ParseMlstFacts(list);
    constexpr std::string_view kNames[] = {"type", "size", "modify", "perm", "unique"};
    constexpr std::uint8_t kBits[] = {mfType, mfSize, mfModify, mfPerm, mfUnique};
    std::uint8_t seen = 0;
    std::string_view shown = choice.Shown;
    while (!shown.empty())
    {
        const std::size_t semicolon = shown.find(';');
        if (semicolon == std::string_view::npos)
            Fail("reply list does not end in ';'", list);
        const std::string_view name = shown.substr(0, semicolon);
        shown.remove_prefix(semicolon + 1);
        bool known = false;
        for (std::size_t i = 0; i < 5; ++i)
            if (name == kNames[i])
            {
                if (seen & kBits[i])
                    Fail("fact listed twice", list);
                seen |= kBits[i];
                known = true;
            }
        if (!known)
            Fail("unknown fact in the reply list", list);
    }
    if (seen != choice.Facts)
        Fail("reply list and chosen facts differ", list);
}

void CheckEprt(std::string_view text)
{
    const std::optional<TEprtArgument> parsed = ParseEprtArgument(text);
    if (!parsed)
        return;
    if (parsed->Family != 1 && parsed->Family != 2)
        Fail("unknown family taken", text);
    if (parsed->Port == 0)
        Fail("port 0 taken", text);
    const char d = text.front();
    const std::string back = std::string(1, d) + std::to_string(parsed->Family) + d + parsed->Address + d +
                             std::to_string(parsed->Port) + d;
    // Leading zeros of the port are the only bytes that do not come back.
    if (back != text && text.find(d + std::string("0")) == std::string_view::npos)
        Fail("EPRT argument does not put back together", text);
    if (parsed->Address.find(d) != std::string::npos)
        Fail("address holds the delimiter", text);
    // An address taken in its family is shown in a text that reads back as the same address,
    // never longer than the longest IPv6 text and never in upper case.
    if (const std::optional<TSockAddr> address = ParseEprtAddress(*parsed))
    {
        if (address->IsIpv6() != (parsed->Family == 2))
            Fail("address of the other family taken", text);
        const std::string shown = plat::AddressText(*address);
        const std::optional<TSockAddr> again = plat::ParseAddressText(shown);
        if (!again || !again->SameHost(*address) || again->IsIpv6() != address->IsIpv6())
            Fail("address text does not read back", text);
        if (shown.size() > 45 || shown.find_first_of("ABCDEF") != std::string::npos)
            Fail("address text not in its canonical form", text);
        if (address->IsIpv6() && !address->IsMappedIpv4() && shown.find('.') != std::string::npos)
            Fail("IPv6 address shown with an IPv4 part", text);
    }
    if (const auto ipv4 = ParseIpv4Text(parsed->Address))
    {
        const std::string dotted = std::to_string((*ipv4)[0]) + "." + std::to_string((*ipv4)[1]) + "." +
                                   std::to_string((*ipv4)[2]) + "." + std::to_string((*ipv4)[3]);
        if (dotted.size() > parsed->Address.size())
            Fail("IPv4 address longer written back", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3)
    {
    case 0:
        CheckTime(text);
        break;
    case 1:
        CheckFacts(text);
        break;
    default:
        CheckEprt(text);
        break;
    }
    return 0;
}
