#include "clash_proxy.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <cmath>

namespace {

using Json = nlohmann::ordered_json;

// A plain value "as text": text stays text, numbers their decimal text,
// booleans "true"/"false"; null and absence give none.
std::optional<QString> textOf(const Json& map, const char* key)
{
    if (!map.is_object())
        return std::nullopt;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    if (it->is_boolean())
        return it->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (it->is_number_float()) {
        // As the configuration's own language writes a real number: 1.0, 1.5.
        const double d = it->get<double>();
        QString text = QString::number(d, 'g', QLocale::FloatingPointShortest);
        if (std::isfinite(d) && !text.contains(QLatin1Char('.')) &&
            !text.contains(QLatin1Char('e')))
            text += QStringLiteral(".0");
        return text;
    }
    if (it->is_number())
        return QString::fromStdString(it->dump(-1, ' ', false, Json::error_handler_t::replace));
    return QString::fromStdString(it->dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

ClashProxy ClashProxy::fromPlain(const Json& entry)
{
    ClashProxy node;
    if (!entry.is_object())
        return node;
    node.name = textOf(entry, "name").value_or(QString());
    node.type = textOf(entry, "type").value_or(QString());
    node.server = textOf(entry, "server").value_or(QString());
    if (const auto port = textOf(entry, "port")) {
        bool ok = false;
        const int parsed = port->toInt(&ok);
        node.port = ok ? parsed : 443;
    }
    node.credential = textOf(entry, "uuid").value_or(textOf(entry, "password").value_or(QString()));
    node.serverName = textOf(entry, "servername");
    if (!node.serverName)
        node.serverName = textOf(entry, "sni");
    node.flow = textOf(entry, "flow");
    node.clientFingerprint = textOf(entry, "client-fingerprint");
    if (const auto reality = entry.find("reality-opts");
        reality != entry.end() && reality->is_object()) {
        node.publicKey = textOf(*reality, "public-key");
        node.shortId = textOf(*reality, "short-id");
    }
    node.region = _extractRegion(node.name);
    return node;
}

std::optional<QString> ClashProxy::_extractRegion(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\P{L}{2,})\\s*(\\S+)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const auto match = pattern.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(2);
}

QString ClashProxy::toVlessUrl() const
{
    QStringList parameters{QStringLiteral("security=reality"), QStringLiteral("encryption=none")};
    if (flow)
        parameters.append(QStringLiteral("flow=") + *flow);
    if (clientFingerprint)
        parameters.append(QStringLiteral("fp=") + *clientFingerprint);
    parameters.append(QStringLiteral("type=tcp"));
    if (serverName)
        parameters.append(QStringLiteral("sni=") + *serverName);
    if (publicKey)
        parameters.append(QStringLiteral("pbk=") + *publicKey);
    if (shortId)
        parameters.append(QStringLiteral("sid=") + *shortId);
    // encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay as they are.
    const QString fragment = QString::fromLatin1(QUrl::toPercentEncoding(name, "!*'()"));
    return QStringLiteral("vless://%1@%2:%3?%4#%5")
        .arg(credential, resolvedIp.value_or(server))
        .arg(port)
        .arg(parameters.join(QLatin1Char('&')), fragment);
}

Vpn ClashProxy::toVpn() const
{
    Vpn vpn;
    vpn.id = QStringLiteral("clash_%1_%2").arg(server).arg(port);
    vpn.serverIp = resolvedIp.value_or(server);
    vpn.serverType = QStringLiteral("Vless");
    vpn.countryNames = name;
    vpn.countryCode = region.value_or(QStringLiteral("??"));
    vpn.status = true;
    vpn.provideTo = true;
    vpn.city = QString::number(latency) + QStringLiteral("ms");
    vpn.serverAddress = toVlessUrl();
    vpn.secretKey = std::nullopt;
    vpn.ping = latency;
    return vpn;
}
