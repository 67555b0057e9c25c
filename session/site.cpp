// SITE: every SITE command of a logged-in user goes to the operator's site script first;
// when the script leaves no reply text, the built-in words answer.
#include "session/site.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"
#include "session/commands.hpp"
#include "session/slot_table.hpp"
#include "support/file_helpers.hpp"
#include "support/metrics.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"

namespace
{

constexpr std::string_view kScriptDir = "scripts/";
constexpr std::string_view kTempDir = "temp/";
/// The interpreter when COMSPEC names none.
constexpr std::string_view kDefaultInterpreter = "/bin/sh";
/// A VD_ environment entry (name, "=", value) and its closing zero byte take at most this.
constexpr std::size_t kEnvEntryMax = 255;
/// Time a script gets to end after SIGTERM before SIGKILL follows.
constexpr std::chrono::seconds kScriptGrace{2};

constexpr std::string_view kCompleted = "SITE command completed.";
constexpr std::string_view kLineEnd = "\r\n";

// Columns of the ADMIN WHO table.
constexpr std::size_t kSlotWidth = 5;  // slot number, padded with blanks
constexpr std::size_t kNameWidth = 33; // user name, cut or padded with blanks

/// temp/<instance port>-<control socket in hexadecimal><ext>: one name per session, since the
/// sockets of one daemon differ and several daemons in one directory listen on different ports.
ShortString ScriptFile(const TSessionContext& ctx, std::string_view ext)
{
    return kTempDir + IntToStrPad(ctx.Settings.InstancePort, 0) + "-" +
           IntToHexTrim(static_cast<std::uint32_t>(ctx.Slot.CtlSocket)) + ext;
}

/// Removes a reply file whatever its permission bits (a script may leave a read-only copy
/// of some file there); true when no such file is left.
bool RemoveReplyFile(const ShortString& name)
{
    (void)plat::DeleteOwnFile(name.view());
    return !FileExists(name);
}

std::string EnvEntry(std::string_view name, std::string_view value)
{
    std::string entry;
    entry.append(name).append("=").append(value);
    if (entry.size() > kEnvEntryMax - 1)
        entry.resize(kEnvEntryMax - 1);
    return entry;
}

/// The script's whole environment, in this order; nothing of the daemon's but PATH. The VD_
/// entries are cut to an entry's length, PATH is not.
std::vector<std::string> ScriptEnvironment(const SessionSlot& slot, const ShortString& params,
                                           const ShortString& textFile, const ShortString& retFile)
{
    const bool admin = (slot.User.UserFlags & kUserAdmin) != 0;
    return {
        EnvEntry("VD_CURDIR", slot.CurrentDir.Path),
        EnvEntry("VD_CURDISK", slot.CurrentDisk),
        EnvEntry("VD_HOSTIP", plat::AddressText(slot.DataAddress)),
        EnvEntry("VD_HOSTNAME", slot.HostName),
        EnvEntry("VD_PARAMS", params),
        EnvEntry("VD_RETFILE", retFile),
        EnvEntry("VD_TEXTFILE", textFile),
        EnvEntry("VD_USERFLAGS", admin ? "ADMINISTRATOR" : ""),
        EnvEntry("VD_USERNAME", slot.User.UserName),
        EnvEntry("VD_USERTYPE", slot.User.UserType == utAnonymous ? "ANONYMOUS" : "NORMAL"),
        // PATH is passed whole: cut, it would name a directory that does not exist, or none
        // of those the script needs.
        "PATH=" + plat::EnvironmentValue("PATH").value_or(""),
    };
}

/// Restores Command to SITE when the handler ends: the words it keeps there while it works
/// must not end the command loop (SITE QUIT is an unknown SITE word, not a QUIT).
class TKeepSiteCommand
{
public:
    explicit TKeepSiteCommand(TSessionContext& ctx) : ctx_(ctx), word_(ctx.Command) {}
    TKeepSiteCommand(const TKeepSiteCommand&) = delete;
    TKeepSiteCommand& operator=(const TKeepSiteCommand&) = delete;
    ~TKeepSiteCommand() { ctx_.Command = word_; }

private:
    TSessionContext& ctx_;
    ShortString word_;
};

/// One session in use, copied under the slot table's lock.
struct TWhoRow
{
    std::int32_t SlotNo = 0;
    ShortString Name;
    std::uint8_t Activity = acIdle;
    std::int64_t TransferBytes = 0;
    std::int32_t TransferStart = 0;
};

std::vector<TWhoRow> SessionsInUse()
{
    std::vector<TWhoRow> rows;
    rows.reserve(kSlotCount); // no allocation while the lock is held
    auto held = LockSlotTable();
    for (const SessionSlot& slot : SlotTable)
    {
        if (slot.InUse == 0)
            continue;
        rows.push_back({static_cast<std::int32_t>(&slot - SlotTable.data()), slot.ListedName, slot.Activity,
                        slot.TransferBytes, slot.TransferStart});
    }
    return rows;
}

ShortString StateText(const TWhoRow& row)
{
    switch (row.Activity)
    {
    case acIdle:
        return "Idle";
    case acUnknown:
        return "Unknown";
    case acUpload:
        return "Upload";
    case acDownload:
        return "Download (" + ShortString(std::to_string(row.TransferBytes)) + " bytes in " +
               IntToStrPad(SecondsElapsed(row.TransferStart, SecondsOfDay()), 0) + " seconds)";
    case acListing:
        return "Dir";
    default:
        return "(unavailable)";
    }
}

void SendLine(TSessionContext& ctx, const ShortString& text)
{
    SendText(ctx.Conn, text + kLineEnd);
}

void AdminExit(TSessionContext& ctx)
{
    SendLine(ctx, "200 Shutdown.");
    // The console loop sees it at its next sweep and releases every session, this one too,
    // even when this session has ended and its slot serves a new connection by then.
    RequestShutdown();
}

void AdminKill(TSessionContext& ctx)
{
    SendLine(ctx, "200-Killing connections:");
    SendLine(ctx, "200-");
    while (!ctx.Argument.empty())
    {
        const ShortString word = StrGetToken(ctx.Argument);
        const std::int32_t slotNo = StrToIntDef0(word) & 0xFFFF; // only the low 16 bits count
        if (slotNo >= kSlotCount)
            continue;
        const TSlotState state = SlotState(slotNo);
        if (!state.InUse)
            continue;
        SendLine(ctx, "200-  Slot " + IntToStrPad(slotNo, 0) + ", killed.");
        KillSlot(slotNo, state.Generation, TEndHow::ehSayGoodbye);
        // Our own slot: the session ends here, without the rest of the reply.
        if (ctx.Conn.Ended())
            return;
    }
    SendLine(ctx, "200-");
    Reply(ctx.Conn, 200, kCompleted);
}

void AdminWho(TSessionContext& ctx)
{
    const std::vector<TWhoRow> rows = SessionsInUse();
    SendLine(ctx, "200-List of online users follows:");
    SendLine(ctx, "200-");
    SendLine(ctx, "200-  " + StrFit("Slot", kSlotWidth) + StrFit("Username", kNameWidth) + "Status");
    SendLine(ctx, "200-  " + StrFit("----", kSlotWidth) + StrFit("--------", kNameWidth) + "------");
    for (const TWhoRow& row : rows)
    {
        ShortString line = "200-  ";
        line += StrFit(IntToStrPad(row.SlotNo, 0), kSlotWidth); // slot number
        line += StrFit(row.Name, kNameWidth);                   // user name
        line += StateText(row);                                 // what the session does
        SendLine(ctx, line);
    }
    SendLine(ctx, "200-");
    Reply(ctx.Conn, 200, kCompleted);
}

void Who(TSessionContext& ctx)
{
    const std::vector<TWhoRow> rows = SessionsInUse();
    SendLine(ctx, "200-List of online users follows:");
    SendLine(ctx, "200-");
    for (const TWhoRow& row : rows)
        SendLine(ctx, "200-  " + row.Name);
    SendLine(ctx, "200-");
    Reply(ctx.Conn, 200, kCompleted);
}

void Idle(TSessionContext& ctx)
{
    // Blanks around the number are not part of it; a value that is not a number, or is
    // negative, sets 0 (the idle sweep then ends the session a second after its last command).
    const ShortString value = StrStrip(ctx.Argument, CharSetOf(" "), SStrStripHow{shFront, shEnd});
    if (!value.empty())
        ctx.Slot.IdleTimeout = std::max<std::int32_t>(StrToIntDef0(value), 0);
    Reply(ctx.Conn, 200,
          "Current maximum idle time is " + IntToStrPad(ctx.Slot.IdleTimeout, 0) + " seconds.");
}

} // namespace

