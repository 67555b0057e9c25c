// Writes to a pipe whose reader has gone fail with EPIPE instead of raising SIGPIPE.
#include "platform/broken_pipe.hpp"

#include <signal.h>

namespace plat
{

bool IgnoreBrokenPipe()
{
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

} // namespace plat
