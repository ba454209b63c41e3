#pragma once

#include "vpn.h"

#include <QString>

#include <yaml-cpp/yaml.h>

#include <optional>

class YamlGraphGuard;

// One node of a configuration. Node objects are shared: name resolution and
// probing fill in `resolvedIp` and `latency` in place.
class ClashProxy {
public:
    QString name;
    QString type;
    QString server;
    int port = 443;
    QString credential; // uuid, else password
    std::optional<QString> serverName;
    std::optional<QString> flow;
    std::optional<QString> clientFingerprint;
    std::optional<QString> publicKey;
    std::optional<QString> shortId;
    std::optional<QString> region;
    std::optional<QString> resolvedIp;
    int latency = -1; // milliseconds; -1 until probed

    // From one entry of `proxies`; missing or malformed fields take their
    // defaults. A field whose value refers to itself throws
    // ClashConfig::LimitError.
    static ClashProxy fromYaml(const YAML::Node& entry);
    // The same within a walk over a whole configuration, which `guard`
    // follows into this entry.
    static ClashProxy fromYaml(const YAML::Node& entry, YamlGraphGuard& guard);

    // Placeholders the backend puts into a configuration; never used.
    bool isDummy() const { return server == QLatin1String("8.8.8.8"); }

    // "vless://<credential>@<host>:<port>?security=reality&...#<name>"
    QString toVlessUrl() const;
    // The current-node record the home screen shows.
    Vpn toVpn() const;

    // The run of non-blank characters after at least two non-letters at the
    // start of the name ("🇯🇵 东京 01" → "东京").
    static std::optional<QString> _extractRegion(const QString& name);
};
