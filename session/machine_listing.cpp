// MLSD and MLST (with the extensions on): entries as facts that programs read, under the same
// rights and hidden and system rules as LIST; OPTS MLST chooses the facts.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_files.hpp"
#include "accounts/own_files.hpp"
#include "accounts/share_access.hpp"
#include "platform/dir_search.hpp"
#include "platform/resolved_path.hpp"
#include "session/commands.hpp"
#include "session/data_failure.hpp"
#include "session/listing.hpp"
#include "session/paths.hpp"
#include "session/replies.hpp"
#include "session/slot_table.hpp"
#include "session/tls_session.hpp"
#include "session/transfer_type.hpp"
#include "session/transfer_watch.hpp"
#include "support/ascii.hpp"

namespace
{

// Either right is enough for a client to be told about a path: the MLST and MLSD checks and the
// "el" letters of a directory's perm fact test this mask.
constexpr std::uint8_t kReachBits = abRead | abView;
// A threshold, not a ceiling: the buffer is sent after the entry that brings it to this size, so a
// block may be longer by part of one line.
constexpr std::size_t kSendBlock = 64 * 1024;

/// The facts, in the order they are written and listed by FEAT.
struct TFact
{
    std::string_view Name;
    std::uint8_t Bit;
};
// MlstFeature and ParseMlstFacts walk this table, but FactText writes its facts by its own chain
// of tests, so a new or moved fact has to be changed in both places.
constexpr TFact kFacts[] = {{"type", mfType}, {"size", mfSize}, {"modify", mfModify}, {"perm", mfPerm},
                            {"unique", mfUnique}};

/// What one entry shows.
struct TFactsOf
{
    // Compared with "file" to decide whether size is written and which letters perm uses; every
    // other value counts as a directory.
    std::string_view Type; // file, dir, cdir, pdir
    std::int64_t Size = 0;
    std::int64_t Modified = 0;
    std::uint8_t Rights = 0;
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
};

/// The perm fact from the share rights: r reads a file; w appends and writes a file, makes
/// files and directories in a directory; without n what w may change may also be deleted and
/// renamed; r or v lists a directory and enters it.
std::string PermOf(std::uint8_t rights, bool directory)
{
    // Read and write without n give "cmdfel" for a directory and "awdfr" for a file. A file with
    // only v gives an empty text, so its fact reads "perm=;".
    std::string perm;
    const bool write = rights & abWrite;
    if (directory)
    {
        if (write)
            perm += "cm";
        if (write && !(rights & abNoDelete))
            perm += "df";
        if (rights & kReachBits)
            perm += "el";
        return perm;
    }
    if (write)
        perm += "aw";
    if (write && !(rights & abNoDelete))
        perm += "df";
    if (rights & abRead)
        perm += "r";
    return perm;
}

/// The facts of an entry followed by "; " (one blank) and nothing else.
std::string FactText(const TFactsOf& facts, std::uint8_t chosen)
{
    std::string text;
    const auto add = [&](std::string_view name, const std::string& value) {
        text += name;
        text += '=';
        text += value;
        text += ';';
    };
    if (chosen & mfType)
        add("type", std::string(facts.Type));
    if ((chosen & mfSize) && (facts.Type == "file"))
        add("size", std::to_string(facts.Size));
    if (chosen & mfModify)
        add("modify", UtcTimeStamp(facts.Modified));
    if (chosen & mfPerm)
        add("perm", PermOf(facts.Rights, facts.Type != "file"));
    if (chosen & mfUnique)
    {
        // Two 64-bit numbers in hex take at most 16 digits each, so with the "U" and the final NUL
        // 34 bytes are enough. Device 0x801 and inode 0x1f give "801U1f".
        char unique[40];
        std::snprintf(unique, sizeof unique, "%llxU%llx", static_cast<unsigned long long>(facts.Device),
                      static_cast<unsigned long long>(facts.Inode));
        add("unique", unique);
    }
    // Added even when no fact is chosen, because this blank is what separates the facts from the
    // name that the callers append.
    text += ' ';
    return text;
}

/// The local path of the argument (the current directory without one).
ShortString LocalOf(const TSessionContext& ctx)
{
    return ctx.Slot.CurrentDisk + ResolveFtpPath(ctx.Slot.CurrentDir, ctx.Argument, kNoTrailingSlash);
}

} // namespace

