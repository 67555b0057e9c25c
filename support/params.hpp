// TParamList: the parsed command line of both programs (options and up to nine main parameters).
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "support/short_string.hpp"

struct TParamList
{
    static constexpr int kMaxMain = 9;
    static constexpr std::size_t kMaxLength = 64;

    int MainCount = 0;
    /// MainParams[1..9]; index 0 unused so the numbering reads as on the command line.
    std::array<ShortString, kMaxMain + 1> MainParams{};
    /// Indexed by letter - 'A'.
    std::array<bool, 26> OptionGiven{};
    std::array<ShortString, 26> OptionValue{};

    /// Parses the argument words (without the program name); after the word "--" every word is
    /// a main parameter. On a tenth main parameter it
    /// writes an empty line and "ERROR: Too many main parameters" and ends the process with 99.
    static std::unique_ptr<TParamList> Create(std::span<const std::string_view> args);
    static std::unique_ptr<TParamList> Create(int argc, char** argv);

    bool Given(char letter) const;
    const ShortString& Value(char letter) const;
    const ShortString& Main(int n) const { return MainParams[static_cast<std::size_t>(n)]; }
};
