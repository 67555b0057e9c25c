// Writes to a pipe whose reader has gone: they fail with an error instead of killing the
// process, so a program whose output nobody reads still finishes its work.
#pragma once

namespace plat
{

/// Ignores SIGPIPE for the whole process. False when the disposition could not be changed
/// (the default action then stays).
bool IgnoreBrokenPipe();

} // namespace plat