ShortString NextWord(ShortString& argument)
{
    return StrUpperNordic(StrGetToken(argument));
}

std::vector<std::string> ScriptArguments(const std::string& program, const ShortString& script,
                                         const ShortString& params)
{
    std::vector<std::string> args{program, script.str()};
    const ShortString upper = StrUpperNordic(params);
    std::string_view rest = upper.view();
    while (!rest.empty())
    {
        const std::size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        if (!word.empty())
            args.emplace_back(word);
        if (blank == std::string_view::npos)
            break;
        rest.remove_prefix(blank + 1);
    }
    return args;
}

ShortString RunSiteScript(TSessionContext& ctx, const ShortString& params, std::string_view scriptName)
{
    const SessionSlot& slot = ctx.Slot;
    const ShortString textFile = ScriptFile(ctx, ".tmp");
    const ShortString retFile = ScriptFile(ctx, ".ret");
    // A reply left from an earlier run, of this session or of an earlier one whose control
    // socket had the same number, is never sent again. One that cannot be removed would be
    // taken for the script's answer, so the script does not run and the built-in words answer.
    if (!RemoveReplyFile(textFile))
        return {};
    const ShortString script = kScriptDir + ShortString(scriptName);
    if (!NormalFileExists(script))
        return {};

    std::string program = plat::EnvironmentValue("COMSPEC").value_or("");
    if (program.empty())
        program = kDefaultInterpreter;
    plat::TChildProcess child =
        plat::TChildProcess::Start(program, ScriptArguments(program, script, params),
                                   ScriptEnvironment(slot, params, textFile, retFile));
    if (!child.Running())
        return {};
    std::optional<std::chrono::milliseconds> limit;
    if (ctx.Settings.ScriptTimeout > 0)
        limit = std::chrono::seconds(ctx.Settings.ScriptTimeout);
    const plat::TChildWait ended = child.Wait(ctx.Conn.StopToken(), limit);
    if (ended != plat::TChildWait::cwStopped)
        CountSiteScript(ended == plat::TChildWait::cwExited ? seOk : seTimeout);
    if (ended != plat::TChildWait::cwExited)
    {
        // Stopped by the time limit or the end of the session: half a reply is no reply.
        child.Terminate(kScriptGrace);
        RemoveReplyFile(textFile);
        return {};
    }
    return FileExists(textFile) ? textFile : ShortString();
}

