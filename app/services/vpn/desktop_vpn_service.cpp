#include "desktop_vpn_service.h"

#include "platform_factory.h"

#include "helpers/app_folders.h"
#include "helpers/fire_and_forget.h"
#include "helpers/pref.h"
#include "helpers/wake_up.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>

#include <QCoroSignal>

namespace {

// A fresh controller secret for every start: only this client can drive the
// core it started.
QString newSecret()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

// Splits what a pipe delivered into complete lines, keeping the rest.
QStringList takeLines(QByteArray& pending, const QByteArray& incoming)
{
    pending += incoming;
    QStringList lines;
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        lines.append(QString::fromUtf8(pending.first(end)));
        pending.remove(0, end + 1);
    }
    return lines;
}

// Starts `child` and resumes once it runs or has failed to start. (QCoro's
// own start waits for a `started` that a failed start never sends.)
QCoro::Task<bool> startProcess(QProcess* child, QString program, QStringList arguments)
{
    QPointer<QProcess> process(child);
    WakeUp wake(std::chrono::seconds(30));
    QObject::connect(child, &QProcess::started, &wake, &WakeUp::fire);
    QObject::connect(child, &QProcess::errorOccurred, &wake, &WakeUp::fire);
    QObject::connect(child, &QObject::destroyed, &wake, &WakeUp::fire);
    child->start(program, arguments);
    if (child->state() == QProcess::Starting)
        co_await qCoro(&wake, &WakeUp::fired);
    co_return process && process->state() == QProcess::Running;
}

// What the TUN service's core needs beside its configuration.
constexpr const char* serviceFiles[] = {DesktopVpnService::coreExecutable, "geoip.dat",
                                        "geosite.dat"};

// Writes `text` as UTF-8 in place of the file; the error, or empty.
QString replaceFile(const QString& path, const QString& text)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text.toUtf8());
    if (file.commit())
        return {};
    return QStringLiteral("cannot write %1: %2")
        .arg(QDir::toNativeSeparators(path), file.errorString());
}

ServiceControl& serviceControlOf(DesktopVpnService::Options& options)
{
    if (!options.serviceControl)
        options.serviceControl = PlatformFactory::createServiceControl();
    return *options.serviceControl;
}

} // namespace

DesktopVpnService::DesktopVpnService(Options options, QObject* parent)
    : VpnService(parent)
    , _options(std::move(options))
    , _api(new MihomoApiClient(9090, {}, {}, _options.timing.controller, this))
    , _services(
          serviceControlOf(_options), [this](const QString& line) { log(line); },
          _options.timing.service)
{
    if (_options.programDir.isEmpty())
        _options.programDir = AppFolders::programDir();
    if (_options.serviceDir.isEmpty())
        _options.serviceDir = AppFolders::serviceDir();
    _serviceWatch.setInterval(_options.timing.serviceWatchPeriod);
    connect(&_serviceWatch, &QTimer::timeout, this, [this] {
        if (!_serviceCheckRunning)
            fireAndForget(checkServiceCore(), "checking the TUN service");
    });
    _systemProxy = std::make_unique<SystemProxyKeeper>(
        std::move(_options.systemProxy),
        QDir(AppFolders::userData()).filePath(QStringLiteral("system_proxy.json")),
        [this](const QString& line) { log(line); }, _options.timing.proxyShutdownLimit);
    _proxyGuard.setInterval(_options.timing.proxyGuardPeriod);
    connect(&_proxyGuard, &QTimer::timeout, this, [this] {
        if (_running)
            _systemProxy->reassert();
    });
}

DesktopVpnService::~DesktopVpnService()
{
    // The current core and any old one still on its way out.
    for (QProcess* child : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        child->disconnect(this);
        if (child->state() != QProcess::NotRunning) {
            child->kill();
            child->waitForFinished(1000);
        }
    }
    _options.processJob->release();
}

void DesktopVpnService::log(const QString& message)
{
    _log.write(message);
}

