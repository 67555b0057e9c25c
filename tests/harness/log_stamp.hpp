// Recognising the time stamp at the start of a usage-log line in tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace harness
{

/// "hh:mm dd/mm " with digits where the time and date go.
inline bool IsStamp(std::string_view s)
{
    constexpr std::string_view shape = "00:00 00/00 ";
    if (s.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
    {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == '0' ? !digit : s[i] != shape[i])
            return false;
    }
    return true;
}

} // namespace harness
