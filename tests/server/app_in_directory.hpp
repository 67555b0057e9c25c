// The application object made as the daemon makes it in its start directory: for tests of
// what the configuration there gives.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "accounts/account_files.hpp"
#include "platform/files.hpp"
#include "server/server_app.hpp"

namespace servertest
{

/// ServerApp::Create with args in dir, the account-file names bare before, and the options
/// applied. The drive map it read is dropped again; the account-file names stay as read.
inline std::unique_ptr<ServerApp> CreateAppIn(const std::filesystem::path& dir,
                                              std::span<const std::string_view> args = {})
{
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    UsersFileName = "vuskd.usr";
    GroupsFileName = "vuskd.grp";
    SharesFileName = "vuskd.sha";
    MembersFileName = "vuskd.mem";
    std::unique_ptr<ServerApp> app = ServerApp::Create(args);
    app->ApplyOptions();
    std::filesystem::current_path(old);
    plat::ResetDriveMap();
    return app;
}

} // namespace servertest
