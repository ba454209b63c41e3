#pragma once

#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The current-node record that the home screen shows and the preferences keep
// under "vpn". `status` and `provideTo` are written as booleans but read true
// only from the number 1 and the text "Premium", so they read back false.
// Views see what describes the node; its credentials and identities, and
// its share link (which carries the credential), stay in C++.
struct Vpn {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString serverIp MEMBER serverIp)
    Q_PROPERTY(QString serverType MEMBER serverType)
    Q_PROPERTY(QString countryNames MEMBER countryNames)
    Q_PROPERTY(QString countryCode MEMBER countryCode)
    Q_PROPERTY(bool status MEMBER status)
    Q_PROPERTY(bool provideTo MEMBER provideTo)
    Q_PROPERTY(QString city MEMBER city)
    // Round trip in milliseconds; -1 when not measured.
    Q_PROPERTY(qint64 ping MEMBER ping)

public:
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
