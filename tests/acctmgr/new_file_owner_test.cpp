// Who owns the account files vuskacct creates: run by root in a directory that belongs to
// another user (the daemon's, which serves as that user), the new files are that user's, so
// the daemon can still write its statistics; elsewhere the creator's. Needs root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/process.hpp"

namespace
{

namespace fs = std::filesystem;

struct TOwner
{
    uid_t Uid = 0;
    gid_t Gid = 0;
    bool operator==(const TOwner&) const = default;
};

TOwner OwnerOf(const fs::path& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

TEST(NewFileOwnerTest, AccountFilesBelongToTheOwnerOfTheirDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (as in CI): only root creates files for another user";
    setenv("VUSK_PBKDF2_ITERATIONS", "1000", 1);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const TOwner nobodys{nobody->pw_uid, nobody->pw_gid};
    const TOwner roots{0, 0};

    for (const TOwner& dirOwner : {nobodys, roots})
    {
        harness::TempDir dir;
        ASSERT_EQ(chown(dir.Path().c_str(), dirOwner.Uid, dirOwner.Gid), 0);
        // An account file made before by someone else keeps its owner.
        ASSERT_EQ(harness::RunAcct(dir.Path(), {"-ag", "staff"}).ExitCode, 0);
        ASSERT_EQ(chown((dir / "vuskd.grp").c_str(), 0, 0), 0);

        ASSERT_EQ(harness::RunAcct(dir.Path(), {"-au", "alice", "S3cret"}).ExitCode, 0);
        ASSERT_EQ(harness::RunAcct(dir.Path(), {"-as", "C:/srv", "srv", "r--v-r--v-r--v-", "0", "0"}).ExitCode, 0);
        ASSERT_EQ(harness::RunAcct(dir.Path(), {"-am", "staff", "alice"}).ExitCode, 0);
        for (const char* name : {"vuskd.usr", "vuskd.sha", "vuskd.mem"})
            EXPECT_EQ(OwnerOf(dir / name), dirOwner) << name << " in a directory of uid " << dirOwner.Uid;
        EXPECT_EQ(OwnerOf(dir / "vuskd.grp"), roots);
    }
}

} // namespace
