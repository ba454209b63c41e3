#include "traffic_line.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

std::optional<qint64> count(const nlohmann::json& line, const char* key,
                            qint64 most = TrafficLine::maxCount)
{
    const auto it = line.find(key);
    if (it == line.end() || !it->is_number())
        return std::nullopt;
    if (it->is_number_unsigned())
        return static_cast<qint64>(
            std::min(it->get<std::uint64_t>(), static_cast<std::uint64_t>(most)));
    if (it->is_number_integer())
        return std::clamp(it->get<qint64>(), qint64(0), most);
    const double value = it->get<double>();
    if (std::isnan(value))
        return std::nullopt;
    if (value <= 0)
        return 0;
    if (value >= static_cast<double>(most))
        return most;
    return static_cast<qint64>(value);
}

} // namespace

std::optional<TrafficCounts> TrafficLine::parse(const QByteArray& line)
{
    if (line.size() > maxBytes)
        return std::nullopt;
    const auto json = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto up = count(json, "up");
    const auto down = count(json, "down");
    if (!up || !down)
        return std::nullopt;
    TrafficCounts counts{*up, *down, std::nullopt, std::nullopt};
    const auto upTotal = totalOf(json, "upTotal");
    const auto downTotal = totalOf(json, "downTotal");
    if (upTotal && downTotal) {
        counts.upTotal = upTotal;
        counts.downTotal = downTotal;
    }
    return counts;
}

std::optional<qint64> TrafficLine::totalOf(const nlohmann::json& object, const char* key)
{
    return count(object, key, maxTotal);
}

qint64 TrafficLine::saturatingAdd(qint64 a, qint64 b)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    constexpr qint64 least = std::numeric_limits<qint64>::min();
    // The room is checked before adding: with b = 5, the sum is held once a exceeds most - 5.
    if (b > 0 && a > most - b)
        return most;
    if (b < 0 && a < least - b)
        return least;
    return a + b;
}