QString DesktopVpnService::dataDir() const
{
    return QDir(AppFolders::userData()).filePath(QStringLiteral("mihomo_data"));
}

void DesktopVpnService::init()
{
    const QString folder = AppFolders::userData();
    QDir().mkpath(folder);
    _log.setFile(QDir(folder).filePath(QStringLiteral("desktop_vpn.log")));
    log(QStringLiteral("=== DesktopVpnService init ==="));
    log(QStringLiteral("Executable: ") +
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    // A run that died while connected left the proxy pointing at a core
    // that died with it (job object, PR_SET_PDEATHSIG).
    _systemProxy->restoreLeftover();
}

QCoro::Task<> DesktopVpnService::startVpn(QString config)
{
    QPointer<DesktopVpnService> self(this);
    log(QStringLiteral("startVpn: config length=%1, tun=%2")
            .arg(config.size())
            .arg(_tunMode ? QStringLiteral("true") : QStringLiteral("false")));
    _lastConfig = config;
    co_await stopVpn();
    if (!self)
        co_return;

    // The totals continue from the account's stored usage.
    const qint64 stored = Pref::totalDataUsage();
    _upTotal = stored / 2;
    _downTotal = stored - _upTotal;

    co_await _startSidecarVpn(config);
    if (!self || !_tunMode)
        co_return;
    // Connected (and running) through the sidecar first; the service takes
    // over in the background while the connection already counts as up.
    enableSystemProxy();
    fireAndForget(_handoffToTun(config), "TUN handoff");
}

QCoro::Task<> DesktopVpnService::setTunMode(bool on)
{
    const bool previous = _tunMode;
    _tunMode = on;
    log(QStringLiteral("TUN mode: ") + (on ? QStringLiteral("ON") : QStringLiteral("OFF")));
    if (on && !previous && _running && !_lastConfig.isEmpty()) {
        fireAndForget(_handoffToTun(_lastConfig), "TUN handoff");
        co_return;
    }
    // A connection that fell back to the sidecar is not the service's: it
    // goes on as it is.
    if (!on && previous && _running && !_process) {
        ++_handoffEpoch;
        _serviceWatch.stop();
        QPointer<DesktopVpnService> self(this);
        co_await _services.stop();
        if (self)
            _running = false; // the controller reports the interruption
    }
}

QString DesktopVpnService::_findExe(const QString& name) const
{
    const QString beside = QDir(_options.programDir).filePath(name);
    return QFileInfo::exists(beside) ? QDir::toNativeSeparators(beside) : name;
}

QCoro::Task<> DesktopVpnService::installService()
{
    const QString path = _findExe(QStringLiteral("tunwarden_install.exe"));
    log(QStringLiteral("install service: ") + path);
    co_await _services.install(path);
}

QCoro::Task<> DesktopVpnService::uninstallService()
{
    const QString path = _findExe(QStringLiteral("tunwarden_uninstall.exe"));
    log(QStringLiteral("uninstall service: ") + path);
    co_await _services.uninstall(path);
}

QCoro::Task<bool> DesktopVpnService::isServiceInstalled()
{
    return _services.isInstalled();
}

QString DesktopVpnService::serviceDir() const
{
    return _options.serviceDir;
}

QCoro::Task<> DesktopVpnService::_handoffToTun(QString config)
{
    QPointer<DesktopVpnService> self(this);
    const quint64 epoch = _handoffEpoch;
    const auto overtaken = [&] { return !self || epoch != _handoffEpoch; };
    QString failure;
    try {
        const QString folder = serviceDir();
        QDir().mkpath(folder);
        for (const char* name : serviceFiles)
            _copyBundledFile(QString::fromLatin1(name), folder);
        // The service's core gets a secret of its own, like every core.
        const QString secret = newSecret();
        const QString tunConfig =
            config + QLatin1String(tunBlock) + QStringLiteral("\nsecret: \"%1\"\n").arg(secret);

        disableSystemProxy();
        if (_process) {
            endProcess(_process);
            _process = nullptr;
            _corePid = 0;
        }
        log(QStringLiteral("handoff: sidecar stopped, starting TUN service..."));
        const QString error =
            replaceFile(QDir(folder).filePath(QStringLiteral("config.yaml")), tunConfig);
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());

        co_await _services.start();
        if (overtaken()) {
            co_await abandonHandoff();
            co_return;
        }
        log(QStringLiteral("handoff: TUN service start requested"));
        retire(_api);
        _api = new MihomoApiClient(
            servicePort, secret, [this](const QString& line) { log(line); },
            _options.timing.controller, this);
        const bool ready = co_await _api->waitUntilReady();
        if (overtaken()) {
            co_await abandonHandoff();
            co_return;
        }
        if (ready) {
            _running = true;
            _port = servicePort;
            // Not awaited, as with the sidecar's mode.
            fireAndForget(_api->setMode(QStringLiteral("global")), "setMode");
            log(QStringLiteral("handoff: TUN ready, mode → global"));
            _serviceMisses = 0;
            _serviceWatch.start();
            co_return;
        }
        log(QStringLiteral("handoff: TUN timeout — falling back to sidecar"));
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty())
        log(QStringLiteral("handoff failed: %1 — staying on sidecar").arg(failure));
    co_await fallBackToSidecar(epoch);
}

