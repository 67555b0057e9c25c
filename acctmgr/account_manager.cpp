// vuskacct's operations: listings, add or update with id reuse, memberships, delete by mark and
// password change, all through the account-file operations, all output on the console.
#include "acctmgr/account_manager.hpp"

#include "support/build_stamp.hpp"
#include "support/console.hpp"
#include "support/strings.hpp"

// Each run performs one operation. Run matches the parsed options against a fixed chain and calls
// the first operation that fits. An add builds a fresh record from the positional parameters and
// hands it to the account-file functions, while deletes and membership changes pass ids or
// looked-up records. Write results go through Written, which prints the failure and sets the
// ExitCode that Run returns. Listings walk the ids upward from 0 and read into the Scan records,
// which every listing overwrites.
const std::array<std::string_view, 15> kUsageLines{
    "Usage:",
    "  vuskacct [parameters]",
    "    -l[u|g|s]                           List users/groups or shares (u, g or s)",
    "    -lu [username]                      List specific user with statistics",
    "    -au [username] [password] {-g}|{-s} Add a new user",
    "    -ag [groupname]                     Add a new group",
    "    -as [localpath] [ftppath] [access]  Add a share",
    "          [userid] [groupid]",
    "    -am [groupname] [username]          Add a user to a group",
    "    -du [userid]                        Delete a user",
    "    -dg [groupid]                       Delete a group",
    "    -ds [shareid]                       Delete a share",
    "    -dm [groupid] [userid]              Remove a user from a group",
    "    -cupc [username] [oldpassword]      Change user password if old match",
    "            [newpassword]",
};

namespace
{

// AddUser and AddGroup cut names to this length before the record is stored.
constexpr std::size_t kNameCapacity = 32; // user and group names in the account files
// One class of rights takes five characters, so the access parameter of a share is read as three
// such blocks: owner, group, everyone.
constexpr std::size_t kAccessTextWidth = 5;

ShortString Num(std::int32_t value)
{
    return IntToStrPad(value, 0);
}

/// Name and id as the listings show them: "name [id]".
ShortString NameWithId(const ShortString& name, std::int32_t id)
{
    return name + " [" + Num(id) + "]";
}

} // namespace

// Letters count only in their own position. "r-x" gives abRead and abExecute, but "rx" gives
// abRead alone, because its x is compared with w. The loop ends at the shorter of table and text,
// so a short text is fine and anything past the fifth character is ignored.
std::uint8_t AccessFlagsFromStr(std::string_view text)
{
    static constexpr std::array<std::pair<char, std::uint8_t>, kAccessTextWidth> kLetters{
        {{'r', abRead}, {'w', abWrite}, {'x', abExecute}, {'v', abView}, {'n', abNoDelete}}};
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < kLetters.size() && i < text.size(); ++i)
        if (text[i] == kLetters[i].first)
            flags |= kLetters[i].second;
    return flags;
}

AccountManager::AccountManager(std::unique_ptr<TParamList> params) : Params(std::move(params)) {}

// The value must match as a whole: -cupc is letter C with the value "upc", and a longer or shorter
// value does not select the operation.
bool AccountManager::Option(char letter, std::string_view value) const
{
    return Params->Given(letter) && Params->Value(letter) == value;
}

// Hands ok back unchanged so that a caller can test it in the same expression, as AddUser and
// AddMembership do. Nothing resets ExitCode, so one failure decides the result of the run.
bool AccountManager::Written(bool ok, const ShortString& fileName)
{
    if (!ok)
    {
        ConWriteLn("Unable to write " + fileName + ", aborted");
        ExitCode = kExitWriteFailed;
    }
    return ok;
}

