// Serving with an ordinary user's rights: the user named by run_as is looked up at start-up,
// and a daemon started as root becomes that user once its port is bound.
#pragma once

#include <optional>

#include "platform/privileges.hpp"
#include "support/short_string.hpp"

/// Exit code of a daemon that cannot serve as its run_as user.
constexpr int kExitCannotBecomeUser = 1;

/// What start-up decided about the user to serve as.
struct TRunAsDecision
{
    /// The daemon must not start (exit code kExitCannotBecomeUser).
    bool Refused = false;
    /// The user to become once the port is bound; nothing: keep the rights it was started with.
    std::optional<plat::TUserIdentity> Become;
};

/// Decides on run_as before anything is bound, writing the console line of a refusal or of
/// a daemon that is going to serve as root. An empty runAs keeps the starting user.
TRunAsDecision DecideRunAs(const ShortString& runAs);

/// Becomes the user for good, with the console line that says so; false, with the console
/// line that says why, when that fails.
bool BecomeRunAsUser(const plat::TUserIdentity& user);
