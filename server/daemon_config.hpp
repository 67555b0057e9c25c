// The daemon's configuration at start-up: account-file names completed with the start
// directory, then the sections "vuskd" and "drives" of vuskd.cfg.
#pragma once

struct ServerApp;

/// Puts the start directory and "/" in front of the four bare account-file names.
void CompleteAccountFileNames();
/// Reads the section "vuskd" into the account-file names and the application's limits, in
/// the fixed order, then the drive map from the section "drives".
void ReadDaemonConfig(ServerApp& app);
