#pragma once

#include "system_proxy.h"

#include <QString>
#include <QStringList>

#include <optional>

// GNOME's proxy settings (schema org.gnome.system.proxy) through the
// gsettings tool, run with argument lists, never a shell. Where gsettings or
// the schema is missing, both calls do nothing and say so once in the log.
class LinuxSystemProxy final : public SystemProxy {
public:
    static constexpr auto schema = "org.gnome.system.proxy";
    static constexpr int commandTimeoutMs = 3000;

    explicit LinuxSystemProxy(QString gsettings = QStringLiteral("gsettings"));

    const char* name() const override { return "GNOME"; }

    // Manual mode with HTTP, HTTPS and SOCKS at 127.0.0.1:7890 and the bypass
    // list as ignore-hosts.
    void enable() override;
    // Mode "none"; the hosts stay as they are.
    void disable() override;

    // The bypass list in GNOME's terms: "<local>" → "localhost",
    // "127.*" → "127.0.0.0/8", "192.168.*" → "192.168.0.0/16", others as
    // they are; duplicates dropped.
    static QStringList ignoreHosts(const QString& bypassList);

private:
    bool available();
    bool set(const QString& schemaName, const QString& key, const QString& value);
    bool run(const QStringList& arguments, QString* failure);

    QString _gsettings;
    std::optional<bool> _available;
};
