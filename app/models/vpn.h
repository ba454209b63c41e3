#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The current-node record that the home screen shows and the preferences keep
// under "vpn". `status` and `provideTo` are written as booleans but read true
// only from the number 1 and the text "Premium", so they read back false.
struct Vpn {
    QString id = QStringLiteral("null");
    QString serverIp = QStringLiteral("null");
    QString serverType;
    QString countryNames;
    QString countryCode;
    bool status = false;
    bool provideTo = false;
    QString city;
    QString serverAddress;
    QString username;
    QString password;
    QString remoteId;
    QString localId;
    std::optional<QString> secretKey;
    qint64 ping = -1;

    // Throws InvalidRecord for a member of the wrong JSON type.
    static Vpn fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const Vpn&) const = default;
};
