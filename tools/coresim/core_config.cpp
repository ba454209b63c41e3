/*
 * Turns the YAML text of a core configuration into a checked CoreConfig, or throws ConfigError.
 * parse() works in two passes: it first copies scalars, nodes, groups and rules out of the YAML
 * tree, then adds the GLOBAL group if needed and checks that group members and rule targets exist.
 * The second pass needs the finished lists, because names may point forward. YAML errors raised on
 * the way are caught and rethrown as ConfigError, so callers have one type to handle.
 */
#include "core_config.h"

#include <QFile>
#include <QHash>
#include <QStringList>

#include <yaml-cpp/yaml.h>

namespace {

// Throws a YAML exception when the node is a list or a map. Inside parse() the surrounding try
// turns that into a ConfigError; refuseRepeatedKeys(), which runs outside that try, therefore
// calls this for scalar keys only.
QString text(const YAML::Node& node)
{
    return QString::fromStdString(node.as<std::string>());
}

// Reads an optional key. A missing key and one written with no value both give the fallback, while
// a value of the wrong kind is an error that names the key: "mixed-port: abc" ends as "mixed-port:
// invalid value" and does not fall back to 0.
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

// The real core's YAML reader refuses a key given twice in one map.
void refuseRepeatedKeys(const YAML::Node& node)
{
    // Maps can sit inside lists, as each entry of "proxies" does, so lists are walked too.
    if (node.IsSequence()) {
        for (const YAML::Node& item : node)
            refuseRepeatedKeys(item);
        return;
    }
    if (!node.IsMap())
        return;
    // A fresh table for each map, so the same key in two different maps is fine: every proxy may
    // have its own "name".
    QHash<QString, int> lines;
    for (const auto& entry : node) {
        // Keys that are not scalars are not compared, but the values under them are still
        // searched.
        if (entry.first.IsScalar()) {
            const QString key = text(entry.first);
            const int line = entry.first.Mark().line + 1;
            if (const auto seen = lines.constFind(key); seen != lines.cend())
                throw ConfigError(QStringLiteral("yaml: unmarshal errors:\n  line %1: mapping key "
                                                 "\"%2\" already defined at line %3")
                                      .arg(line)
                                      .arg(key)
                                      .arg(*seen)
                                      .toStdString());
            lines.insert(key, line);
        }
        refuseRepeatedKeys(entry.second);
    }
}

// The rule types of the real core; a rule of another type fails the start.
bool isRuleType(const QString& type)
{
    // Built once, on the first call. The comparison is case-sensitive, so the caller passes the
    // type trimmed and in upper case.
    static const QStringList types{QStringLiteral("DOMAIN"),
                                   QStringLiteral("DOMAIN-SUFFIX"),
                                   QStringLiteral("DOMAIN-KEYWORD"),
                                   QStringLiteral("DOMAIN-REGEX"),
                                   QStringLiteral("DOMAIN-WILDCARD"),
                                   QStringLiteral("GEOSITE"),
                                   QStringLiteral("GEOIP"),
                                   QStringLiteral("SRC-GEOIP"),
                                   QStringLiteral("IP-ASN"),
                                   QStringLiteral("SRC-IP-ASN"),
                                   QStringLiteral("IP-CIDR"),
                                   QStringLiteral("IP-CIDR6"),
                                   QStringLiteral("SRC-IP-CIDR"),
                                   QStringLiteral("IP-SUFFIX"),
                                   QStringLiteral("SRC-IP-SUFFIX"),
                                   QStringLiteral("SRC-PORT"),
                                   QStringLiteral("DST-PORT"),
                                   QStringLiteral("IN-PORT"),
                                   QStringLiteral("IN-USER"),
                                   QStringLiteral("IN-NAME"),
                                   QStringLiteral("IN-TYPE"),
                                   QStringLiteral("PROCESS-NAME"),
                                   QStringLiteral("PROCESS-PATH"),
                                   QStringLiteral("PROCESS-NAME-REGEX"),
                                   QStringLiteral("PROCESS-PATH-REGEX"),
                                   QStringLiteral("UID"),
                                   QStringLiteral("NETWORK"),
                                   QStringLiteral("DSCP"),
                                   QStringLiteral("RULE-SET"),
                                   QStringLiteral("AND"),
                                   QStringLiteral("OR"),
                                   QStringLiteral("NOT"),
                                   QStringLiteral("SUB-RULE"),
                                   QStringLiteral("MATCH")};
    return types.contains(type);
}

} // namespace

