#include "core_config_builder.h"

#include "models/clash_config.h"

#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>

namespace {

// Keys the client decides; the configuration's own are left out. (The
// core serves an external UI's folder without the secret: it could be the
// folder of this very file.)
constexpr const char* ownedKeys[] = {"secret",
                                     "external-controller",
                                     "external-controller-tls",
                                     "external-controller-unix",
                                     "external-controller-pipe",
                                     "external-ui",
                                     "external-ui-name",
                                     "external-ui-url",
                                     "mode",
                                     "tun",
                                     "geodata-mode",
                                     "geo-auto-update"};

// What the written configuration takes, aliases written out, must stay
// within `left`: a large anchored text named many times would take far more
// than its source.
void boundWrittenSize(const YAML::Node& node, qint64& left)
{
    left -= node.IsScalar() ? static_cast<qint64>(node.Scalar().size()) + 4 : 4;
    if (left < 0)
        throw std::runtime_error("the configuration is too large once its aliases are written out");
    if (node.IsMap())
        for (const auto& entry : node) {
            boundWrittenSize(entry.first, left);
            boundWrittenSize(entry.second, left);
        }
    else if (node.IsSequence())
        for (const YAML::Node& item : node)
            boundWrittenSize(item, left);
}

// A text the core reads as a text, whatever it looks like.
YAML::Node text(const std::string& value)
{
    YAML::Node node(value);
    node.SetTag("!");
    return node;
}

bool has(const YAML::Node& map, const char* key)
{
    return static_cast<bool>(map[key]); // const: looking does not add the key
}

// The rule's type and first value, upper-case.
std::pair<QString, QString> typeAndValue(const QString& rule)
{
    const QStringList parts = rule.split(QLatin1Char(','));
    return {parts.value(0).trimmed().toUpper(), parts.value(1).trimmed().toUpper()};
}

// Whether `rule` needs a data file that is not there. LAN is the core's
// own; the ASN database is never shipped.
bool needsMissingData(const QString& rule, const CoreConfigBuilder::Options& options)
{
    const auto [type, value] = typeAndValue(rule);
    if (type == QLatin1String("GEOIP") || type == QLatin1String("SRC-GEOIP"))
        return value != QLatin1String("LAN") && !options.hasGeoIp;
    if (type == QLatin1String("GEOSITE"))
        return !options.hasGeoSite;
    if (type == QLatin1String("IP-ASN") || type == QLatin1String("SRC-IP-ASN"))
        return true;
    if (type == QLatin1String("AND") || type == QLatin1String("OR") ||
        type == QLatin1String("NOT")) {
        // Each inner rule stands in its own brackets.
        for (QString inner : rule.split(QLatin1Char('('), Qt::SkipEmptyParts)) {
            inner = inner.section(QLatin1Char(')'), 0, 0);
            if (inner.contains(QLatin1Char(',')) && inner.trimmed() != rule.trimmed() &&
                needsMissingData(inner + QStringLiteral(",DIRECT"), options))
                return true;
        }
    }
    return false;
}

YAML::Node tunBlock()
{
    YAML::Node tun(YAML::NodeType::Map);
    tun["enable"] = true;
    tun["stack"] = text("gvisor");
    tun["device"] = text("Mihomo");
    tun["auto-route"] = true;
    tun["auto-detect-interface"] = true;
    tun["dns-hijack"].push_back(text("any:53"));
    tun["strict-route"] = false;
    tun["mtu"] = 1500;
    return tun;
}

void fixDns(YAML::Node root, const CoreConfigBuilder::Options& options)
{
    const YAML::Node& view = root;
    if (options.tun && !(has(view, "dns") && view["dns"].IsMap()))
        root["dns"] = YAML::Node(YAML::NodeType::Map);
    if (!has(view, "dns") || !view["dns"].IsMap())
        return;
    YAML::Node dns = root["dns"];
    // The hijacked queries need the core's own DNS server.
    if (options.tun)
        dns["enable"] = true;
    const YAML::Node& dnsView = dns;
    // With fallback servers the core filters their answers by GeoIP unless
    // told otherwise.
    if (!options.hasGeoIp && has(dnsView, "fallback")) {
        if (!has(dnsView, "fallback-filter") || !dnsView["fallback-filter"].IsMap())
            dns["fallback-filter"] = YAML::Node(YAML::NodeType::Map);
        dns["fallback-filter"]["geoip"] = false;
    }
    if (!options.hasGeoSite) {
        if (has(dnsView, "fallback-filter") && dnsView["fallback-filter"].IsMap())
            dns["fallback-filter"].remove("geosite");
        if (has(dnsView, "nameserver-policy") && dnsView["nameserver-policy"].IsMap()) {
            YAML::Node policy(YAML::NodeType::Map);
            for (const auto& entry : dnsView["nameserver-policy"])
                if (!(entry.first.IsScalar() &&
                      QString::fromStdString(entry.first.Scalar())
                          .contains(QLatin1String("geosite:"), Qt::CaseInsensitive)))
                    policy[entry.first] = entry.second;
            dns["nameserver-policy"] = policy;
        }
    }
}

// Writes `node` as the source had it: a scalar that was quoted stays
// quoted, so the text "true" or "443" stays a text.
void write(YAML::Emitter& out, const YAML::Node& node)
{
    const std::string& tag = node.Tag();
    if (!tag.empty() && tag != "?" && tag != "!")
        out << YAML::VerbatimTag(tag);
    switch (node.Type()) {
    case YAML::NodeType::Map:
        out << YAML::BeginMap;
        for (const auto& entry : node) {
            out << YAML::Key;
            write(out, entry.first);
            out << YAML::Value;
            write(out, entry.second);
        }
        out << YAML::EndMap;
        return;
    case YAML::NodeType::Sequence:
        out << YAML::BeginSeq;
        for (const YAML::Node& item : node)
            write(out, item);
        out << YAML::EndSeq;
        return;
    case YAML::NodeType::Scalar:
        if (tag == "!")
            out << YAML::DoubleQuoted;
        out << node.Scalar();
        return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        out << YAML::Null;
        return;
    }
}

} // namespace

