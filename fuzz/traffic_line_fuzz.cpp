// Feeds arbitrary bytes to the reader of the core's /traffic lines. A line
// is read or refused; what is read lies within 0..maxCount, and running
// totals of it never overflow.

#include "services/vpn/traffic_line.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray line(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<TrafficCounts> counts = TrafficLine::parse(line);
    if (!counts)
        return 0;
    for (const qint64 value : {counts->up, counts->down})
        if (value < 0 || value > TrafficLine::maxCount)
            std::abort();
    const qint64 most = std::numeric_limits<qint64>::max();
    if (TrafficLine::saturatingAdd(most - 1, counts->up) < most - 1 ||
        TrafficLine::saturatingAdd(counts->up, counts->down) != counts->up + counts->down)
        std::abort();
    return 0;
}
