#pragma once

#include <QtGlobal>

// Who listens for TCP on 127.0.0.1:port (or on every address, which takes
// that port too), as the system says: someone at all, and whether it is the
// process `pid`. Another program or user that took the core's proxy port
// would get the machine's traffic once the system proxy points at it.
struct PortListener {
    bool listening = false;
    bool byProcess = false;

    static PortListener of(quint16 port, qint64 pid);
};
