// Preloaded into the network bench's processes only: a TCP connect to one
// of the ports in LUMORA_BENCH_CONNECT_DELAYS ("port=ms,port=ms") takes that
// long, as the handshake to a far host would. A relay in front of a server
// delays its data but cannot delay the kernel's handshake on loopback.
//
// How: the socket first connects to a listener whose accept queue is full,
// so it stays in SYN_SENT (not writable, as a socket whose SYN is under
// way). When the time is up, a fresh socket takes its descriptor and the
// old one is shut down, which wakes the caller's poll; the caller's next
// connect() on the descriptor then connects for real, at once. Only
// non-blocking connects are delayed (Qt's); blocking ones pass through.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);
typedef int (*close_fn)(int);

enum { maxPending = 1024 };

struct pending {
    int fd;
    struct timespec due;
};

// Descriptors whose delay is over: their connects go through, until closed.
struct released {
    int fds[maxPending];
    int count;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static struct pending pendings[maxPending];
static int pendingCount;
static struct released done;
static struct sockaddr_in blackhole;
static int blackholeReady;
static int worker;

static connect_fn realConnect(void)
{
    static connect_fn fn;
    if (!fn)
        fn = (connect_fn)dlsym(RTLD_NEXT, "connect");
    return fn;
}

static close_fn realClose(void)
{
    static close_fn fn;
    if (!fn)
        fn = (close_fn)dlsym(RTLD_NEXT, "close");
    return fn;
}

// The delay for `port`, or -1.
static long delayFor(unsigned port)
{
    const char* table = getenv("LUMORA_BENCH_CONNECT_DELAYS");
    while (table && *table) {
        char* end;
        const unsigned long entry = strtoul(table, &end, 10);
        if (*end != '=')
            return -1;
        const long ms = strtol(end + 1, &end, 10);
        if (entry == port)
            return ms;
        table = *end == ',' ? end + 1 : NULL;
    }
    return -1;
}

// A listener that accepts one connection and never takes it: every later
// SYN to it is dropped, so a connect to it stays under way.
static int makeBlackhole(void)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 0) != 0 || getsockname(listener, (struct sockaddr*)&address, &length) != 0)
        return 0;
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    if (filler < 0 || realConnect()(filler, (struct sockaddr*)&address, sizeof address) != 0)
        return 0;
    blackhole = address;
    return 1;
}

static int earlier(const struct timespec* a, const struct timespec* b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

// Gives the descriptor a fresh socket and wakes whoever polls the old one.
static void release(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    const int fdFlags = fcntl(fd, F_GETFD);
    const int old = dup(fd);
    const int fresh = socket(AF_INET, SOCK_STREAM, 0);
    if (old < 0 || fresh < 0) {
        // No fresh socket: the connect fails instead of hanging.
        if (old >= 0)
            realClose()(old);
        if (fresh >= 0)
            realClose()(fresh);
        shutdown(fd, SHUT_RDWR);
        return;
    }
    dup2(fresh, fd);
    fcntl(fd, F_SETFL, flags);
    fcntl(fd, F_SETFD, fdFlags);
    realClose()(fresh);
    shutdown(old, SHUT_RDWR);
    realClose()(old);
}

static void* releaseWhenDue(void* unused)
{
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        if (pendingCount == 0) {
            pthread_cond_wait(&changed, &lock);
            continue;
        }
        int first = 0;
        for (int i = 1; i < pendingCount; ++i)
            if (earlier(&pendings[i].due, &pendings[first].due))
                first = i;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (earlier(&now, &pendings[first].due)) {
            pthread_cond_timedwait(&changed, &lock, &pendings[first].due);
            continue;
        }
        release(pendings[first].fd);
        if (done.count < maxPending)
            done.fds[done.count++] = pendings[first].fd;
        pendings[first] = pendings[--pendingCount];
    }
    return NULL;
}

static void forget(int fd)
{
    for (int i = 0; i < pendingCount; ++i)
        if (pendings[i].fd == fd)
            pendings[i--] = pendings[--pendingCount];
    for (int i = 0; i < done.count; ++i)
        if (done.fds[i] == fd)
            done.fds[i--] = done.fds[--done.count];
}

static int isPending(int fd)
{
    for (int i = 0; i < pendingCount; ++i)
        if (pendings[i].fd == fd)
            return 1;
    return 0;
}

static int isReleased(int fd)
{
    for (int i = 0; i < done.count; ++i)
        if (done.fds[i] == fd)
            return 1;
    return 0;
}

int connect(int fd, const struct sockaddr* address, socklen_t length)
{
    if (!address || address->sa_family != AF_INET || length < sizeof(struct sockaddr_in) ||
        !(fcntl(fd, F_GETFL) & O_NONBLOCK))
        return realConnect()(fd, address, length);
    const long ms = delayFor(ntohs(((const struct sockaddr_in*)address)->sin_port));
    pthread_mutex_lock(&lock);
    if (isPending(fd)) {
        pthread_mutex_unlock(&lock);
        errno = EALREADY;
        return -1;
    }
    if (ms <= 0 || isReleased(fd) || pendingCount == maxPending ||
        (!blackholeReady && !(blackholeReady = makeBlackhole()))) {
        pthread_mutex_unlock(&lock);
        return realConnect()(fd, address, length);
    }
    if (!worker) {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&changed, &attributes);
        pthread_t thread;
        worker = pthread_create(&thread, NULL, releaseWhenDue, NULL) == 0;
    }
    const int started = realConnect()(fd, (struct sockaddr*)&blackhole, sizeof blackhole);
    if (started == 0 || errno != EINPROGRESS) {
        pthread_mutex_unlock(&lock);
        return realConnect()(fd, address, length);
    }
    struct pending* entry = &pendings[pendingCount++];
    entry->fd = fd;
    clock_gettime(CLOCK_MONOTONIC, &entry->due);
    entry->due.tv_sec += ms / 1000;
    entry->due.tv_nsec += (ms % 1000) * 1000000L;
    if (entry->due.tv_nsec >= 1000000000L) {
        entry->due.tv_sec += 1;
        entry->due.tv_nsec -= 1000000000L;
    }
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
    errno = EINPROGRESS;
    return -1;
}

int close(int fd)
{
    pthread_mutex_lock(&lock);
    forget(fd);
    const int result = realClose()(fd);
    pthread_mutex_unlock(&lock);
    return result;
}