// Accepts any letter case, so whoever stores the mode has to lower it, as parse() and
// CoreRuntime::setMode() do.
bool CoreConfig::isMode(const QString& mode)
{
    const QString m = mode.toLower();
    return m == QLatin1String("rule") || m == QLatin1String("global") ||
           m == QLatin1String("direct");
}

// Decides what a group member or a rule target may be called. The built-in names need no entry in
// the configuration; after them come nodes, then groups.
bool CoreConfig::hasProxy(const QString& name) const
{
    if (name == QLatin1String("DIRECT") || name == QLatin1String("REJECT") ||
        name == QLatin1String("REJECT-DROP") || name == QLatin1String("PASS") ||
        name == QLatin1String("COMPATIBLE"))
        return true;
    for (const ProxyNode& node : proxies)
        if (node.name == name)
            return true;
    return group(name) != nullptr;
}

// Returns the first group with this name, or null. The pointer leads into the groups vector, so it
// is valid only until that vector grows or the configuration is assigned anew.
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
    // An empty document loads as a null node, so an empty file is refused here as well.
    if (!root.IsMap())
        throw ConfigError("configuration is empty or not a map");
    // Has to come before any lookup: yaml-cpp itself loads a map with a repeated key without
    // complaint, and a lookup by key would not show that there were two.
    refuseRepeatedKeys(root);

    CoreConfig config;
    try {
        config.mixedPort = scalarOr<int>(root, "mixed-port", 0);
        // 0 is allowed and means no listener. The upper bound also keeps the later cast to quint16
        // exact in CoreRuntime::openMixedPort(), where 70000 would otherwise become 4464.
        if (config.mixedPort < 0 || config.mixedPort > 65535)
            throw ConfigError("mixed-port: out of range");
        config.allowLan = scalarOr<bool>(root, "allow-lan", false);
        config.bindAddress =
            QString::fromStdString(scalarOr<std::string>(root, "bind-address", "*"));
        const QString mode = QString::fromStdString(scalarOr<std::string>(root, "mode", "rule"));
        if (!isMode(mode))
            throw ConfigError("invalid mode");
        // Stored in lower case, so "Global" in the file is "global" from here on.
        config.mode = mode.toLower();
        config.logLevel = QString::fromStdString(scalarOr<std::string>(root, "log-level", "info"));
        config.secret = QString::fromStdString(scalarOr<std::string>(root, "secret", ""));
        config.externalController =
            QString::fromStdString(scalarOr<std::string>(root, "external-controller", ""));

        if (const YAML::Node proxies = root["proxies"]; proxies && !proxies.IsNull()) {
            if (!proxies.IsSequence())
                throw ConfigError("proxies: must be a list");
            // The messages count entries from 0, so the first proxy is "proxy 0".
            for (std::size_t i = 0; i < proxies.size(); ++i) {
                const YAML::Node p = proxies[i];
                if (!p.IsMap() || !p["name"])
                    throw ConfigError("proxy " + std::to_string(i) + ": missing name");
                ProxyNode node;
                node.name = text(p["name"]);
                node.type = QString::fromStdString(scalarOr<std::string>(p, "type", ""));
                node.server = QString::fromStdString(scalarOr<std::string>(p, "server", ""));
                node.port = scalarOr<int>(p, "port", 0);
                // The real core names no proxy in this message.
                if ((node.type == QLatin1String("vless") || node.type == QLatin1String("vmess")) &&
                    !p["uuid"])
                    throw ConfigError("proxy " + std::to_string(i) + ": '' has unset fields: uuid");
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
                // A group without a "proxies" list is accepted with no members, and
                // CoreRuntime::apply() then records no selection for it.
                if (const YAML::Node members = g["proxies"]; members && members.IsSequence())
                    for (const YAML::Node& m : members)
                        group.members.append(text(m));
                config.groups.push_back(group);
            }
        }

        // An entry that is not a scalar is kept as an empty string instead of being skipped. That
        // keeps the indexes in line with the file, and the rule check below refuses the empty
        // string as an unsupported type.
        if (const YAML::Node rules = root["rules"]; rules && rules.IsSequence())
            for (const YAML::Node& rule : rules)
                config.rules.append(rule.IsScalar() ? text(rule) : QString());
        // A "tun" block alone does not count: hasTun also needs "enable" to be true in it.
        config.hasDns = root["dns"] && root["dns"].IsMap();
        config.hasTun =
            root["tun"] && root["tun"].IsMap() && scalarOr<bool>(root["tun"], "enable", false);
    } catch (const YAML::Exception& e) {
        // Catches what scalarOr() does not, such as text() on a name that is a list. A ConfigError
        // thrown above is not a YAML exception and passes through unchanged.
        throw ConfigError(e.what());
    }

    // Global mode's group, as the real core makes it unless the
    // configuration has its own: DIRECT first, so it routes nothing through
    // a node until told to.
    if (!config.group(QStringLiteral("GLOBAL"))) {
        ProxyGroup global{QStringLiteral("GLOBAL"),
                          QStringLiteral("select"),
                          {QStringLiteral("DIRECT"), QStringLiteral("REJECT")}};
        // With nodes A and B and a group G the members become DIRECT, REJECT, A, B, G. The order
        // matters, since apply() selects the first member by default.
        for (const ProxyNode& node : config.proxies)
            global.members.append(node.name);
        for (const ProxyGroup& group : config.groups)
            global.members.append(group.name);
        // Added after the loop over the groups, so GLOBAL does not list itself, and at the end, so
        // the groups from the file keep their indexes in the error messages below.
        config.groups.push_back(global);
    }

    // Members may name groups that come later, so check once all are read.
    for (std::size_t i = 0; i < config.groups.size(); ++i)
        for (const QString& member : config.groups[i].members)
            if (!config.hasProxy(member))
                throw ConfigError(QStringLiteral("proxy group[%1]: %2: '%3' not found")
                                      .arg(i)
                                      .arg(config.groups[i].name, member)
                                      .toStdString());
    // Each rule: a known type and a target that exists.
    for (qsizetype i = 0; i < config.rules.size(); ++i) {
        const QString& rule = config.rules[i];
        const QStringList parts = rule.split(QLatin1Char(','));
        // Does not return: the checks below rely on it leaving parse(), and have no else branch or
        // return of their own.
        const auto fail = [&](const QString& why) {
            throw ConfigError(
                QStringLiteral("rules[%1] [%2] error: %3").arg(i).arg(rule, why).toStdString());
        };
        // The type may be written in any case and with spaces around it; " match " counts as
        // MATCH.
        const QString type = parts.value(0).trimmed().toUpper();
        if (!isRuleType(type))
            fail(QStringLiteral("unsupported rule type: ") + parts.value(0).trimmed());
        const bool match = type == QLatin1String("MATCH");
        // "MATCH,DIRECT" has no payload and needs two fields, while "DOMAIN,example.com,DIRECT"
        // needs three.
        if (parts.size() < (match ? 2 : 3))
            fail(QStringLiteral("format invalid"));
        // "AND,((DOMAIN,a.com),(NETWORK,udp)),DIRECT" splits into six fields, and the one at index
        // 2 is "a.com)", not the target. For these types only the type and the number of fields
        // are checked.
        if (type == QLatin1String("AND") || type == QLatin1String("OR") ||
            type == QLatin1String("NOT") || type == QLatin1String("SUB-RULE"))
            continue; // the target's place depends on the payload's commas
        const QString target = parts.value(match ? 1 : 2).trimmed();
        if (!config.hasProxy(target))
            fail(QStringLiteral("proxy [%1] not found").arg(target));
    }
    return config;
}

// A file that cannot be opened is reported as a ConfigError too, with the system's reason as its
// text.
CoreConfig CoreConfig::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError(file.errorString().toStdString());
    return parse(file.readAll());
}
