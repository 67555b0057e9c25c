// The command table and its dispatcher (the one place that checks the login), the session
// thread that runs the command loop, and the handlers that need no file of their own.
#pragma once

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

struct TCommandEntry
{
    std::string_view Word;
    THandler Handler;
    TLoginRule Login;
    TDataUse Data = duNone;
};

/// The table in the order in which words are compared.
std::span<const TCommandEntry> CommandTable();

/// Drops characters outside blank..DEL at the front, then at the end; blanks stay.
ShortString CleanLine(const ShortString& line);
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
// File management (session/filemgmt.cpp).
void HandleDele(TSessionContext& ctx);
void HandleMkd(TSessionContext& ctx);
void HandleRmd(TSessionContext& ctx);
void HandleRnfr(TSessionContext& ctx);
void HandleRnto(TSessionContext& ctx);

// Directory listings (session/listing.cpp).
void HandleList(TSessionContext& ctx);
void HandleNlst(TSessionContext& ctx);
// Data connections and transfer type (session/data_commands.cpp).
void HandlePort(TSessionContext& ctx);
void HandlePasv(TSessionContext& ctx);
void HandleType(TSessionContext& ctx);

// TLS (session/tls_commands.cpp).
void HandleAuth(TSessionContext& ctx);
void HandlePbsz(TSessionContext& ctx);
void HandleProt(TSessionContext& ctx);
void HandleCcc(TSessionContext& ctx);

void HandleNoop(TSessionContext& ctx);
void HandleSyst(TSessionContext& ctx);
void HandleQuit(TSessionContext& ctx);
void HandleUnknown(TSessionContext& ctx);
