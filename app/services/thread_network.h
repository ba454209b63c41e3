#pragma once

class QNetworkAccessManager;

// The network managers calls share, one of each kind per thread: calls of a
// kind reuse each other's connections, and one may be opened ahead of them.
namespace ThreadNetwork {

enum class Kind {
    // Account and session calls: straight to the backend, never through the
    // system proxy, which may point at our own core.
    account,
    // Node calls: the system proxy except for loopback; redirects are the
    // caller's to see.
    node,
};

// The calling thread's manager of that kind. The application thread's lives
// as long as the application; another thread's until it releases them.
QNetworkAccessManager& get(Kind kind);

// The application thread's calls from now on go over managers of their own,
// with new connections; those under way end on the old ones, which then go.
// For when the tunnel came or went: a connection opened before it may lead
// nowhere now (a TUN device's routes are gone with it).
void renew();

// For a thread other than the application's that made calls, before it ends:
// its managers go now, ending what they still have under way while the thread
// can still run what follows.
void release();

} // namespace ThreadNetwork
