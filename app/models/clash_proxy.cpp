#include "clash_proxy.h"

#include "clash_config.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

ClashProxy ClashProxy::fromYaml(const YAML::Node& entry)
{
    YamlGraphGuard guard;
    return fromYaml(entry, guard);
}

ClashProxy ClashProxy::fromYaml(const YAML::Node& entry, YamlGraphGuard& guard)
{
    ClashProxy node;
    if (!entry.IsMap()) {
        guard.walk(entry);
        return node;
    }
    // One pass over the entry; the last of a repeated key wins.
    guard.count();
    guard.enter(entry);
    YAML::Node port, uuid, password, servername, sni, reality;
    for (const auto& field : entry) {
        guard.walk(field.first);
        guard.walk(field.second);
        if (!field.first.IsScalar())
            continue;
        const std::string& key = field.first.Scalar();
        const auto text = [&] { return ClashConfig::_textOf(field.second); };
        if (key == "name")
            node.name = text().value_or(QString());
        else if (key == "type")
            node.type = text().value_or(QString());
        else if (key == "server")
            node.server = text().value_or(QString());
        else if (key == "port")
            port.reset(field.second);
        else if (key == "uuid")
            uuid.reset(field.second);
        else if (key == "password")
            password.reset(field.second);
        else if (key == "servername")
            servername.reset(field.second);
        else if (key == "sni")
            sni.reset(field.second);
        else if (key == "flow")
            node.flow = text();
        else if (key == "client-fingerprint")
            node.clientFingerprint = text();
        else if (key == "reality-opts")
            reality.reset(field.second);
    }
    if (const auto text = ClashConfig::_textOf(port)) {
        bool ok = false;
        const int parsed = text->toInt(&ok);
        node.port = ok ? parsed : 443;
    }
    node.credential =
        ClashConfig::_textOf(uuid).value_or(ClashConfig::_textOf(password).value_or(QString()));
    // The core reads only servername for a vless node; other types take sni
    // as well.
    node.serverName = ClashConfig::_textOf(servername);
    if (!node.serverName && node.type != QLatin1String("vless"))
        node.serverName = ClashConfig::_textOf(sni);
    if (reality.IsMap()) {
        YAML::Node publicKey, shortId;
        for (const auto& field : reality) {
            if (!field.first.IsScalar())
                continue;
            if (field.first.Scalar() == "public-key")
                publicKey.reset(field.second);
            else if (field.first.Scalar() == "short-id")
                shortId.reset(field.second);
        }
        node.publicKey = ClashConfig::_textOf(publicKey);
        node.shortId = ClashConfig::_textOf(shortId);
    }
    guard.leave();
    node.region = _extractRegion(node.name);
    return node;
}

std::optional<QString> ClashProxy::_extractRegion(const QString& name)
{
    // "东京 01" starts with letters and gives none, while "123" does match: the greedy run gives
    // back one character and the capture is "3".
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
    // The two-string arg() calls fill two places each; the port, alone in its call, takes the
    // lowest place left, %3.
    return QStringLiteral("vless://%1@%2:%3?%4#%5")
        .arg(credential, resolvedIp.value_or(server))
        .arg(port)
        .arg(parameters.join(QLatin1Char('&')), fragment);
}

Vpn ClashProxy::toVpn() const
{
    Vpn vpn;
    // Built from the configured server, not the resolved address, so the id stays the same after
    // resolution.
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
