/*
 * Points the GNOME desktop's proxy settings at the local proxy and puts earlier ones back, by
 * running the gsettings program. Enabling and disabling both list the current settings, compare
 * them with a target as text and write only the differences, one command each, with the mode last.
 * The awaited path goes through list, write and run; disableNow takes the same steps blocking,
 * under one deadline, after ending a command still under way. Whether the desktop can be
 * controlled is remembered once known, and a generation counter makes an overtaken command fail
 * when it resumes.
 */
#include "linux_system_proxy.h"

#include "helpers/wake_up.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <QCoroSignal>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcSystemProxy, "lumora.systemproxy")

namespace {

constexpr const char* protocols[] = {"http", "https", "socks"};
// Settings read, compared and written; parseListing drops others, so they are neither saved nor
// restored. A dot separates a child schema from its key.
constexpr const char* managed[] = {"mode",       "autoconfig-url", "ignore-hosts",
                                   "http.host",  "http.port",      "https.host",
                                   "https.port", "socks.host",     "socks.port"};

bool isManaged(const std::string& setting)
{
    for (const char* name : managed)
        if (setting == name)
            return true;
    return false;
}

// Builds a GVariant string literal. Backslashes are doubled first: done second, that step would
// also double the one added before a quote, and the quote would then end the string.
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
        // The conversion fills ok before the right-hand side reads it. A failed one returns 0,
        // which passes the range test, so ok has to be checked as well; this also refuses the
        // empty octet of ".*".
        if (octet.toUInt(&ok) > 255 || !ok)
            return std::nullopt;
        address.append(octet);
    }
    const auto prefix = octets.size() * 8;
    while (address.size() < 4)
        address.append(QStringLiteral("0"));
    return address.join(QLatin1Char('.')) + QLatin1Char('/') + QString::number(prefix);
}

// Values are spelled as gsettings prints them, strings quoted and ports bare, because changes and
// pointsAtUs compare plain text. Another spelling of the same value would count as a difference.
ProxySettings ours()
{
    ProxySettings settings;
    const std::string host = quoted(QString::fromLatin1(LocalProxy::host)).toStdString();
    for (const char* protocol : protocols) {
        settings[std::string(protocol) + ".host"] = host;
        settings[std::string(protocol) + ".port"] = std::to_string(LocalProxy::port);
    }
    QStringList hosts;
    for (const QString& entry :
         LinuxSystemProxy::ignoreHosts(QString::fromLatin1(LocalProxy::bypassList)))
        hosts.append(quoted(entry));
    settings["ignore-hosts"] =
        (QLatin1Char('[') + hosts.join(QStringLiteral(", ")) + QLatin1Char(']')).toStdString();
    settings["mode"] = "'manual'";
    return settings;
}

// Our own proxy off; the hosts stay as they are.
ProxySettings direct()
{
    return {{"mode", "'none'"}};
}

// "http.port" → gsettings set org.gnome.system.proxy.http port <value>
QStringList setArguments(const std::string& setting, const std::string& value)
{
    // A setting without a dot, such as "ignore-hosts", stays in the base schema. The value is
    // passed as one argument with no shell between, so its quotes reach gsettings intact.
    QString schemaName = QString::fromLatin1(LinuxSystemProxy::schema);
    QString key = QString::fromStdString(setting);
    if (const qsizetype dot = key.indexOf(QLatin1Char('.')); dot >= 0) {
        schemaName += QLatin1Char('.') + key.first(dot);
        key = key.sliced(dot + 1);
    }
    return {QStringLiteral("set"), schemaName, key, QString::fromStdString(value)};
}

// The recursive listing includes the http, https and socks child schemas, so one run reads all
// managed settings.
QStringList listArguments()
{
    return {QStringLiteral("list-recursively"), QString::fromLatin1(LinuxSystemProxy::schema)};
}

std::runtime_error failed(const QStringList& arguments, const QString& failure)
{
    // A set command has four arguments, and the message keeps the first three, leaving out the
    // value; a listing has two and keeps both.
    return std::runtime_error(
        QStringLiteral("gsettings %1 failed: %2")
            .arg(arguments.mid(0, arguments.size() == 4 ? 3 : 2).join(QLatin1Char(' ')), failure)
            .toStdString());
}

} // namespace

LinuxSystemProxy::LinuxSystemProxy(QString gsettings, Timing timing)
    : _gsettings(std::move(gsettings))
    , _timing(timing)
{}

LinuxSystemProxy::~LinuxSystemProxy()
{
    // The operation under way fails now, while this object is still whole;
    // runs killed earlier are reaped here rather than by QProcess's warning.
    ++_generation;
    // Runs that timed out remain children until their deferred deletion, so they are found here
    // too.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(1000);
        }
    }
}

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

