// A slow name resolver for tests, loaded into the daemon with LD_PRELOAD: getnameinfo and
// getaddrinfo wait VUSK_SLOW_RESOLVER_MS milliseconds, then answer as the real ones do.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{

void Delay()
{
    if (const char* ms = std::getenv("VUSK_SLOW_RESOLVER_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

template <class TFunction> TFunction* Real(const char* name)
{
    return reinterpret_cast<TFunction*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength, char* serv,
                           socklen_t servLength, int flags)
{
    Delay();
    static auto* real = Real<decltype(getnameinfo)>("getnameinfo");
    return real(address, length, host, hostLength, serv, servLength, flags);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    Delay();
    static auto* real = Real<decltype(getaddrinfo)>("getaddrinfo");
    return real(node, service, hints, result);
}