void PublishUserName(SessionSlot& slot)
{
    // Only this thread writes ListedName, so it may compare without the lock.
    if (slot.ListedName == slot.User.UserName)
        return;
    auto held = LockSlotTable();
    slot.ListedName = slot.User.UserName;
}

void HandleSite(TSessionContext& ctx)
{
    const ShortString textFile = RunSiteScript(ctx, ctx.Argument, kSiteScriptName);
    if (ctx.Conn.Ended())
        return;
    const TKeepSiteCommand keep(ctx);
    ctx.Command = NextWord(ctx.Argument);
    if (!textFile.empty() && FileExists(textFile))
    {
        ReplyWithFile(ctx.Conn, 200, kCompleted, textFile);
        RemoveReplyFile(textFile);
        return;
    }
    if (ctx.Command == "ADMIN" && (ctx.Slot.User.UserFlags & kUserAdmin) != 0)
    {
        ctx.Command = NextWord(ctx.Argument);
        if (ctx.Command == "EXIT")
            AdminExit(ctx);
        else if (ctx.Command == "KILL")
            AdminKill(ctx);
        else if (ctx.Command == "WHO")
            AdminWho(ctx);
        else
            Reply(ctx.Conn, 202, "Unknown SITE ADMIN command.");
        return;
    }
    if (ctx.Command == "IDLE")
        Idle(ctx);
    else if (ctx.Command == "WHO")
        Who(ctx);
    else
        Reply(ctx.Conn, 202, "Unknown SITE command.");
}
