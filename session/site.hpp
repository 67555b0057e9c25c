// SITE: the operator's site script, offered every SITE command first, and the built-in
// words (IDLE, WHO; ADMIN EXIT, KILL and WHO for administrators).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/session_context.hpp"

/// The site script's name inside the directory scripts.
inline constexpr std::string_view kSiteScriptName = "vdSITE.cmd";

/// Takes the next word (or quoted phrase) off the argument, upper-cased.
ShortString NextWord(ShortString& argument);

/// Interpreter, script, then the upper-cased argument split at blanks: each word reaches the
/// script as one argument, and no shell reads the client's text.
std::vector<std::string> ScriptArguments(const std::string& program, const ShortString& script,
                                         const ShortString& params);

/// Runs scripts/<scriptName> for the session with the SITE argument params and waits for
/// it; the name of the reply text file when the script left one, otherwise empty (no
/// script, no interpreter, a script stopped by the time limit or by the end of the session).
ShortString RunSiteScript(TSessionContext& ctx, const ShortString& params, std::string_view scriptName);

/// Makes the session's account user name visible to other sessions' SITE WHO. Takes the
/// slot table's lock only when the name has changed; from the session's own thread.
void PublishUserName(SessionSlot& slot);
