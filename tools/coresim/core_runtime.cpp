/*
 * Holds the state of the running core and renders it as JSON for the controller. apply() is the
 * way in for a configuration: it replaces the old one, resets the mode and log level, carries over
 * selections that still fit, and reopens the mixed port when its settings differ. select() and
 * setMode() change the state between two calls of apply(), and the JSON methods read from it
 * without changing it. The meter is shared with the proxy and supplies the traffic totals.
 */
#include "core_runtime.h"

#include "core_log.h"
#include "proxy_session.h"

#include <QJsonArray>

namespace {

// The controller's type names for node and group types.
QString controllerType(const QString& type)
{
    static const QMap<QString, QString> names{
        {QStringLiteral("select"), QStringLiteral("Selector")},
        {QStringLiteral("url-test"), QStringLiteral("URLTest")},
        {QStringLiteral("fallback"), QStringLiteral("Fallback")},
        {QStringLiteral("load-balance"), QStringLiteral("LoadBalance")},
        {QStringLiteral("relay"), QStringLiteral("Relay")},
        {QStringLiteral("ss"), QStringLiteral("Shadowsocks")},
        {QStringLiteral("vmess"), QStringLiteral("Vmess")},
        {QStringLiteral("vless"), QStringLiteral("Vless")},
        {QStringLiteral("trojan"), QStringLiteral("Trojan")},
        {QStringLiteral("hysteria2"), QStringLiteral("Hysteria2")},
    };
    // The lookup ignores case. A type not in the table gets a capital first letter, so "tuic"
    // becomes "Tuic", and an empty one becomes "Unknown".
    if (const auto it = names.constFind(type.toLower()); it != names.cend())
        return *it;
    return type.isEmpty() ? QStringLiteral("Unknown") : type.left(1).toUpper() + type.mid(1);
}

} // namespace

// The proxy is given a pointer to the meter. This relies on _meter being declared before _proxy,
// so that it is built first and destroyed last.
CoreRuntime::CoreRuntime(QString configPath, QObject* parent)
    : QObject(parent)
    , _configPath(std::move(configPath))
    , _proxy(&_meter)
{}

void CoreRuntime::apply(const CoreConfig& config)
{
    // Must be worked out before _config is overwritten, since it compares the old settings with
    // the new. When nothing is listening it is true even with equal settings, so applying the same
    // configuration again makes another attempt at opening the port.
    const bool portChanged = !_proxy.isListening() || config.mixedPort != _config.mixedPort ||
                             config.allowLan != _config.allowLan ||
                             config.bindAddress != _config.bindAddress;
    const QMap<QString, QString> previous = _selected;
    _config = config;
    // A mode set through setMode() does not survive this; the configuration's own mode takes over
    // again.
    _mode = config.mode;
    setLogLevel(config.logLevel);

    _selected.clear();
    for (const ProxyGroup& group : _config.groups) {
        // If group G had B selected and still lists B, it stays on B; if B is gone, G moves to its
        // first member. A group with no members gets no entry, and selected() then returns an
        // empty string.
        const QString kept = previous.value(group.name);
        if (!kept.isEmpty() && group.members.contains(kept))
            _selected.insert(group.name, kept);
        else if (!group.members.isEmpty())
            _selected.insert(group.name, group.members.first());
    }
    // Like the real core without the right to make a device, unless told
    // to pretend it has one.
    _tunUp = _config.hasTun && qEnvironmentVariableIsSet("CORESIM_TUN_UP");
    if (_config.hasTun && !_tunUp)
        CoreLog::error(QStringLiteral("Start TUN listening error: this stand-in makes no device"));
    else if (_tunUp)
        CoreLog::info(QStringLiteral("[TUN] Tun adapter listening at: stand-in"));
    // With unchanged settings the listener is left alone, so a reload that only touches rules or
    // groups does not close the port.
    if (portChanged)
        openMixedPort();
}

void CoreRuntime::reload()
{
    // Loading finishes before apply() starts, so a file that fails to parse throws here and leaves
    // the running configuration and selections as they were.
    apply(CoreConfig::load(_configPath));
}

void CoreRuntime::setLogLevel(const QString& level)
{
    CoreLog::Level parsed;
    // An unknown level name is ignored and the previous minimum stays in force.
    if (CoreLog::parseLevel(level, parsed))
        CoreLog::setMinimumLevel(parsed);
}

void CoreRuntime::openMixedPort()
{
    // Stops the old listener first, also when the new port is 0, which is how a configuration
    // turns the proxy off.
    _proxy.stop();
    if (_config.mixedPort == 0)
        return;
    // Without allow-lan the port is bound to the loopback address and bind-address is not looked
    // at. With it, "*" means every interface.
    QHostAddress address = QHostAddress::LocalHost;
    if (_config.allowLan)
        address = _config.bindAddress == QLatin1String("*") ? QHostAddress(QHostAddress::Any)
                                                            : QHostAddress(_config.bindAddress);
    // A failure to listen is logged and not thrown, so the rest of the new configuration stays
    // applied.
    if (_proxy.listen(address, static_cast<quint16>(_config.mixedPort)))
        CoreLog::info(
            QStringLiteral("Mixed(http+socks) proxy listening at: %1").arg(_proxy.address()));
    else
        CoreLog::error(
            QStringLiteral("Start Mixed(http+socks) server error: %1").arg(_proxy.errorString()));
}

