// vuskacct's application object: one operation per run on the four account files in the
// current directory (listings, add or update, membership, delete by mark, password change).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "accounts/account_files.hpp"
#include "support/params.hpp"

/// Exit codes besides the parser's 99: every operation ends with 0 except a failed write.
constexpr int kExitOk = 0;
constexpr int kExitWriteFailed = 1;

/// What the add pattern prints for one kind of record.
struct TAddTexts
{
    std::string_view Updated;
    std::string_view FreeIdPrefix;
    std::string_view FreeIdSuffix;
    std::string_view NewIdPrefix;
};

/// The usage text, one line each; descriptions start in column 41.
extern const std::array<std::string_view, 15> kUsageLines;

/// Access bits from the text form: position 1 grants r only for "r", 2 w, 3 x, 4 v, 5 n;
/// any other character, and any position beyond the end of the text, grants nothing.
std::uint8_t AccessFlagsFromStr(std::string_view text);

class AccountManager
{
public:
    /// Takes the parsed command line.
    explicit AccountManager(std::unique_ptr<TParamList> params);

    /// Runs the first operation that fits the options, or prints the usage text; the exit code.
    int Run();

private:
    bool Option(char letter, std::string_view value) const;
    const ShortString& Main(int n) const { return Params->Main(n); }
    /// Reports a failed write of fileName; true when ok.
    bool Written(bool ok, const ShortString& fileName);
    /// Prints what an add did (updated, free id, new id); false when it failed.
    bool Stored(TStoreResult result, std::int32_t id, const TAddTexts& texts);

    void ListUsers();
    void ShowUser(const ShortString& name);
    void ListGroups();
    void ListShares();
    void AddUser();
    void AddGroup();
    void AddShare();
    void AddMembership();
    void DeleteUser();
    void DeleteGroup();
    void DeleteShare();
    void RemoveMembership();
    void ChangePassword();
    void Usage();

    std::unique_ptr<TParamList> Params;
    int ExitCode = kExitOk;
    // The record being built or shown, and one for scanning, of each kind.
    UserRecord User;
    UserRecord ScanUser;
    GroupRecord Group;
    GroupRecord ScanGroup;
    ShareRecord Share;
    ShareRecord ScanShare;
};

/// Writes the banner (blank line, title line, blank line, second line, blank line).
void WriteAccountManagerBanner();
/// The whole program: banner, command line, one operation. The exit code.
int AccountManagerMain(int argc, char** argv);