QCoro::Task<> DesktopVpnService::abandonHandoff()
{
    log(QStringLiteral("handoff: cancelled"));
    // A stop may have run before this handoff's start: whatever the service
    // runs now belongs to no connection, unless a newer one in global mode
    // has taken it over.
    if (!(_tunMode && _running))
        co_await stopService();
}

QCoro::Task<> DesktopVpnService::fallBackToSidecar(quint64 epoch)
{
    QPointer<DesktopVpnService> self(this);
    // The service's core, if it came up late, holds the configuration's
    // proxy port.
    co_await stopService();
    if (!self || epoch != _handoffEpoch)
        co_return;
    QString failure;
    try {
        co_await _startSidecarVpn(_lastConfig);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (failure.isEmpty()) {
        enableSystemProxy();
        log(QStringLiteral("handoff: sidecar running again on port %1").arg(_port));
        co_return;
    }
    log(QStringLiteral("handoff: sidecar restart failed: ") + failure);
    // Nothing carries the connection any more: let it end.
    if (_running)
        co_await stopVpn();
}

QCoro::Task<> DesktopVpnService::checkServiceCore()
{
    QPointer<DesktopVpnService> self(this);
    const quint64 epoch = _handoffEpoch;
    _serviceCheckRunning = true;
    const bool answering = co_await _api->isAnswering();
    if (!self)
        co_return;
    _serviceCheckRunning = false;
    if (epoch != _handoffEpoch || !_serviceWatch.isActive())
        co_return;
    _serviceMisses = answering ? 0 : _serviceMisses + 1;
    if (_serviceMisses < _options.timing.serviceWatchMisses)
        co_return;
    // Like a sidecar that exited: the running flag falls and the
    // connection controller reports the interruption.
    _serviceWatch.stop();
    _running = false;
    log(QStringLiteral("TUN service core not answering, connection lost"));
}

QCoro::Task<bool> DesktopVpnService::stopService()
{
    QString failure;
    try {
        co_await _services.stop();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure.isEmpty())
        co_return true;
    log(QStringLiteral("TUN service stop failed: ") + failure);
    co_return false;
}

QCoro::Task<> DesktopVpnService::_startSidecarVpn(QString config)
{
    QPointer<DesktopVpnService> self(this);
    _port = _findFreePort();
    log(QStringLiteral("using port: %1").arg(_port));
    const QString secret = newSecret();
    retire(_api);
    _api = new MihomoApiClient(
        _port, secret, [this](const QString& line) { log(line); }, _options.timing.controller,
        this);

    const QString data = dataDir();
    QDir().mkpath(data);
    _copyBundledFile(QStringLiteral("geoip.dat"), data);
    _copyBundledFile(QStringLiteral("geosite.dat"), data);
    const QString configFile = QDir(data).filePath(QStringLiteral("config.yaml"));
    if (const QString error = replaceFile(configFile, config); !error.isEmpty())
        log(error);

    const QString executable = _findMihomoPath();
    log(QStringLiteral("mihomo path: ") + executable);
    log(QStringLiteral("spawning mihomo..."));

    auto* child = new QProcess(this);
    child->setWorkingDirectory(data);
    _options.processJob->prepare(*child);
    const QStringList arguments{QStringLiteral("-d"),
                                QDir::toNativeSeparators(data),
                                QStringLiteral("-f"),
                                QDir::toNativeSeparators(configFile),
                                QStringLiteral("-ext-ctl"),
                                QStringLiteral("127.0.0.1:%1").arg(_port),
                                QStringLiteral("-m"),
                                QStringLiteral("-secret"),
                                secret};
    const bool started = co_await startProcess(child, executable, arguments);
    if (!self)
        co_return;
    if (!started) {
        const QString error = child->errorString();
        child->deleteLater();
        log(QStringLiteral("FAILED to spawn: ") + error);
        throw std::runtime_error(error.toStdString());
    }

    const qint64 pid = child->processId();
    _process = child;
    _corePid = pid;
    log(QStringLiteral("mihomo spawned, PID: %1").arg(pid));
    try {
        if (const auto handle = _options.processJob->tie(pid))
            log(QStringLiteral("Job Object assigned, handle: %1").arg(*handle));
    } catch (const std::exception& e) {
        log(QStringLiteral("Job Object failed (non-fatal): ") + QString::fromUtf8(e.what()));
    }
    watchOutput(child);
    connect(child, &QProcess::finished, this,
            [this, pid](int exitCode, QProcess::ExitStatus) { onChildExit(pid, exitCode); });

    log(QStringLiteral("polling readiness..."));
    QElapsedTimer waited;
    waited.start();
    const bool ready = co_await _api->waitUntilReady();
    if (!self)
        co_return;
    if (ready) {
        log(QStringLiteral("ready after %1ms").arg(waited.elapsed()));
        _running = true;
        // Not awaited: the core is usable whatever this answers.
        fireAndForget(_api->setMode(QStringLiteral("rule")), "setMode");
        _proxyGuard.start();
        co_return;
    }
    log(QStringLiteral("TIMEOUT"));
    co_await stopVpn();
    throw std::runtime_error("mihomo did not become ready");
}

void DesktopVpnService::retire(MihomoApiClient* client)
{
    // Calls already under way on the old client finish within its limits.
    const auto& t = _options.timing.controller;
    QTimer::singleShot(t.putConnectLimit + t.answerLimit + std::chrono::seconds(1), client,
                       &QObject::deleteLater);
}

void DesktopVpnService::watchOutput(QProcess* child)
{
    auto pendingOut = std::make_shared<QByteArray>();
    auto pendingErr = std::make_shared<QByteArray>();
    connect(child, &QProcess::readyReadStandardOutput, this, [this, child, pendingOut] {
        for (const QString& line : takeLines(*pendingOut, child->readAllStandardOutput()))
            if (!line.trimmed().isEmpty())
                log(QStringLiteral("[stdout] ") + line);
    });
    connect(child, &QProcess::readyReadStandardError, this, [this, child, pendingErr] {
        for (const QString& line : takeLines(*pendingErr, child->readAllStandardError()))
            if (!line.trimmed().isEmpty())
                log(QStringLiteral("[stderr] ") + line);
    });
}

void DesktopVpnService::onChildExit(qint64 pid, int exitCode)
{
    log(QStringLiteral("mihomo exited: %1").arg(exitCode));
    // Only the child in use decides the state; an old one's late exit does not.
    if (_process && _corePid == pid) {
        _running = false;
        _process->deleteLater();
        _process = nullptr;
        _corePid = 0;
    }
}

QCoro::Task<> DesktopVpnService::stopVpn()
{
    QPointer<DesktopVpnService> self(this);
    ++_handoffEpoch;
    _proxyGuard.stop();
    _serviceWatch.stop();
    disableSystemProxy();
    _upTotal = 0;
    _downTotal = 0;
    if (_tunMode) {
        enableSystemProxy();
        const bool stopped = co_await stopService();
        if (!self)
            co_return;
        if (stopped)
            log(QStringLiteral("TUN service stopped"));
        disableSystemProxy();
    }
    if (_process) {
        log(QStringLiteral("killing mihomo PID: %1").arg(_corePid));
        endProcess(_process);
        _process = nullptr;
        _corePid = 0;
    }
    _running = false;
    _options.processJob->release();
}

void DesktopVpnService::endProcess(QProcess* child)
{
    // The old child lives on, unowned by the engine, until it has exited.
    connect(child, &QProcess::finished, child, &QObject::deleteLater);
#ifdef Q_OS_WIN
    child->kill(); // console programs ignore a close request
#else
    child->terminate();
    QTimer::singleShot(_options.timing.stopGrace, child, [child] { child->kill(); });
#endif
}

std::unique_ptr<VpnStatusSubscription>
DesktopVpnService::statusStream(std::function<void(bool)> listener)
{
    return std::make_unique<VpnStatusSubscription>(
        [engine = QPointer<DesktopVpnService>(this)] { return engine && engine->_running; },
        std::move(listener), _options.timing.statusPeriod);
}

QCoro::Task<TrafficSample> DesktopVpnService::getTraffic()
{
    QPointer<DesktopVpnService> self(this);
    const MihomoApiClient::Traffic traffic = co_await _api->getTraffic();
    if (!self)
        co_return TrafficSample{};
    TrafficSample sample{traffic.up, traffic.down, _upTotal + traffic.up,
                         _downTotal + traffic.down};
    _upTotal += traffic.up;
    _downTotal += traffic.down;
    co_return sample;
}

QCoro::Task<> DesktopVpnService::selectProxy(QString group, QString name)
{
    QPointer<DesktopVpnService> self(this);
    co_await _api->selectProxy(group, name);
    if (self)
        log(QStringLiteral("selectProxy: %1 → %2").arg(group, name));
}

void DesktopVpnService::enableSystemProxy()
{
    _systemProxy->enable();
}

void DesktopVpnService::disableSystemProxy()
{
    _systemProxy->disable();
}

void DesktopVpnService::disableSystemProxyNow()
{
    _systemProxy->disableNow(_options.timing.proxyShutdownLimit);
}

quint16 DesktopVpnService::_findFreePort() const
{
    for (int i = 0; i < _options.portCount; ++i) {
        const auto port = static_cast<quint16>(_options.firstPort + i);
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return _options.firstPort;
}

QString DesktopVpnService::_findMihomoPath() const
{
    const QString fromEnvironment = qEnvironmentVariable("MIHOMO_PATH");
    if (!fromEnvironment.isEmpty() && QFileInfo(fromEnvironment).isFile())
        return fromEnvironment;
    const QString bundled = QDir(_options.programDir).filePath(QString::fromLatin1(coreExecutable));
    if (QFileInfo::exists(bundled))
        return QDir::toNativeSeparators(bundled);
    return QString::fromLatin1(coreExecutable);
}

void DesktopVpnService::_copyBundledFile(const QString& name, const QString& folder) const
{
    const QFileInfo source(QDir(_options.programDir).filePath(name));
    if (!source.exists())
        return;
    const QFileInfo target(QDir(folder).filePath(name));
    if (target.exists() && target.size() == source.size())
        return;
    // A failing copy (a file in use, say) is not fatal: the core has its own.
    QFile::remove(target.filePath());
    QFile::copy(source.filePath(), target.filePath());
}
