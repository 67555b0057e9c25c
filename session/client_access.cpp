// Admission at login: the access rules asked about the session's client, and the session's
// drive and first directory taken from the first share the user may read.
#include "session/client_access.hpp"
#include "support/ascii.hpp"

#include "accounts/access_rules.hpp"
#include "accounts/account_files.hpp"
#include "session/paths.hpp"
#include "session/slot_table.hpp"
#include "support/metrics.hpp"
#include "support/strings.hpp"

namespace
{

/// Characters of "X:/" in front of the directory part of a share's local path.
constexpr std::size_t kDriveRootLength = 3;

/// The local path begins with a drive letter and a colon.
bool NamesADrive(const ShortString& localPath)
{
    return localPath.size() >= 2 && IsAsciiLetter(localPath[0]) && localPath[1] == ':';
}

} // namespace

std::uint8_t CheckAccessRules(SessionSlot& slot)
{
    TRulesSubject subject;
    subject.Address = slot.DataAddress;
    subject.HostName = slot.HostName;
    subject.User = &slot.User;
    subject.GuestPassword = slot.GuestPassword;
    return CheckAccessRules(subject, slot.MessageFile);
}

bool CheckClientAccess(SessionSlot& slot)
{
    slot.CurrentDir.Path.clear();

    const std::uint8_t verdict = CheckAccessRules(slot);
    if (verdict != kRulesNotDenied)
    {
        CountRefusal(rfRule);
        WriteUsageLog(slot, "Client access not allowed (EC:" + IntToStrPad(verdict, 0) + ").");
        return false;
    }

    for (std::int32_t id = 0; id < kAppendId; ++id)
    {
        ShareRecord share;
        if (!ReadShare(id, share))
            break;
        // A local path without a drive would be taken as a host path, relative to the
        // daemon's own directory with its account files: such a share gives no start point.
        if (share.Deleted() || !NamesADrive(share.LocalPath))
            continue;
        if (!HasReadAccess(share.LocalPath, slot.User))
            continue;
        slot.CurrentDisk = share.LocalPath.Substr(0, 2) + "/";
        slot.CurrentDir.Flags = pfSlashForm | pfTrailingSlash;
        slot.CurrentDir.Path = share.LocalPath.Substr(kDriveRootLength);
        NormalizePath(slot.CurrentDir);
        return true;
    }
    return false;
}
