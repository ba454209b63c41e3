#pragma once

#include <QString>
#include <QtGlobal>

// The texts the main window makes of numbers, node names and versions.
// Decimals are rounded to nearest with an exact half rounded up.
class HomeFormats {
public:
    // HH:MM:SS; the hours take as many digits as they need (100:00:00).
    static QString formatDuration(qint64 seconds);
    // B, KB, MB with one decimal, GB with two (1 KB = 1024 B).
    static QString formatBytes(qint64 bytes);
    // B/s, KB/s, MB/s with one decimal; no GB/s step.
    static QString formatSpeed(qint64 bytesPerSecond);
    // The place of a node's display name ("🇯🇵 Japan Tokyo 01 [A]" gives
    // "Tokyo"): "获取中" for an empty name, the name itself when nothing is
    // left.
    static QString cleanNodeName(const QString& name);
    // The sign orders `a` against `b`, over the first three numeric parts
    // (a part that is no whole number counts as 0).
    static int compareVersion(const QString& a, const QString& b);
};
