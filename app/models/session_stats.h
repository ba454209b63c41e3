#pragma once

#include <QtGlobal>

// The running totals of the current connection, read by the heartbeat.
struct SessionStats {
    qint64 download = 0; // bytes since the session began
    qint64 seconds = 0;  // connected seconds
    qint64 upload = 0;   // bytes since the session began
};
