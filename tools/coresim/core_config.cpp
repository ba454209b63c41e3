/*
 * Turns YAML text into a checked CoreConfig and answers name lookups on it. load() reads a file
 * and hands its bytes to parse(), which fills a local object key by key and returns it only after
 * all checks have passed. Failures reach the caller as ConfigError, whether they come from the
 * file, the YAML library or a check here, so one catch is enough and no half-filled configuration
 * gets out.
 */
#include "core_config.h"

#include <QFile>

#include <yaml-cpp/yaml.h>

namespace {

// A list or map in place of a scalar makes as() throw a YAML exception, which parse() turns into a
// ConfigError.
QString text(const YAML::Node& node)
{
    return QString::fromStdString(node.as<std::string>());
}

// A missing key and one with no value ("mode:") both give the fallback. A value of the wrong type
// is an error that names the key, so "mixed-port: abc" reports "mixed-port: invalid value".
template <typename T>
T scalarOr(const YAML::Node& map, const char* key, T fallback)
{
    const YAML::Node value = map[key];
    if (!value || value.IsNull())
        return fallback;
    try {
        return value.as<T>();
    } catch (const YAML::Exception&) {
        throw ConfigError(std::string(key) + ": invalid value");
    }
}

} // namespace

// Ignores case, so "Global" passes. parse() stores the lower-case form; other callers get no
// normalised text back from here.
bool CoreConfig::isMode(const QString& mode)
{
    const QString m = mode.toLower();
    return m == QLatin1String("rule") || m == QLatin1String("global") ||
           m == QLatin1String("direct");
}

// Covers all that a group may list: built-ins, nodes and other groups. Names are compared with
// case, so "direct" is not the built-in.
bool CoreConfig::hasProxy(const QString& name) const
{
    if (name == QLatin1String("DIRECT") || name == QLatin1String("REJECT"))
        return true;
    for (const ProxyNode& node : proxies)
        if (node.name == name)
            return true;
    return group(name) != nullptr;
}

// The pointer refers into the groups vector, so it is good only until the groups change or the
// configuration is replaced. With duplicate names the first group wins.
const ProxyGroup* CoreConfig::group(const QString& name) const
{
    for (const ProxyGroup& g : groups)
        if (g.name == name)
            return &g;
    return nullptr;
}

CoreConfig CoreConfig::parse(const QByteArray& yaml)
{
    YAML::Node root;
    try {
        root = YAML::Load(yaml.toStdString());
    } catch (const YAML::Exception& e) {
        throw ConfigError(e.what());
    }
    // An empty document loads as a null node and is refused here, too.
    if (!root.IsMap())
        throw ConfigError("configuration is empty or not a map");

    CoreConfig config;
    try {
        config.mixedPort = scalarOr<int>(root, "mixed-port", 0);
        // This range is what lets CoreRuntime cast the port to 16 bits without losing anything.
        // The ConfigError passes the catch below untouched, as it is no YAML exception.
        if (config.mixedPort < 0 || config.mixedPort > 65535)
            throw ConfigError("mixed-port: out of range");
        config.allowLan = scalarOr<bool>(root, "allow-lan", false);
        config.bindAddress =
            QString::fromStdString(scalarOr<std::string>(root, "bind-address", "*"));
        const QString mode = QString::fromStdString(scalarOr<std::string>(root, "mode", "rule"));
        if (!isMode(mode))
            throw ConfigError("invalid mode: " + mode.toStdString());
        config.mode = mode.toLower();
        config.logLevel = QString::fromStdString(scalarOr<std::string>(root, "log-level", "info"));
        config.secret = QString::fromStdString(scalarOr<std::string>(root, "secret", ""));
        config.externalController =
            QString::fromStdString(scalarOr<std::string>(root, "external-controller", ""));

        // A "proxies:" key without a value counts as no nodes; anything else that isn't a list is
        // an error.
        if (const YAML::Node proxies = root["proxies"]; proxies && !proxies.IsNull()) {
            if (!proxies.IsSequence())
                throw ConfigError("proxies: must be a list");
            for (std::size_t i = 0; i < proxies.size(); ++i) {
                const YAML::Node p = proxies[i];
                // Only the name is required; other fields fall back to empty or 0. The index
                // counts from zero, so a nameless second entry is "proxy 1".
                if (!p.IsMap() || !p["name"])
                    throw ConfigError("proxy " + std::to_string(i) + ": missing name");
                ProxyNode node;
                node.name = text(p["name"]);
                node.type = QString::fromStdString(scalarOr<std::string>(p, "type", ""));
                node.server = QString::fromStdString(scalarOr<std::string>(p, "server", ""));
                node.port = scalarOr<int>(p, "port", 0);
                config.proxies.push_back(node);
            }
        }

        if (const YAML::Node groups = root["proxy-groups"]; groups && !groups.IsNull()) {
            if (!groups.IsSequence())
                throw ConfigError("proxy-groups: must be a list");
            for (std::size_t i = 0; i < groups.size(); ++i) {
                const YAML::Node g = groups[i];
                if (!g.IsMap() || !g["name"])
                    throw ConfigError("proxy group " + std::to_string(i) + ": missing name");
                ProxyGroup group;
                group.name = text(g["name"]);
                group.type = QString::fromStdString(scalarOr<std::string>(g, "type", ""));
                // Unlike the outer lists, a "proxies" entry that isn't a list is skipped here,
                // which leaves the group without members.
                if (const YAML::Node members = g["proxies"]; members && members.IsSequence())
                    for (const YAML::Node& m : members)
                        group.members.append(text(m));
                config.groups.push_back(group);
            }
        }

        // Rules are counted but not read, so their content is never checked.
        if (const YAML::Node rules = root["rules"]; rules && rules.IsSequence())
            config.ruleCount = static_cast<int>(rules.size());
        config.hasDns = root["dns"] && root["dns"].IsMap();
        config.hasTun = root["tun"] && root["tun"].IsMap();
    } catch (const YAML::Exception& e) {
        throw ConfigError(e.what());
    }

    // Members may name groups that come later, so check once all are read.
    for (std::size_t i = 0; i < config.groups.size(); ++i)
        for (const QString& member : config.groups[i].members)
            if (!config.hasProxy(member))
                throw ConfigError(QStringLiteral("proxy group[%1]: %2: '%3' not found")
                                      .arg(i)
                                      .arg(config.groups[i].name, member)
                                      .toStdString());
    return config;
}

CoreConfig CoreConfig::load(const QString& path)
{
    QFile file(path);
    // Thrown as ConfigError so that a missing file looks like any other bad configuration to the
    // callers of reload().
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError(file.errorString().toStdString());
    return parse(file.readAll());
}