// The order of the checks decides the answer: an unknown group is reported before a wrong group
// type, and that before an unknown member. The stored choice changes only when all three pass.
CoreRuntime::SelectResult CoreRuntime::select(const QString& group, const QString& member)
{
    const ProxyGroup* g = _config.group(group);
    if (!g)
        return SelectResult::UnknownGroup;
    if (!g->isSelector())
        return SelectResult::NotASelector;
    if (!g->members.contains(member))
        return SelectResult::NotAMember;
    _selected.insert(group, member);
    return SelectResult::Selected;
}

QJsonObject CoreRuntime::configsJson() const
{
    // The mode and the TUN state are taken from the runtime members, not from the configuration:
    // the mode may have been changed since, and a configured TUN may not be up.
    return {
        {QStringLiteral("port"), 0},
        {QStringLiteral("socks-port"), 0},
        {QStringLiteral("mixed-port"), _config.mixedPort},
        {QStringLiteral("allow-lan"), _config.allowLan},
        {QStringLiteral("bind-address"), _config.bindAddress},
        {QStringLiteral("mode"), _mode},
        {QStringLiteral("tun"), QJsonObject{{QStringLiteral("enable"), _tunUp}}},
        {QStringLiteral("log-level"), _config.logLevel},
        {QStringLiteral("ipv6"), false},
    };
}

QJsonObject CoreRuntime::proxyJson(const QString& name) const
{
    // Looks among the built-ins, then the nodes, then the groups, and the first match wins. The
    // other built-in names that hasProxy() accepts, such as PASS, give an empty object here.
    if (name == QLatin1String("DIRECT") || name == QLatin1String("REJECT"))
        return {{QStringLiteral("name"), name},
                {QStringLiteral("type"), name == QLatin1String("DIRECT")
                                             ? QStringLiteral("Direct")
                                             : QStringLiteral("Reject")},
                {QStringLiteral("history"), QJsonArray()},
                {QStringLiteral("udp"), true}};
    for (const ProxyNode& node : _config.proxies)
        if (node.name == name)
            return {{QStringLiteral("name"), name},
                    {QStringLiteral("type"), controllerType(node.type)},
                    {QStringLiteral("history"), QJsonArray()},
                    {QStringLiteral("udp"), true}};
    if (const ProxyGroup* group = _config.group(name))
        return {{QStringLiteral("name"), name},
                {QStringLiteral("type"), controllerType(group->type)},
                {QStringLiteral("now"), _selected.value(name)},
                {QStringLiteral("all"), QJsonArray::fromStringList(group->members)},
                {QStringLiteral("history"), QJsonArray()},
                {QStringLiteral("udp"), true}};
    return {};
}

QJsonObject CoreRuntime::proxiesJson() const
{
    QJsonObject all;
    for (const QString& builtIn : {QStringLiteral("DIRECT"), QStringLiteral("REJECT")})
        all.insert(builtIn, proxyJson(builtIn));
    for (const ProxyNode& node : _config.proxies)
        all.insert(node.name, proxyJson(node.name));
    // Includes GLOBAL, which parse() makes sure is among the groups.
    for (const ProxyGroup& group : _config.groups)
        all.insert(group.name, proxyJson(group.name));
    return {{QStringLiteral("proxies"), all}};
}

QJsonObject CoreRuntime::connectionsJson() const
{
    QJsonArray connections;
    for (const auto& [id, session] : _proxy.sessions()) {
        // Sessions that are not tunnelling are left out of the list.
        if (!session->isTunnelling())
            continue;
        // The id and the ports go out as strings, the byte counts as numbers. The chain reads
        // DIRECT whatever select() has chosen.
        connections.append(QJsonObject{
            {QStringLiteral("id"), QString::number(id)},
            {QStringLiteral("metadata"),
             QJsonObject{{QStringLiteral("host"), session->host()},
                         {QStringLiteral("sourcePort"), QString::number(session->sourcePort())},
                         {QStringLiteral("destinationPort"), QString::number(session->port())}}},
            {QStringLiteral("upload"), session->upload()},
            {QStringLiteral("download"), session->download()},
            {QStringLiteral("start"), session->started().toString(Qt::ISODateWithMs)},
            {QStringLiteral("chains"), QJsonArray{QStringLiteral("DIRECT")}},
        });
    }
    // The totals are read from the shared meter and not summed over the list above.
    return {{QStringLiteral("downloadTotal"), _meter.downloadTotal()},
            {QStringLiteral("uploadTotal"), _meter.uploadTotal()},
            // The real core's list is null, not empty, when there is none.
            {QStringLiteral("connections"),
             connections.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(connections)},
            {QStringLiteral("memory"), 0}};
}