// "org.gnome.system.proxy.http port 8080" becomes "http.port" with the value "8080". Values keep
// their printed form, quotes included, so a saved setting can be handed back to gsettings set as
// it is.
ProxySettings LinuxSystemProxy::parseListing(const QString& listing)
{
    const QString base = QString::fromLatin1(schema);
    ProxySettings settings;
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // "<schema> <key> <value>"; the value may hold spaces.
        const qsizetype first = line.indexOf(QLatin1Char(' '));
        const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char(' '), first + 1);
        if (second < 0)
            continue;
        const QString schemaName = line.first(first);
        QString setting = line.sliced(first + 1, second - first - 1);
        // The dot is part of the test, so a schema whose name merely begins with the same letters
        // is not taken for a child.
        if (schemaName.startsWith(base + QLatin1Char('.')))
            setting = schemaName.sliced(base.size() + 1) + QLatin1Char('.') + setting;
        else if (schemaName != base)
            continue;
        if (isManaged(setting.toStdString()))
            settings[setting.toStdString()] = line.sliced(second + 1).trimmed().toStdString();
    }
    return settings;
}

// Walks the target only, so a setting it does not name is left alone; one absent from the current
// settings counts as different. If everything but the mode already matches, the result is a single
// write.
std::vector<std::pair<std::string, std::string>>
LinuxSystemProxy::changes(const ProxySettings& current, const ProxySettings& target)
{
    std::vector<std::pair<std::string, std::string>> writes;
    for (const auto& [setting, value] : target) {
        const auto now = current.find(setting);
        if (setting != "mode" && isManaged(setting) &&
            (now == current.end() || now->second != value))
            writes.emplace_back(setting, value);
    }
    // Switched last, once what the mode uses is in place.
    const auto mode = target.find("mode");
    const auto currentMode = current.find("mode");
    if (mode != target.end() &&
        (currentMode == current.end() || currentMode->second != mode->second))
        writes.emplace_back(*mode);
    return writes;
}

// Decides whether disabling may touch anything: once the mode or the HTTP host or port differs
// from ours, the user's newer choice stands. Changes to the other settings do not count.
bool LinuxSystemProxy::pointsAtUs(const ProxySettings& settings) const
{
    const ProxySettings local = ours();
    for (const char* setting : {"mode", "http.host", "http.port"}) {
        const auto found = settings.find(setting);
        if (found == settings.end() || found->second != local.at(setting))
            return false;
    }
    return true;
}

QCoro::Task<ProxySettings> LinuxSystemProxy::read()
{
    // Awaits here throw once this object is gone: nothing after them runs then.
    const std::optional<ProxySettings> current = co_await list();
    co_return current.value_or(ProxySettings{});
}

QCoro::Task<> LinuxSystemProxy::enable()
{
    const std::optional<ProxySettings> current = co_await list();
    if (!current)
        co_return;
    // Named values, not temporaries, go into co_await (GCC 12 frees those early).
    auto writes = changes(*current, ours());
    co_await write(std::move(writes));
}

// Without previous settings only the mode is written, as 'none'.
QCoro::Task<> LinuxSystemProxy::disable(std::optional<ProxySettings> previous)
{
    const std::optional<ProxySettings> current = co_await list();
    if (!current || !pointsAtUs(*current))
        co_return;
    auto writes = changes(*current, previous.value_or(direct()));
    co_await write(std::move(writes));
}

void LinuxSystemProxy::disableNow(std::optional<ProxySettings> previous,
                                  std::chrono::milliseconds limit)
{
    abandonRunning();
    const QDeadlineTimer deadline(limit);
    const std::optional<ProxySettings> current = listNow(deadline);
    if (!current || !pointsAtUs(*current))
        return;
    // All commands share the one deadline, each getting what the earlier ones left. A failure ends
    // the loop, and the mode, being last, is then still unswitched.
    for (const auto& [setting, value] : changes(*current, previous.value_or(direct()))) {
        const QStringList arguments = setArguments(setting, value);
        if (const Outcome outcome = runNow(arguments, deadline); !outcome.ok)
            throw failed(arguments, outcome.failure);
    }
}

// An empty result means there is nothing to control and callers do nothing; an exception means a
// supported desktop failed to answer. Only a success sets _available to true. A timeout never
// marks the desktop unavailable, so a slow first answer can be followed by another try.
QCoro::Task<std::optional<ProxySettings>> LinuxSystemProxy::list()
{
    if (!toolFound())
        co_return std::nullopt;
    QStringList arguments = listArguments();
    const Outcome outcome = co_await run(std::move(arguments));
    if (outcome.ok) {
        _available = true;
        co_return parseListing(outcome.output);
    }
    // The schema is missing; once it has answered, a failure is only a failure.
    if (!outcome.timedOut && !_available) {
        markUnavailable(outcome.failure);
        co_return std::nullopt;
    }
    // The arguments are built again because the earlier list was moved into run.
    throw failed(listArguments(), outcome.failure);
}