// The order of the tests matters where options overlap. -lu with a name has to be tested before
// plain -lu, since both match "u", and with several options given the earliest test in the chain
// wins. Printing the usage text leaves the exit code at 0.
int AccountManager::Run()
{
    if (Option('L', "u") && Params->MainCount >= 1)
        ShowUser(Main(1));
    else if (Option('L', "u"))
        ListUsers();
    else if (Option('L', "g"))
        ListGroups();
    else if (Option('L', "s"))
        ListShares();
    else if (Option('A', "u"))
        AddUser();
    else if (Option('A', "g"))
        AddGroup();
    else if (Option('A', "s"))
        AddShare();
    else if (Option('A', "m"))
        AddMembership();
    else if (Option('D', "u"))
        DeleteUser();
    else if (Option('D', "g"))
        DeleteGroup();
    else if (Option('D', "s"))
        DeleteShare();
    else if (Option('D', "m"))
        RemoveMembership();
    else if (Option('C', "upc"))
        ChangePassword();
    else
        Usage();
    return ExitCode;
}

// For each live user all groups are read again, so the number of reads grows with users times
// groups. A deleted user is skipped without ending the walk, and the first id that cannot be read
// ends it.
void AccountManager::ListUsers()
{
    ConWriteLn("User listing:");
    ConNewLine();
    ConWriteLn("username [id]");
    ConWriteLn("  in groups");
    ConWriteLn("-------------");
    for (std::int32_t id = 0; id < kAppendId && ReadUser(id, ScanUser); ++id)
    {
        if (ScanUser.Deleted())
            continue;
        ConWriteLn(NameWithId(ScanUser.UserName, id));
        for (std::int32_t groupId = 0; groupId < kAppendId && ReadGroup(groupId, ScanGroup); ++groupId)
            if (IsMember(id, ScanGroup))
                ConWriteLn("  -> " + NameWithId(ScanGroup.GroupName, groupId));
    }
}

// An unknown name prints nothing, and a record marked deleted prints only the heading; both leave
// the exit code at 0.
void AccountManager::ShowUser(const ShortString& name)
{
    if (!FindUserByName(name, User))
        return;
    ConWriteLn("User record:");
    ConNewLine();
    if (User.Deleted())
        return;
    ConWriteLn("UserID   : " + Num(User.Id));
    ConWriteLn("Username : " + User.UserName);
    ConWriteLn("Uploads  : " + Num(User.UploadCount) + "/" + Num(User.UploadKB) + "KB");
    ConWriteLn("Downloads: " + Num(User.DownloadCount) + "/" + Num(User.DownloadKB) + "KB");
    // A value of 0 means no ratio whatever the kind says. Otherwise kind 1 with value 3 prints
    // "Byte Count/1:3", and a kind other than 0 or 1 prints no ratio line.
    if (User.RatioValue == 0)
        ConWriteLn("Ratio    : Disabled");
    else if (User.RatioKind == 0)
        ConWriteLn("Ratio    : File Count/1:" + Num(User.RatioValue));
    else if (User.RatioKind == 1)
        ConWriteLn("Ratio    : Byte Count/1:" + Num(User.RatioValue));
    ConWriteLn("Fullname : " + User.FullName);
    ConWriteLn("Comment  : " + User.Comment);
    ConWriteLn("Homedir  : " + User.HomeDir);
    if (User.UserType == utNormal)
        ConWriteLn("Usertype : Normal");
    else if (User.UserType == utAnonymous)
        ConWriteLn("Usertype : Anonymous");
    else
        ConWriteLn("Usertype : Unknown");
    ConWrite("Groups   : ");
    for (std::int32_t groupId = 0; groupId < kAppendId && ReadGroup(groupId, ScanGroup); ++groupId)
        if (IsMember(User.Id, ScanGroup))
            ConWrite(ScanGroup.GroupName + " ");
    ConNewLine();
}

void AccountManager::ListGroups()
{
    ConWriteLn("Group listing:");
    ConNewLine();
    ConWriteLn("groupname [id]");
    ConWriteLn("--------------");
    // A deleted group is skipped, not taken as the end: the groups behind it are still live.
    for (std::int32_t id = 0; id < kAppendId && ReadGroup(id, ScanGroup); ++id)
        if (!ScanGroup.Deleted())
            ConWriteLn(NameWithId(ScanGroup.GroupName, id));
}

