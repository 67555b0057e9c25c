// The daemon's configuration at start-up: account-file names completed with the start
// directory, then the sections "vuskd" and "drives" of vuskd.cfg.
#pragma once

#include <vector>

#include "support/short_string.hpp"

struct ServerApp;

/// Puts the start directory and "/" in front of the four bare account-file names.
void CompleteAccountFileNames();
/// Reads the section "vuskd" into the account-file names and the application's limits, in
/// the fixed order, then the drive map from the section "drives". A setting whose value cannot
/// be taken (not a number, outside its range, no address or port range) keeps the value it
/// had; the result holds one console line for each, in file-reading order.
std::vector<ShortString> ReadDaemonConfig(ServerApp& app);
/// Makes the configuration, the usage log, the four account files as their names now stand,
/// scripts/, temp/ and VUSKDOWN the daemon's own: no command of a client reaches them.
void RegisterOwnFiles();