std::optional<ProxySettings> LinuxSystemProxy::listNow(const QDeadlineTimer& deadline)
{
    if (!toolFound())
        return std::nullopt;
    const Outcome outcome = runNow(listArguments(), deadline);
    if (outcome.ok)
        return parseListing(outcome.output);
    // Tests whether _available is still unset, not its value; toolFound has already turned away a
    // stored false.
    if (!outcome.timedOut && !_available) {
        markUnavailable(outcome.failure);
        return std::nullopt;
    }
    throw failed(listArguments(), outcome.failure);
}

// Takes the list by value so that the coroutine owns it while suspended. The first failure stops
// the remaining writes, the mode among them.
QCoro::Task<> LinuxSystemProxy::write(std::vector<std::pair<std::string, std::string>> writes)
{
    for (const auto& [setting, value] : writes) {
        const QStringList arguments = setArguments(setting, value);
        const Outcome outcome = co_await run(arguments);
        if (!outcome.ok)
            throw failed(arguments, outcome.failure);
    }
}

// A missing tool is remembered, so it is logged once. A found one is not, since the schema may
// still be missing; the first listing settles that.
bool LinuxSystemProxy::toolFound()
{
    if (_available)
        return *_available;
    const QFileInfo program(_gsettings);
    const bool found = program.isAbsolute() ? program.isExecutable()
                                            : !QStandardPaths::findExecutable(_gsettings).isEmpty();
    if (!found) {
        qCInfo(lcSystemProxy).noquote() << "gsettings not found: the system proxy is left alone";
        _available = false;
    }
    return found;
}

void LinuxSystemProxy::markUnavailable(const QString& failure)
{
    qCInfo(lcSystemProxy).noquote()
        << "GNOME proxy settings unavailable (" + failure + "): the system proxy is left alone";
    _available = false;
}

void LinuxSystemProxy::abandonRunning()
{
    // Must precede the kill: the operation resuming in the wait would otherwise see an ordinary
    // failure, and a first listing would mark the desktop unavailable.
    ++_generation;
    if (_running && _running->state() != QProcess::NotRunning) {
        _running->kill();
        // Its awaiting operation resumes inside this wait and fails.
        _running->waitForFinished(1000);
    }
}

QCoro::Task<LinuxSystemProxy::Outcome> LinuxSystemProxy::run(QStringList arguments)
{
    QPointer<LinuxSystemProxy> self(this);
    const quint64 generation = _generation;
    auto* process = new QProcess(this);
    WakeUp wake(_timing.commandLimit);
    connect(process, &QProcess::finished, &wake, &WakeUp::fire);
    // QProcess does not emit finished when the program fails to start; after a crash it does, so
    // other errors need no wake-up here.
    connect(process, &QProcess::errorOccurred, &wake, [&wake](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            wake.fire();
    });
    connect(process, &QObject::destroyed, &wake, &WakeUp::fire);
    _running = process;
    process->start(_gsettings, arguments);
    // A start that failed at once has already signalled, and awaiting then would miss it.
    if (process->state() != QProcess::NotRunning)
        co_await qCoro(&wake, &WakeUp::fired);
    // Comes before any member is used, as the object and its child process may have been destroyed
    // during the wait.
    if (!self)
        throw std::runtime_error("gsettings run abandoned");
    Outcome outcome;
    if (wake.firedByBackstop()) {
        // Reaped once it has died.
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        process->kill();
        outcome.timedOut = true;
        outcome.failure = QStringLiteral("timed out after %1 ms").arg(_timing.commandLimit.count());
    } else {
        outcome = outcomeOf(*process);
        process->deleteLater();
    }
    // Checked only after the process has been dealt with, so an abandoned run is cleaned up too.
    if (generation != _generation)
        throw std::runtime_error("gsettings run abandoned");
    co_return outcome;
}

LinuxSystemProxy::Outcome LinuxSystemProxy::runNow(const QStringList& arguments,
                                                   const QDeadlineTimer& deadline)
{
    QProcess process;
    process.start(_gsettings, arguments);
    // Clamped at zero because a negative timeout makes QProcess wait without limit.
    if (process.waitForFinished(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0))))
        return outcomeOf(process);
    if (process.error() == QProcess::FailedToStart)
        return outcomeOf(process);
    process.kill();
    process.waitForFinished(1000);
    Outcome outcome;
    outcome.timedOut = true;
    outcome.failure = QStringLiteral("timed out");
    return outcome;
}

LinuxSystemProxy::Outcome LinuxSystemProxy::outcomeOf(QProcess& process)
{
    Outcome outcome;
    // Tested first: a process that never started still reports a normal exit with code 0 and would
    // pass for a success with empty output.
    if (process.error() == QProcess::FailedToStart) {
        outcome.failure = process.errorString();
    } else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        outcome.failure = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        if (outcome.failure.isEmpty())
            outcome.failure = QStringLiteral("exit code %1").arg(process.exitCode());
    } else {
        outcome.ok = true;
        outcome.output = QString::fromUtf8(process.readAllStandardOutput());
    }
    return outcome;
}