void AccountManager::ListShares()
{
    ConWriteLn("Share listing:");
    for (std::int32_t id = 0; id < kAppendId && ReadShare(id, ScanShare); ++id)
    {
        if (ScanShare.Deleted())
            continue;
        ConNewLine();
        ConWriteLn("shareid..: " + Num(id));
        ConWriteLn("localpath: " + ScanShare.LocalPath);
        ConWriteLn("ftppath..: " + ScanShare.FtpPath);
        // Both names are declared inside the loop, so a share whose owner or group cannot be read
        // shows a blank name instead of the one left from the share before.
        ShortString ownerName;
        if (ReadUser(ScanShare.OwnerUserId, ScanUser))
            ownerName = ScanUser.UserName;
        ShortString groupName;
        if (ReadGroup(ScanShare.GroupId, ScanGroup))
            groupName = ScanGroup.GroupName;
        // The three access texts are joined without a separator, in the same owner, group,
        // everyone order that AddShare reads.
        ConWriteLn("access...: " + AccessFlagsToStr(ScanShare.OwnerAccess) +
                   AccessFlagsToStr(ScanShare.GroupAccess) + AccessFlagsToStr(ScanShare.EveryoneAccess) +
                   " " + ownerName + " " + groupName);
    }
}

// Prints only on success. For srFailed it returns false silently, and the caller passes that to
// Written, which prints the message and sets the exit code.
bool AccountManager::Stored(TStoreResult result, std::int32_t id, const TAddTexts& texts)
{
    switch (result)
    {
    case srUpdated:
        ConWriteLn(texts.Updated);
        return true;
    case srFreeId:
        ConWriteLn(texts.FreeIdPrefix + Num(id) + texts.FreeIdSuffix);
        return true;
    case srNewId:
        ConWriteLn(texts.NewIdPrefix + Num(id));
        return true;
    case srFailed:
        break;
    }
    return false;
}

void AccountManager::AddUser()
{
    if (Params->MainCount < 1)
    {
        ConWriteLn("Username not specified, aborted");
        return;
    }
    // Starting from an empty record keeps every field not given on the command line at its
    // default.
    User = UserRecord{};
    User.UserName = Main(1).Substr(0, kNameCapacity);
    if (Params->Given('G'))
        User.UserType = utAnonymous;
    // Tested apart from G, so giving both options sets both the anonymous type and the admin flag.
    if (Params->Given('S'))
        User.UserFlags |= kUserAdmin;
    // Without a verifier there is nothing safe to store.
    if (!Written(SetPassword(User, Main(2).view()), UsersFileName))
        return;
    static constexpr TAddTexts kTexts{"User updated",
                                      "User written with free userid: ", " (check for old access)",
                                      "User written in with new userid: "};
    // The store is a statement of its own because it settles User.Id. Inside the call below, the
    // order of evaluating arguments is unspecified, and the id could be read before it is set.
    const TStoreResult result = StoreUser(User);
    Written(Stored(result, User.Id, kTexts), UsersFileName);
}

void AccountManager::AddGroup()
{
    if (Params->MainCount < 1)
    {
        ConWriteLn("Groupname not specified, aborted");
        return;
    }
    Group = GroupRecord{};
    Group.GroupName = Main(1).Substr(0, kNameCapacity);
    static constexpr TAddTexts kTexts{"Group updated",
                                      "Group written with free groupid: ", " (check for old access)",
                                      "Group written in with new groupid: "};
    const TStoreResult result = StoreGroup(Group);
    Written(Stored(result, Group.Id, kTexts), GroupsFileName);
}

