/*
 * Asks the IP Helper API for the listening sockets with their owners, once for IPv4 and once for
 * IPv6, and merges the matching rows into one answer. A family whose table cannot be fetched adds
 * nothing, so the other alone decides.
 */
#include "port_listener.h"

#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

namespace {

// The listeners of one address family, with their owning processes.
std::vector<char> listenersOf(ULONG family)
{
    std::vector<char> buffer;
    DWORD size = 0;
    // The first call passes no buffer and only learns the size. The table can grow before the next
    // call, which then reports a new size, so up to three fetches follow.
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.resize(size);
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
                                                 FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR)
            return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    return {};
}

} // namespace

PortListener PortListener::of(quint16 port, qint64 pid)
{
    PortListener found;
    const u_short wanted = htons(port);
    const auto take = [&](DWORD owner) {
        found.listening = true;
        // Once true it stays true, whatever other owners' rows follow.
        found.byProcess = found.byProcess || (pid > 0 && owner == DWORD(pid));
    };
    const std::vector<char> v4 = listenersOf(AF_INET);
    // An empty buffer means the fetch failed: there is no row count to read.
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            const u_long address = ntohl(row.dwLocalAddr);
            // Only the low 16 bits hold the port, in network byte order, so they are compared with
            // the htons value.
            if (u_short(row.dwLocalPort) == wanted &&
                (address == INADDR_LOOPBACK || address == INADDR_ANY))
                take(row.dwOwningPid);
        }
    }
    const std::vector<char> v6 = listenersOf(AF_INET6);
    if (!v6.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            static const UCHAR any[16] = {};
            static const UCHAR loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            if (u_short(row.dwLocalPort) == wanted && (memcmp(row.ucLocalAddr, any, 16) == 0 ||
                                                       memcmp(row.ucLocalAddr, loopback, 16) == 0))
                take(row.dwOwningPid);
        }
    }
    return found;
}