std::string MlstFeature()
{
    std::string feature = "MLST ";
    for (const TFact& fact : kFacts)
    {
        feature += fact.Name;
        feature += "*;";
    }
    return feature;
}

void HandleMlst(TSessionContext& ctx)
{
    const ShortString local = LocalOf(ctx);
    const plat::TResolvedPath path = plat::ResolvePath(local.view());
    const std::uint8_t rights = UserShareAccess(path, ctx.Slot.User);
    // A missing path, a hidden or system one and one without r or v get the same reply, so the
    // client cannot tell them apart.
    if (!path.Exists() || (path.Info().Attr & (plat::faHidden | plat::faSystem)) || !(rights & kReachBits))
    {
        Reply(ctx.Conn, 550, "MLST command failed, \"" + ctx.Argument + "\" not found or no access.");
        return;
    }
    // The client sees the virtual path with "/" in front, without the drive root that local begins
    // with.
    const ShortString shown = "/" + ResolveFtpPath(ctx.Slot.CurrentDir, ctx.Argument, kNoTrailingSlash);
    TFactsOf facts{path.IsDirectory() ? "dir" : "file", path.Info().Size, path.Info().ModifiedTime, rights,
                   path.Info().Device, path.Info().Inode};
    SendText(ctx.Conn, "250-Listing " + ListedName(shown) + "\r\n");
    std::string line(" ");
    line += FactText(facts, ctx.MlstFacts);
    SendText(ctx.Conn, ShortString(line) + ListedName(shown) + "\r\n");
    Reply(ctx.Conn, 250, "End");
}