void AccountManager::AddShare()
{
    if (Params->MainCount < 5)
    {
        ConWriteLn("Not enough parameters specified, aborted");
        return;
    }
    Share = ShareRecord{};
    Share.LocalPath = Main(1);
    Share.FtpPath = Main(2);
    const ShortString& access = Main(3);
    // With "rwx--r-x--r----" the blocks are "rwx--" for the owner, "r-x--" for the group and
    // "r----" for everyone; the dashes hold the positions and grant nothing.
    Share.OwnerAccess = AccessFlagsFromStr(access.Substr(0, kAccessTextWidth));
    Share.GroupAccess = AccessFlagsFromStr(access.Substr(kAccessTextWidth, kAccessTextWidth));
    Share.EveryoneAccess = AccessFlagsFromStr(access.Substr(2 * kAccessTextWidth, kAccessTextWidth));
    // Owner and group are given as ids, not names, and are not looked up here.
    Share.OwnerUserId = StrToIntDef0(Main(4));
    Share.GroupId = StrToIntDef0(Main(5));
    static constexpr TAddTexts kTexts{"Share updated", "Share written with free shareid: ", "",
                                      "Share written in with new shareid: "};
    const TStoreResult result = StoreShare(Share);
    Written(Stored(result, Share.Id, kTexts), SharesFileName);
}

// Takes names, group first, while RemoveMembership takes ids in the same order. Either name not
// being found ends the operation before anything is written, with the exit code still 0.
void AccountManager::AddMembership()
{
    if (!FindGroupByName(Main(1), Group))
    {
        ConWriteLn("Group not found, aborted");
        return;
    }
    if (!FindUserByName(Main(2), User))
    {
        ConWriteLn("User not found, aborted");
        return;
    }
    if (Written(AddMember(User.Id, Group), MembersFileName))
        ConWriteLn("User " + User.UserName + " added to group " + Group.GroupName);
}

// Only crFailed counts as a failed write. Any other result, such as no record for the id, ends
// silently with exit code 0; the group and share deletes follow the same rule.
void AccountManager::DeleteUser()
{
    Written(MarkUserDeleted(StrToIntDef0(Main(1))) != crFailed, UsersFileName);
}

void AccountManager::DeleteGroup()
{
    Written(MarkGroupDeleted(StrToIntDef0(Main(1))) != crFailed, GroupsFileName);
}

void AccountManager::DeleteShare()
{
    Written(MarkShareDeleted(StrToIntDef0(Main(1))) != crFailed, SharesFileName);
}

// RemoveMember needs the group's record, not just its id, so the group is read first; if that read
// fails, the run ends without a message.
void AccountManager::RemoveMembership()
{
    if (!ReadGroup(StrToIntDef0(Main(1)), Group))
        return;
    Written(RemoveMember(StrToIntDef0(Main(2)), Group), MembersFileName);
}

// A missing user and a wrong old password are reported but keep exit code 0, so a script can tell
// only a failed write from the exit code.
void AccountManager::ChangePassword()
{
    switch (ChangeUserPassword(Main(1), Main(2).view(), Main(3).view()))
    {
    case crChanged:
        ConWriteLn("New user password assigned");
        break;
    case crNoRecord:
        ConWriteLn("User not found, aborted");
        break;
    case crRefused:
        ConWriteLn("Old password mismatch, aborted");
        break;
    case crFailed:
        // Nothing is written here; the call with false just reuses the common failure message and
        // exit code.
        Written(false, UsersFileName);
        break;
    }
}

void AccountManager::Usage()
{
    for (std::string_view line : kUsageLines)
        ConWriteLn(line);
}

void WriteAccountManagerBanner()
{
    ConNewLine();
    ConWriteLn(ShortString("vuskacct - Account manager for the vuskd FTP server - Version 0.57") + kBetaMark +
               " of " + BuildStamp());
    ConNewLine();
    ConWriteLn("Works on vuskd.usr, vuskd.grp, vuskd.mem and vuskd.sha in the current directory.");
    ConNewLine();
}

// The banner is printed before the command line is parsed, so it appears ahead of whatever the
// parser or the operation prints.
int AccountManagerMain(int argc, char** argv)
{
    WriteAccountManagerBanner();
    AccountManager manager(TParamList::Create(argc, argv));
    return manager.Run();
}
