#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <nlohmann/json_fwd.hpp>

#include <optional>

// What one line of the core's /traffic stream says: bytes moved in the last
// second, and (from the real core) in all since it started.
struct TrafficCounts {
    qint64 up = 0;
    qint64 down = 0;
    std::optional<qint64> upTotal = std::nullopt;
    std::optional<qint64> downTotal = std::nullopt;
    bool operator==(const TrafficCounts&) const = default;
};

// Reads the lines of the core's /traffic stream ({"up": n, "down": n}). The
// core is another program: its numbers are clamped to what a second can
// carry, so that sums of them stay far from overflowing.
class TrafficLine {
public:
    // The longest line read; the core's own lines are under 50 bytes.
    static constexpr qint64 maxBytes = 4096;
    // 1 PiB in one second: more is not believed, and counts as this much.
    static constexpr qint64 maxCount = qint64(1) << 50;
    // 1 EiB since the core started.
    static constexpr qint64 maxTotal = qint64(1) << 60;

    // none when the line is not a JSON object with numbers "up" and "down".
    // Fractions are cut ({"up": 1.5} is 1); negatives count 0, and values
    // above maxCount count maxCount. "upTotal" and "downTotal" are taken
    // when both are numbers (held at maxTotal).
    static std::optional<TrafficCounts> parse(const QByteArray& line);

    // A total of the core's (`key` of `object`), read as the lines' totals
    // are: none when not a number, held within 0 and maxTotal.
    static std::optional<qint64> totalOf(const nlohmann::json& object, const char* key);

    // a + b for running totals, held at the limits instead of overflowing.
    static qint64 saturatingAdd(qint64 a, qint64 b);
};