void HandleMlsd(TSessionContext& ctx)
{
    SessionSlot& slot = ctx.Slot;
    const ShortString local = LocalOf(ctx);
    // The shares are read once for the whole listing; the cover made from them serves the
    // directory's own check and the rights of each entry.
    const std::vector<ShareRecord> shares = ReadAllShares();
    TShareCover cover(shares);
    const plat::TResolvedPath dir = plat::ResolvePath(local.view());
    const std::uint8_t rights = UserShareAccess(dir, slot.User, cover);
    if (!dir.IsDirectory() || (dir.Info().Attr & (plat::faHidden | plat::faSystem)) || !(rights & kReachBits))
    {
        Reply(ctx.Conn, 550, "MLSD command failed, \"" + ctx.Argument + "\" not found or no access.");
        return;
    }
    // Tested before the 150 line, so a client that has set up no data connection gets 425 without
    // a preliminary reply.
    if (!ctx.Data.Ready())
    {
        ReplyDataFailure(ctx.Conn, df425);
        return;
    }
    Reply(ctx.Conn, 150,
          ShortString("Opening ") + TransferTypeName(slot.TransferType) + " mode data connection for \"" +
              ctx.Argument + "\".");
    TTransferMeter meter(tkList);
    plat::TDataStream stream;
    if (!ctx.Data.OpenForTransfer(stream))
    {
        ReplyNoDataConnection(ctx);
        return;
    }
    if (!ProtectDataStream(ctx, stream))
        return;
    WriteUsageLog(slot, "Sent directory listing: \"" + local + "\"");

    // ShownLinkTarget needs the directory path to end in "/". LocalOf asks for none, but a drive
    // root may have one already, and it must not be doubled.
    const ShortString dirLocal = local.view().ends_with('/') ? local : local + "/";
    const TOwnEntryFilter ownEntries(dir);
    const plat::TDataLimits limits = ctx.Data.Limits();
    std::string buffer;
    plat::TDataResult result = plat::TDataResult::drDone;
    plat::TDirSearch search;
    plat::TDirEntry entry;
    // A failed send in the loop body changes result, and the next test of the condition then ends
    // the listing.
    for (bool found = search.First(dir, "*", plat::kFindDirectory, entry);
         found && result == plat::TDataResult::drDone; found = search.Next(entry))
    {
        TFactsOf facts;
        const std::string_view name = entry.Name.view();
        if (entry.Link)
        {
            // A link is listed under its own name but with the type, size, time, rights and
            // identity of its target; one whose target may not be shown is left out.
            const std::optional<plat::TResolvedPath> target = ShownLinkTarget(dirLocal, entry, slot.User, cover);
            if (!target)
                continue;
            facts = {target->IsDirectory() ? "dir" : "file", target->Info().Size, target->Info().ModifiedTime,
                     UserShareAccess(target->Local(), slot.User, cover), target->Info().Device,
                     target->Info().Inode};
        }
        else
        {
            if (ownEntries.Hides(name))
                continue;
            const bool directory = entry.Attr & plat::faDirectory;
            // "." and ".." get their own types, cdir and pdir. The rights are worked out at the
            // entry's real location, so ".." shows those of the parent directory.
            facts = {name == "." ? "cdir" : name == ".." ? "pdir" : directory ? "dir" : "file", entry.Size, 0,
                     UserShareAccess(EntryLocation(dir.Local(), name), slot.User, cover), entry.Device,
                     entry.Inode};
            facts.Modified = entry.ModifiedTime;
        }
        buffer += FactText(facts, ctx.MlstFacts);
        buffer += ListedName(entry.Name).view();
        buffer += "\r\n";
        if (buffer.size() >= kSendBlock)
        {
            result = stream.Send(buffer.data(), buffer.size(), limits);
            buffer.clear();
        }
    }
    search.Close();
    // Sends what is left below the threshold. With nothing left the result stays drDone, so an
    // empty listing still ends in 226.
    if (result == plat::TDataResult::drDone && !buffer.empty())
        result = stream.Send(buffer.data(), buffer.size(), limits);
    // The data connection is closed before the final reply, on success and on failure alike.
    ctx.Data.CloseAfterTransfer(stream);
    if (ctx.Conn.Ended())
        return;
    if (result == plat::TDataResult::drDone)
    {
        meter.Completed();
        Reply(ctx.Conn, 226, "Transfer complete.");
    }
    else
        ReplyDataFailure(ctx.Conn, df426);
}

// Names are matched without regard to case; unknown and repeated ones are dropped.
// "Size;foo;TYPE;size" sets the size and type bits and shows "size;type;", in the client's order,
// though FactText keeps its own.
TMlstChoice ParseMlstFacts(std::string_view list)
{
    TMlstChoice choice;
    while (!list.empty())
    {
        const std::size_t semicolon = list.find(';');
        const std::string_view word = list.substr(0, semicolon);
        // A last word without ";" is taken too: the whole remainder is removed, which ends the
        // loop.
        list.remove_prefix(semicolon == std::string_view::npos ? list.size() : semicolon + 1);
        // The lengths are compared before std::equal, which reads as many characters of the fact's
        // name as the word has.
        for (const TFact& fact : kFacts)
            if (!(choice.Facts & fact.Bit) && word.size() == fact.Name.size() &&
                std::equal(word.begin(), word.end(), fact.Name.begin(),
                           [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); }))
            {
                choice.Facts |= fact.Bit;
                choice.Shown += fact.Name;
                choice.Shown += ';';
            }
    }
    return choice;
}

void ChooseMlstFacts(TSessionContext& ctx, std::string_view list)
{
    const TMlstChoice choice = ParseMlstFacts(list);
    // The new choice replaces the earlier one entirely and holds for the session's later MLST and
    // MLSD; the reply names the facts that were accepted.
    ctx.MlstFacts = choice.Facts;
    Reply(ctx.Conn, 200, "MLST OPTS " + ShortString(choice.Shown));
}