CoreConfigBuilder::Result CoreConfigBuilder::build(const QString& config, const Options& options)
{
    const QByteArray bytes = config.toUtf8();
    if (bytes.size() > ClashConfig::maxTextBytes)
        throw std::runtime_error("the configuration is too large");
    YAML::Node root;
    try {
        root = YAML::Load(bytes.toStdString());
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(std::string("the configuration is not valid YAML: ") + e.what());
    }
    if (!root.IsMap())
        throw std::runtime_error("the configuration is not a YAML map");
    // A few bytes of aliases can stand for millions of nodes.
    YamlGraphGuard().walk(root);
    qint64 left = 2 * ClashConfig::maxTextBytes;
    boundWrittenSize(root, left);
    // yaml-cpp does not apply merge keys, the core does: keys merged in at
    // the top would get past the ones the client owns.
    if (has(root, "<<"))
        throw std::runtime_error("the configuration merges keys into its top level (<<)");

    Result result;
    const YAML::Node& view = root;
    for (const char* key : ownedKeys)
        while (root.remove(key)) {
        }

    if (has(view, "mixed-port") && view["mixed-port"].IsScalar()) {
        bool ok = false;
        const int port = QString::fromStdString(view["mixed-port"].Scalar()).toInt(&ok);
        if (ok && port > 0 && port <= 65535)
            result.mixedPort = static_cast<quint16>(port);
    }

    if (has(view, "rules") && !view["rules"].IsSequence() && !view["rules"].IsNull())
        throw std::runtime_error("the configuration's rules are not a list");
    YAML::Node rules(YAML::NodeType::Sequence);
    rules.push_back(text(loopbackRule));
    if (has(view, "rules") && view["rules"].IsSequence())
        for (const YAML::Node& rule : view["rules"]) {
            if (rule.IsScalar()) {
                const QString text = QString::fromStdString(rule.Scalar());
                if (needsMissingData(text, options)) {
                    result.droppedRules.append(text);
                    continue;
                }
            }
            rules.push_back(rule);
        }
    root["rules"] = rules;

    fixDns(root, options);

    root["mode"] = text("rule");
    root["secret"] = text(options.secret.toStdString());
    root["external-controller"] = text(options.controller.toStdString());
    root["geodata-mode"] = true;
    root["geo-auto-update"] = false;
    if (options.tun)
        root["tun"] = tunBlock();

    YAML::Emitter out;
    out.SetIndent(2);
    write(out, root);
    out << YAML::Newline;
    if (!out.good())
        throw std::runtime_error("the configuration cannot be written: " + out.GetLastError());
    result.text = QString::fromUtf8(out.c_str());
    return result;
}
