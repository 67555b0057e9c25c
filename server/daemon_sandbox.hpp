// The daemon's sandbox: the places it keeps (its start directory, the account files, the
// drives, the site script's interpreter and sandbox_paths) and the console line on it.
#pragma once

struct ServerApp;

/// With app.Sandbox 1, confines the calling thread, and every thread and site script started
/// after it, to the daemon's places where the kernel can; call it before any other thread
/// exists. Writes one console line saying whether the sandbox is on, and with which ABI.
void EnterDaemonSandbox(const ServerApp& app);
