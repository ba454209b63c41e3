// Preloaded (LD_PRELOAD) into the built program by the journeys and the long
// connection run. The development backend's nodes listen on this machine
// and answer a probe in microseconds, which the client counts as no answer;
// here every connection to a loopback address takes 2 ms, as to a node next
// door.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>

namespace {

using Connect = int (*)(int, const sockaddr*, socklen_t);
Connect realConnect = nullptr;

__attribute__((constructor)) void start()
{
    unsetenv("LD_PRELOAD"); // not for the core the program starts
    realConnect = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
}

} // namespace

extern "C" int connect(int socket, const sockaddr* address, socklen_t length)
{
    if (address && address->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        const timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
    return realConnect(socket, address, length);
}
