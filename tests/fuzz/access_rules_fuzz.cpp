// Fuzz target: the access-rules reader and evaluator over a generated vuskd.cfg. The input
// gives the login (address, host name, user, guest password, time of day) and the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/access_rules.hpp"

namespace
{

std::string ConfigName()
{
    return "/tmp/vusk-fuzz-rules." + std::to_string(getpid()) + ".cfg";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string configName = ConfigName();
    FuzzedDataProvider in(data, size);
    TRulesSubject subject;
    // A client of either family: the ip condition matches the address's text form.
    if (in.ConsumeBool())
    {
        std::array<std::uint8_t, 16> bytes{};
        for (auto& b : bytes)
            b = in.ConsumeIntegral<std::uint8_t>();
        subject.Address = TSockAddr::Ipv6(bytes);
    }
    else
    {
        std::array<std::uint8_t, 4> bytes{};
        for (auto& b : bytes)
            b = in.ConsumeIntegral<std::uint8_t>();
        subject.Address = TSockAddr::Ipv4(bytes);
    }
    subject.HostName = in.ConsumeRandomLengthString(64);
    UserRecord user;
    const bool withUser = in.ConsumeBool();
    user.UserType = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
    user.UserName = in.ConsumeRandomLengthString(32);
    subject.User = withUser ? &user : nullptr;
    subject.GuestPassword = in.ConsumeRandomLengthString(64);
    subject.MinuteOfDay = in.ConsumeIntegralInRange<std::int32_t>(0, 24 * 60 - 1);
    const bool withSection = in.ConsumeBool();
    const std::string text = (withSection ? "[accessrules]\r\n" : "") + in.ConsumeRemainingBytesAsString();

    FILE* f = std::fopen(configName.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    const ShortString before = "welcome.msg";
    ShortString messageFile = before;
    const std::uint8_t verdict = CheckAccessRules(subject, messageFile, ShortString(configName));
    if (verdict != kRulesDenied && verdict != kRulesNotDenied)
        std::abort();
    // Only a rule's "welcome=" changes the file, so a file without that word leaves it alone.
    if (messageFile != before && text.find("welcome") == std::string::npos)
        std::abort();
    return 0;
}
