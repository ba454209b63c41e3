#pragma once

#include "core_config.h"
#include "mixed_proxy.h"
#include "traffic_meter.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>

// The running core: its configuration, the routing mode, what each select
// group has chosen, the mixed port and the traffic it moved.
class CoreRuntime : public QObject {
    Q_OBJECT
public:
    CoreRuntime(QString configPath, QObject* parent = nullptr);

    // Takes a configuration into use, (re)opening the mixed port when it
    // changed. Selections that still name a member of their group are kept.
    void apply(const CoreConfig& config);
    // Reads the configuration file again (the controller's PUT /configs).
    // Throws ConfigError.
    void reload();

    const CoreConfig& config() const { return _config; }
    QString configPath() const { return _configPath; }
    QString mode() const { return _mode; }
    void setMode(const QString& mode) { _mode = mode.toLower(); }
    void setLogLevel(const QString& level);

    enum class SelectResult { Selected, UnknownGroup, NotASelector, NotAMember };
    SelectResult select(const QString& group, const QString& member);
    QString selected(const QString& group) const { return _selected.value(group); }

    QJsonObject configsJson() const;
    QJsonObject proxyJson(const QString& name) const; // empty when unknown
    QJsonObject proxiesJson() const;
    QJsonObject connectionsJson() const;

    TrafficMeter& meter() { return _meter; }
    MixedProxy& proxy() { return _proxy; }

private:
    void openMixedPort();

    QString _configPath;
    CoreConfig _config;
    QString _mode = QStringLiteral("rule");
    bool _tunUp = false; // a TUN block, and the device "came up"
    QMap<QString, QString> _selected;
    TrafficMeter _meter;
    MixedProxy _proxy;
};
