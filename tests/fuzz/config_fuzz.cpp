// Fuzz target: the configuration reader. The input is a vuskd.cfg; the daemon's reader
// takes its settings and drive map from it (with the section of the instance on ftp_port),
// and TConfigFile looks up a section and key from the input's first line (section, blank,
// key), also with the section "<section>:21" overriding it, which must give that section's
// value when it has one and the section's own otherwise.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/daemon_config.hpp"
#include "server/server_app.hpp"
#include "support/record_file.hpp"
#include "support/strings.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The daemon reads vuskd.cfg from its start directory: a directory of this run's own.
    char dir[] = "/tmp/vusk-fuzz-config.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FILE* f = std::fopen("vuskd.cfg", "wb");
    if (!f)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    ServerApp app;
    ReadDaemonConfig(app);

    const std::string_view first = text.substr(0, text.find('\n'));
    const std::size_t blank = first.find(' ');
    const ShortString section = first.substr(0, blank);
    const ShortString key = blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);
    TConfigFile config;
    config.Init("vuskd.cfg");
    ShortString value;
    std::int32_t number = 0;
    const bool found = config.ReadString(section, key, value);
    if (found != config.ReadInteger(section, key, number))
        std::abort();
    const ShortString overrideSection = section + ":21";
    ShortString overrideValue;
    const bool inOverride = config.ReadString(overrideSection, key, overrideValue);

    config.SetOverride(section, overrideSection);
    ShortString merged;
    const bool mergedFound = config.ReadString(section, key, merged);
    if (section.empty())
    {
        // An empty section asks for any section: the override has nothing to override.
        if (mergedFound != found || (found && merged != value))
            std::abort();
    }
    else if (mergedFound != (inOverride || found) || (inOverride && merged != overrideValue) ||
             (!inOverride && found && merged != value) ||
             (mergedFound && config.FoundSection() != (inOverride ? overrideSection : section)))
        std::abort();
    config.Close();
    return 0;
}
