// The standard reply texts, each beginning with its code, in their fixed table order.
// 220, 221 and 421 carry their own CR LF; the others get one when they are sent.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr std::array<std::string_view, 39> kReplyTable{
    "110 Restart marker reply.",
    "120 Service ready in %min% minutes.",
    "125 Data connection already open; transfer starting.",
    "150 File status okay; about to open data connection.",
    "200 Command okey.",
    "202 Command not implemented, superfluous at this site.",
    "211 System status, or system help reply.",
    "212 Directory status.",
    "213 File status.",
    "214 Help message.",
    "215 %name% system type.",
    "220 Service ready for new user.\r\n",
    "221 Service closing control connection.\r\n",
    "225 Data connection open; no transfer in progress.",
    "226 Closing data connection.",
    "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)",
    "230 User logged in, proceed.",
    "250 Requested file action okay, completed.",
    "257 %path% created.",
    "331 User name okay, need password.",
    "332 Need account for login.",
    "350 Requested file action pending further information.",
    "421 Service not available, closing control connection.\r\n",
    "425 Can't open data connection.",
    "426 Connection closed; transfer aborted.",
    "450 Requested file action not taken.",
    "451 Requested action aborted. Local error in processing.",
    "452 Requested action not taken.",
    "500 Syntax error, command unrecognized.",
    "501 Syntax error in parameters or arguments.",
    "502 Command not implemented.",
    "503 Bad sequence of commands.",
    "504 Command not implemented for that parameter.",
    "530 Incorrect login.",
    "532 Need account for storing files.",
    "550 Requested action not taken.",
    "551 Requested action aborted. Page type unknown.",
    "552 Requested file action aborted.",
    "553 Requested action not taken.",
};

/// The table entry of a reply code; a code that is not in the table does not compile.
consteval std::string_view ReplyEntry(std::uint16_t code)
{
    for (std::string_view entry : kReplyTable)
    {
        const auto entryCode =
            static_cast<std::uint16_t>((entry[0] - '0') * 100 + (entry[1] - '0') * 10 + (entry[2] - '0'));
        if (entryCode == code)
            return entry;
    }
    throw "no such reply code";
}
