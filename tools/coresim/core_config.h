#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

struct ProxyNode {
    QString name;
    QString type;
    QString server;
    int port = 0;
};

struct ProxyGroup {
    QString name;
    QString type; // "select", "url-test", ...
    QStringList members;

    // The groups whose member the controller may fix: select, and the
    // automatic ones, which keep a fixed choice until it fails.
    bool isSelector() const
    {
        return type == QLatin1String("select") || type == QLatin1String("url-test") ||
               type == QLatin1String("fallback");
    }
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parts of a core configuration the stand-in acts on. Unknown keys are
// ignored, as the real core does.
struct CoreConfig {
    int mixedPort = 0; // 0: no proxy listener
    bool allowLan = false;
    QString bindAddress = QStringLiteral("*");
    QString mode = QStringLiteral("rule"); // rule, global or direct
    QString logLevel = QStringLiteral("info");
    QString secret;
    QString externalController;
    std::vector<ProxyNode> proxies;
    std::vector<ProxyGroup> groups;
    QStringList rules; // as written; each checked for its type and target
    bool hasDns = false;
    bool hasTun = false;

    // Throws ConfigError with the core's wording.
    static CoreConfig parse(const QByteArray& yaml);
    static CoreConfig load(const QString& path);

    static bool isMode(const QString& mode);
    // The name a node, group or built-in has in the controller ("DIRECT", ...).
    bool hasProxy(const QString& name) const;
    const ProxyGroup* group(const QString& name) const;
};
