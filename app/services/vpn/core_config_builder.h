#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The configuration a core runs: the node configuration as the backend sent
// it, merged as YAML with what the client decides itself. The core's reader
// refuses a key given twice, so every key the client owns replaces the
// configuration's own instead of being added beside it.
//
// - the controller and its secret (any other controller the configuration
//   asks for is left out: each would answer without the secret);
// - the routing mode, "rule" (global mode is switched over the controller);
// - loopback traffic direct, which also lets the engine see that the core
//   carries traffic by asking its own controller through the mixed port;
// - geodata mode with automatic updates off, and, for data files that are
//   not there, the rules and DNS filters that would need them left out: the
//   core would otherwise download them at start, and fail without a network;
// - in global mode the TUN block, and the DNS its hijack of port 53 needs.
class CoreConfigBuilder {
public:
    struct Options {
        QString secret;
        QString controller; // host:port
        bool tun = false;
        bool hasGeoIp = false;   // geoip.dat lies beside the configuration
        bool hasGeoSite = false; // geosite.dat does
    };

    struct Result {
        QString text;
        // The configuration's mixed port, when it has one.
        std::optional<quint16> mixedPort;
        // Rules left out for want of their data, as written.
        QStringList droppedRules;
    };

    // Throws std::runtime_error for a text that is not a YAML map, or one
    // past the reader's limits (see ClashConfig).
    static Result build(const QString& config, const Options& options);

    // The rule that sends loopback traffic direct, put first.
    static constexpr auto loopbackRule = "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve";
};
