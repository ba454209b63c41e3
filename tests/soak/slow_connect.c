// Preloaded into the program for the long-connection run only. The
// development backend's nodes listen on this machine and answer a probe in
// microseconds, which the client counts as no answer; here every connection
// to a loopback address takes 2 ms, as to a node next door.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

static int (*real_connect)(int, const struct sockaddr*, socklen_t);

__attribute__((constructor)) static void start(void)
{
    // Not for the core the program starts.
    unsetenv("LD_PRELOAD");
    real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
}

int connect(int socket, const struct sockaddr* address, socklen_t length)
{
    if (address && address->sa_family == AF_INET &&
        ((const struct sockaddr_in*)address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        const struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return real_connect(socket, address, length);
}
