#include "linux_system_proxy.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcSystemProxy, "lumora.systemproxy")

namespace {

QString quoted(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// "192.168.*" → "192.168.0.0/16"; none when the entry is not such a prefix.
std::optional<QString> networkOf(const QString& entry)
{
    if (!entry.endsWith(QLatin1String(".*")))
        return std::nullopt;
    const QStringList octets = entry.chopped(2).split(QLatin1Char('.'));
    if (octets.isEmpty() || octets.size() > 3)
        return std::nullopt;
    QStringList address;
    for (const QString& octet : octets) {
        bool ok = false;
        if (octet.toUInt(&ok) > 255 || !ok)
            return std::nullopt;
        address.append(octet);
    }
    const auto prefix = octets.size() * 8;
    while (address.size() < 4)
        address.append(QStringLiteral("0"));
    return address.join(QLatin1Char('.')) + QLatin1Char('/') + QString::number(prefix);
}

} // namespace

LinuxSystemProxy::LinuxSystemProxy(QString gsettings)
    : _gsettings(std::move(gsettings))
{}

QStringList LinuxSystemProxy::ignoreHosts(const QString& bypassList)
{
    QStringList hosts;
    for (const QString& raw : bypassList.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        QString host = entry;
        if (entry == QLatin1String("<local>"))
            host = QStringLiteral("localhost");
        else if (const auto network = networkOf(entry))
            host = *network;
        if (!host.isEmpty() && !hosts.contains(host))
            hosts.append(host);
    }
    return hosts;
}

void LinuxSystemProxy::enable()
{
    if (!available())
        return;
    const QString host = QString::fromLatin1(SystemProxy::host);
    const QString port = QString::number(SystemProxy::port);
    for (const char* protocol : {"http", "https", "socks"}) {
        const QString protocolSchema =
            QString::fromLatin1(schema) + QLatin1Char('.') + QString::fromLatin1(protocol);
        set(protocolSchema, QStringLiteral("host"), quoted(host));
        set(protocolSchema, QStringLiteral("port"), port);
    }
    QStringList hosts;
    for (const QString& entry : ignoreHosts(QString::fromLatin1(bypassList)))
        hosts.append(quoted(entry));
    set(QString::fromLatin1(schema), QStringLiteral("ignore-hosts"),
        QLatin1Char('[') + hosts.join(QStringLiteral(", ")) + QLatin1Char(']'));
    // Switched on last, once the hosts are in place.
    set(QString::fromLatin1(schema), QStringLiteral("mode"), quoted(QStringLiteral("manual")));
}

void LinuxSystemProxy::disable()
{
    if (!available())
        return;
    set(QString::fromLatin1(schema), QStringLiteral("mode"), quoted(QStringLiteral("none")));
}

bool LinuxSystemProxy::available()
{
    if (_available)
        return *_available;
    const bool found = QFileInfo(_gsettings).isAbsolute()
                           ? QFileInfo(_gsettings).isExecutable()
                           : !QStandardPaths::findExecutable(_gsettings).isEmpty();
    QString failure;
    if (!found)
        qCInfo(lcSystemProxy).noquote() << "gsettings not found: the system proxy is left alone";
    else if (!run({QStringLiteral("list-keys"), QString::fromLatin1(schema)}, &failure))
        qCInfo(lcSystemProxy).noquote()
            << "GNOME proxy settings unavailable (" + failure + "): the system proxy is left alone";
    _available = found && failure.isEmpty();
    return *_available;
}

bool LinuxSystemProxy::set(const QString& schemaName, const QString& key, const QString& value)
{
    QString failure;
    if (run({QStringLiteral("set"), schemaName, key, value}, &failure))
        return true;
    qCWarning(lcSystemProxy).noquote()
        << "gsettings set" << schemaName << key << "failed:" << failure;
    return false;
}

bool LinuxSystemProxy::run(const QStringList& arguments, QString* failure)
{
    QProcess process;
    process.start(_gsettings, arguments);
    if (!process.waitForFinished(commandTimeoutMs)) {
        *failure = process.error() == QProcess::FailedToStart ? process.errorString()
                                                              : QStringLiteral("timed out");
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *failure = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        if (failure->isEmpty())
            *failure = QStringLiteral("exit code %1").arg(process.exitCode());
        return false;
    }
    return true;
}
