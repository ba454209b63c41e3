#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// The platform channel "com.kestrix.application/vpn" that mobile hosts
// answer with the core's state. Nothing answers it on the desktop, so both
// calls give none; the connection controller only uses them for
// diagnostics after a failed start.
class MihomoService {
public:
    static constexpr auto channel = "com.kestrix.application/vpn";

    // "core-status": {"running": bool, "error": text}.
    static std::optional<QVariantMap> getCoreStatus() { return std::nullopt; }
    // "read-steps": the tail of the core's debug steps.
    static std::optional<QString> getDebugSteps() { return std::nullopt; }
};
