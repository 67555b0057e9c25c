// The command table and its dispatcher (the one place that checks the login), the session
// thread that runs the command loop, and the handlers that need no file of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "session/session_context.hpp"

using THandler = void (*)(TSessionContext&);

enum TLoginRule : std::uint8_t {
    lrAnyone,   // answered before login too
    lrLoggedIn, // 530 "Not logged in, please login." until the session has logged in
};

enum TDataUse : std::uint8_t {
    duNone,     // the command moves nothing over a data connection
    duTransfer, // a listing or transfer: it uses up the data connection, taken or refused
};

enum TAvailability : std::uint8_t {
    avAlways,     // part of the classic command set
    avExtensions, // only with extensions on; otherwise answered as an unknown word
};

struct TCommandEntry
{
    std::string_view Word;
    THandler Handler;
    TLoginRule Login;
    TDataUse Data = duNone;
    TAvailability Availability = avAlways;
};

/// The table in the order in which words are compared.
std::span<const TCommandEntry> CommandTable();

/// Drops characters outside blank..DEL at the front, then at the end; blanks stay.
ShortString CleanLine(const ShortString& line);
/// Drops what may stand in front of a command word after a Telnet interrupt or synch: IAC
/// with the byte after it (IP, DM, a doubled IAC; an option command with its option too),
/// Telnet command bytes alone (0xF0 and above) and control bytes.
ShortString StripTelnetCommands(const ShortString& line);
/// A received line as the dispatcher takes it: cleaned, with the extensions also without
/// Telnet commands in front.
ShortString CommandLine(const ShortString& received, const TSessionSettings& settings);
/// The command word of a cleaned line: the text before its first blank, upper-cased.
ShortString CommandWordOf(const ShortString& line);
/// The console line of a command line (socket number, ": ", the line); none for PASS lines.
void EchoCommandLine(TControlConnection& conn, const SessionSlot& slot, const ShortString& line);
/// Splits ctx.Line at its first blank: ctx.Command is the word before it in upper case,
/// ctx.Argument everything after it (no blank: the whole line, and no argument).
void SplitLine(TSessionContext& ctx);

/// Runs the handler of ctx.Command (the unknown-word handler when the table has none),
/// after the login check of its entry; around a transfer command, the data connection's
/// Begin/EndTransferCommand.
void Dispatch(TSessionContext& ctx);

/// The session thread: greeting, command loop until QUIT, usage-log line and release.
void SessionThread(SessionSlot& slot, std::shared_ptr<TControlConnection> conn,
                   const TSessionSettings& settings);

// Login (session/login.cpp).
void HandleUser(TSessionContext& ctx);
void HandlePass(TSessionContext& ctx);
// Current directory (session/navigation.cpp).
void HandleCdup(TSessionContext& ctx);
void HandleCwd(TSessionContext& ctx);
void HandlePwd(TSessionContext& ctx);
// SITE and the site script (session/site.cpp).
void HandleSite(TSessionContext& ctx);
// Transfers (session/transfer.cpp).
void HandleRest(TSessionContext& ctx);
void HandleSize(TSessionContext& ctx);
void HandleRetr(TSessionContext& ctx);
void HandleStor(TSessionContext& ctx);
void HandleAppe(TSessionContext& ctx);
// File management (session/filemgmt.cpp).
void HandleDele(TSessionContext& ctx);
void HandleMkd(TSessionContext& ctx);
void HandleRmd(TSessionContext& ctx);
void HandleRnfr(TSessionContext& ctx);
void HandleRnto(TSessionContext& ctx);
// File dates (session/file_dates.cpp).
void HandleMdtm(TSessionContext& ctx);
void HandleMfmt(TSessionContext& ctx);
/// A time as MFMT takes it, YYYYMMDDHHMMSS in UTC (a fraction of a second after a "." is
/// ignored): seconds since the epoch; nothing for any other text or a date that does not exist.
std::optional<std::int64_t> ParseTimeStamp(std::string_view text);
/// Seconds since the epoch as MDTM, MFMT and the modify fact write them: YYYYMMDDHHMMSS, UTC.
std::string UtcTimeStamp(std::int64_t seconds);
// Machine listings (session/machine_listing.cpp).
enum TMlstFact : std::uint8_t { mfType = 0x01, mfSize = 0x02, mfModify = 0x04, mfPerm = 0x08, mfUnique = 0x10 };
void HandleMlsd(TSessionContext& ctx);
void HandleMlst(TSessionContext& ctx);
/// The FEAT line of MLST: every fact, each marked as shown by default.
std::string MlstFeature();
/// The facts an OPTS MLST list ("type;Size;") names, each known one once, and the reply's list
/// of them ("type;size;").
struct TMlstChoice
{
    std::uint8_t Facts = 0;
    std::string Shown;
};
TMlstChoice ParseMlstFacts(std::string_view list);
/// OPTS MLST with its fact list: the facts named that exist are shown from now on; the reply
/// names them.
void ChooseMlstFacts(TSessionContext& ctx, std::string_view list);
// What the server offers (session/features.cpp).
void HandleFeat(TSessionContext& ctx);
void HandleOpts(TSessionContext& ctx);

// Directory listings (session/listing.cpp).
void HandleList(TSessionContext& ctx);
void HandleNlst(TSessionContext& ctx);
// Data connections and transfer type (session/data_commands.cpp).
void HandlePort(TSessionContext& ctx);
void HandlePasv(TSessionContext& ctx);
void HandleEpsv(TSessionContext& ctx);
void HandleEprt(TSessionContext& ctx);
void HandleType(TSessionContext& ctx);

// TLS (session/tls_commands.cpp).
void HandleAuth(TSessionContext& ctx);
void HandlePbsz(TSessionContext& ctx);
void HandleProt(TSessionContext& ctx);
void HandleCcc(TSessionContext& ctx);

// ABOR and STAT when no transfer runs (session/transfer_watch.cpp).
void HandleAbor(TSessionContext& ctx);
void HandleStat(TSessionContext& ctx);

void HandleNoop(TSessionContext& ctx);
void HandleSyst(TSessionContext& ctx);
void HandleQuit(TSessionContext& ctx);
void HandleUnknown(TSessionContext& ctx);
