#include "desktop_vpn_service.h"

#include "core_config_builder.h"
#include "core_files.h"
#include "platform_factory.h"
#include "port_listener.h"

#include "helpers/app_folders.h"
#include "helpers/fire_and_forget.h"
#include "helpers/pref.h"
#include "helpers/wake_up.h"
#include "services/thread_network.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>

#include <QCoroSignal>

#include <array>

namespace {

// Longest core output line logged as one; longer output is cut.
constexpr qsizetype maxLogLine = 4096;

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

// The options with every default filled in.
DesktopVpnService::Options completed(DesktopVpnService::Options options)
{
    if (!options.serviceControl)
        options.serviceControl = PlatformFactory::createServiceControl();
    if (options.programDir.isEmpty())
        options.programDir = AppFolders::programDir();
    if (options.serviceDir.isEmpty())
        options.serviceDir = AppFolders::serviceDir();
    return options;
}

} // namespace

const char* const DesktopVpnService::coreExecutable = PlatformFactory::coreExecutable();

DesktopVpnService::DesktopVpnService(Options options, QObject* parent)
    : VpnService(parent)
    , _options(completed(std::move(options)))
    , _api(new MihomoApiClient(_port, {}, {}, _options.timing.controller, this))
    , _services(
          *_options.serviceControl, [this](const QString& line) { log(line); },
          _options.timing.service)
    , _handoff(*this, _services, _options.programDir, _options.serviceDir,
               _options.timing.serviceWatch)
{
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
    // that died with it (job object, PR_SET_PDEATHSIG), and the node
    // configuration it ran.
    _systemProxy->restoreLeftover();
    removeCoreConfig();
}

QString DesktopVpnService::coreConfigFile() const
{
    return QDir(dataDir()).filePath(QStringLiteral("config.yaml"));
}

void DesktopVpnService::removeCoreConfig()
{
    // The decrypted configuration holds the nodes' credentials and the
    // controller's secret: on disk only while a core runs on it.
    const QString file = coreConfigFile();
    if (QFile::exists(file) && !QFile::remove(file))
        log(QStringLiteral("cannot remove the core's configuration: ") + file);
}

QCoro::Task<> DesktopVpnService::startVpn(QString config)
{
    QPointer<DesktopVpnService> self(this);
    log(QStringLiteral("startVpn: config length=%1, tun=%2")
            .arg(config.size())
            .arg(_tunMode ? QStringLiteral("true") : QStringLiteral("false")));
    _lastConfig = config;
    // This start owns the engine until the next start or stop moves the
    // epoch; from then on it only gives up.
    const quint64 epoch = overtake();
    co_await _stop(epoch);
    if (!self || epoch != _epoch)
        throw VpnStartCancelled();

    // The totals continue from the account's stored usage.
    const qint64 stored = Pref::totalDataUsage();
    _upTotal = _baseUp = stored / 2;
    _downTotal = _baseDown = stored - _upTotal;

    co_await _startSidecarVpn(config, epoch);
    if (!self || epoch != _epoch)
        throw VpnStartCancelled();
    if (!_tunMode)
        co_return;
    // Connected (and running) through the sidecar first; the service takes
    // over in the background while the connection already counts as up.
    enableSystemProxy();
    fireAndForget(_handoff.run(config), "TUN handoff");
}

quint64 DesktopVpnService::overtake()
{
    _handoff.cancel();
    return ++_epoch;
}

QCoro::Task<> DesktopVpnService::setTunMode(bool on)
{
    const bool previous = _tunMode;
    _tunMode = on;
    log(QStringLiteral("TUN mode: ") + (on ? QStringLiteral("ON") : QStringLiteral("OFF")));
    if (on && !previous && _running && !_lastConfig.isEmpty()) {
        fireAndForget(_handoff.run(_lastConfig), "TUN handoff");
        co_return;
    }
    // A connection that fell back to the sidecar is not the service's: it
    // goes on as it is.
    if (!on && previous && _running && !_process) {
        _handoff.cancel();
        const quint64 epoch = _epoch;
        QPointer<DesktopVpnService> self(this);
        co_await _handoff.stopService();
        // Switched on again meanwhile: that handoff owns the connection.
        if (self && epoch == _epoch && !_tunMode) {
            stopCounting();
            _setRunning(false); // the controller reports the interruption
        }
    }
}

QCoro::Task<> DesktopVpnService::installService()
{
    co_await launchBeside(QStringLiteral("tunwarden_install.exe"), true);
}

QCoro::Task<> DesktopVpnService::uninstallService()
{
    co_await launchBeside(QStringLiteral("tunwarden_uninstall.exe"), false);
}

QCoro::Task<> DesktopVpnService::launchBeside(QString name, bool install)
{
    const QString what = install ? QStringLiteral("install") : QStringLiteral("uninstall");
    const std::optional<QString> path = _findExe(name);
    // Where there is no service at all, the manager says so.
    if (!path && _options.serviceControl->available()) {
        log(QStringLiteral("%1 service: %2 not found beside the client").arg(what, name));
        co_return;
    }
    const QString program = path.value_or(name);
    log(QStringLiteral("%1 service: %2").arg(what, program));
    if (install)
        co_await _services.install(program);
    else
        co_await _services.uninstall(program);
}

std::optional<QString> DesktopVpnService::_findExe(const QString& name) const
{
    // Run elevated, so only the program installed beside the client: a name
    // searched on the PATH could be anybody's.
    const QString beside = QDir(_options.programDir).filePath(name);
    if (!QFileInfo(beside).isFile())
        return std::nullopt;
    return QDir::toNativeSeparators(beside);
}

QCoro::Task<bool> DesktopVpnService::isServiceInstalled()
{
    return _services.isInstalled();
}

QString DesktopVpnService::serviceDir() const
{
    return _options.serviceDir;
}

void DesktopVpnService::leaveSidecar()
{
    stopCounting();
    _systemProxy->disable(); // the guard goes on: the connection does
    if (_process) {
        endProcess(_process);
        _process = nullptr;
        _corePid = 0;
    }
    removeCoreConfig();
}

MihomoApiClient& DesktopVpnService::useController(quint16 port, const QString& secret)
{
    stopCounting(); // its stream is the old client's
    retire(_api);
    _api = new MihomoApiClient(
        port, secret, [this](const QString& line) { log(line); }, _options.timing.controller, this);
    return *_api;
}

void DesktopVpnService::_setRunning(bool running)
{
    if (_running == running)
        return;
    _running = running;
    // A tunnel came or went: a connection the client opened before may lead
    // nowhere now (a TUN device's routes go with the core that made it).
    ThreadNetwork::renew();
}

void DesktopVpnService::serviceCoreReady()
{
    if (_running)
        ThreadNetwork::renew(); // a new TUN device under a running connection
    _setRunning(true);
    _port = TunHandoff::servicePort;
    startCounting();
    // Not awaited, as with the sidecar's mode.
    fireAndForget(enterGlobalMode(), "global mode");
    log(QStringLiteral("handoff: TUN ready, mode → global"));
}

QCoro::Task<> DesktopVpnService::setMode(QString mode)
{
    co_await _api->setMode(mode);
}

QCoro::Task<> DesktopVpnService::enterGlobalMode()
{
    QPointer<DesktopVpnService> self(this);
    const QPointer<MihomoApiClient> api(_api);
    // The service's core starts on its group's first node: selected again
    // before the mode changes.
    if (_selection) {
        const auto [group, node] = *_selection;
        QString failure;
        try {
            co_await selectProxy(group, node);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what()); // the mode changes all the same
        }
        if (!self || api != _api)
            co_return;
        if (!failure.isEmpty())
            log(QStringLiteral("global mode: ") + failure);
    }
    co_await _api->setMode(QStringLiteral("global"));
}

void DesktopVpnService::serviceCoreLost()
{
    stopCounting();
    _setRunning(false);
    log(QStringLiteral("TUN service core not answering, connection lost"));
}

QCoro::Task<> DesktopVpnService::backToSidecar()
{
    QPointer<DesktopVpnService> self(this);
    const quint64 epoch = _epoch;
    QString failure;
    try {
        co_await _startSidecarVpn(_lastConfig, epoch);
    } catch (const VpnStartCancelled&) {
        co_return; // a stop or a new start owns the engine now
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self || epoch != _epoch)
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

QCoro::Task<> DesktopVpnService::_startSidecarVpn(QString config, quint64 epoch)
{
    QPointer<DesktopVpnService> self(this);
    _port = _findFreePort();
    log(QStringLiteral("using port: %1").arg(_port));
    const QString secret = CoreFiles::newSecret();
    useController(_port, secret);

    const QString data = dataDir();
    QDir().mkpath(data);
    CoreFiles::copyBundled(_options.programDir, QStringLiteral("geoip.dat"), data);
    CoreFiles::copyBundled(_options.programDir, QStringLiteral("geosite.dat"), data);
    // The secret goes in the file, not on the command line, where every
    // local user could read it. A configuration that cannot be written
    // fails the start: the core would run the previous one.
    const CoreConfigBuilder::Result built =
        CoreFiles::coreConfig(config, {secret, QStringLiteral("127.0.0.1:%1").arg(_port), false},
                              data, [this](const QString& line) { log(line); });
    const QString configFile = coreConfigFile();
    if (const QString error = CoreFiles::replace(configFile, built.text); !error.isEmpty()) {
        log(error);
        throw std::runtime_error(error.toStdString());
    }

    const QString executable = _findMihomoPath();
    log(QStringLiteral("mihomo path: ") + executable);
    log(QStringLiteral("spawning mihomo..."));

    auto* child = new QProcess(this);
    child->setWorkingDirectory(data);
    child->setProcessEnvironment(CoreFiles::coreEnvironment());
    _options.processJob->prepare(*child);
    const QStringList arguments{
        QStringLiteral("-d"),       QDir::toNativeSeparators(data),
        QStringLiteral("-f"),       QDir::toNativeSeparators(configFile),
        QStringLiteral("-ext-ctl"), QStringLiteral("127.0.0.1:%1").arg(_port),
        QStringLiteral("-m")};
    const bool started = co_await startProcess(child, executable, arguments);
    if (!self)
        throw VpnStartCancelled();
    if (epoch != _epoch) {
        // Stopped while spawning: this child never becomes the engine's.
        if (started)
            endProcess(child);
        else
            child->deleteLater();
        throw VpnStartCancelled();
    }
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
    // A stop, a new start or the core's own exit ends the wait at once.
    const QPointer<QProcess> core(child);
    // Named, not a temporary in the co_await: GCC 12 destroys such
    // temporaries twice.
    std::function<bool()> wanted = [self, this, epoch, core] {
        return self && epoch == _epoch && core && _process == core;
    };
    const bool ready = co_await _api->waitUntilReady(std::move(wanted), built.mixedPort);
    if (!self || epoch != _epoch)
        throw VpnStartCancelled();
    if (ready) {
        log(QStringLiteral("ready after %1ms").arg(waited.elapsed()));
        _setRunning(true);
        startCounting();
        // Not awaited: the core is usable whatever this answers (and its
        // file says "rule" already).
        fireAndForget(setMode(QStringLiteral("rule")), "setMode");
        _proxyGuard.start();
        co_return;
    }
    if (_process == child)
        log(QStringLiteral("TIMEOUT"));
    // Readiness needs the core's own proxy port: one that another program
    // or user took (the core then cannot) is never pointed at, and named.
    const PortListener listener =
        built.mixedPort ? PortListener::of(*built.mixedPort, pid) : PortListener{};
    co_await stopVpn();
    if (listener.listening && !listener.byProcess)
        throw std::runtime_error(QStringLiteral("127.0.0.1:%1 is taken by another program")
                                     .arg(*built.mixedPort)
                                     .toStdString());
    throw std::runtime_error("mihomo did not become ready");
}

void DesktopVpnService::retire(MihomoApiClient* client)
{
    // Calls already under way on the old client finish within its limits.
    const auto& t = _options.timing.controller;
    QTimer::singleShot(t.putConnectLimit + t.answerLimit + std::chrono::seconds(1), client,
                       &QObject::deleteLater);
}

bool DesktopVpnService::belowWarning(const QString& coreLine)
{
    static const QRegularExpression levelled(
        QStringLiteral(R"(^time=("[^"]*"|\S+) level=(debug|info)\b)"));
    return levelled.match(coreLine).hasMatch();
}

void DesktopVpnService::watchOutput(QProcess* child)
{
    struct Stream {
        QProcess::ProcessChannel channel;
        QString prefix;
        QByteArray pending;
    };
    auto streams = std::make_shared<std::array<Stream, 2>>(
        std::array<Stream, 2>{Stream{QProcess::StandardOutput, QStringLiteral("[stdout] "), {}},
                              Stream{QProcess::StandardError, QStringLiteral("[stderr] "), {}}});
    const auto logLine = [this, child](const Stream& stream, QByteArray line) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString text = QString::fromUtf8(line);
        if (text.trimmed().isEmpty())
            return;
        // At info level the core logs every connection's destination: the
        // log keeps its warnings and errors, and whatever it says unlevelled
        // (a panic, a parse error).
        if (!belowWarning(text))
            log(stream.prefix + text);
        // The readiness wait need not sleep out its interval once the core
        // it waits for says so.
        // Likewise once its mixed port listens, and once it has carried the
        // readiness wait's tunnel to its controller.
        if (stream.channel == QProcess::StandardOutput && child == _process &&
            (text.contains(QLatin1String("RESTful API listening at")) ||
             text.contains(QLatin1String("Mixed(http+socks) proxy listening at")) ||
             text.contains(QStringLiteral("--> 127.0.0.1:%1 ").arg(_port))))
            _api->coreSaysReady();
    };
    const auto drain = [child, streams, logLine](Stream& stream) {
        child->setReadChannel(stream.channel);
        stream.pending += child->readAll();
        // A core that writes without line ends is cut into bounded pieces.
        qsizetype end;
        while ((end = stream.pending.indexOf('\n')) >= 0 || stream.pending.size() > maxLogLine) {
            const qsizetype cut = end >= 0 ? end : maxLogLine;
            logLine(stream, stream.pending.first(cut));
            stream.pending.remove(0, end >= 0 ? cut + 1 : cut);
        }
    };
    connect(child, &QProcess::readyReadStandardOutput, this,
            [streams, drain] { drain((*streams)[0]); });
    connect(child, &QProcess::readyReadStandardError, this,
            [streams, drain] { drain((*streams)[1]); });
    // The last words of a core that dies often end without a line feed.
    connect(child, &QProcess::finished, this, [streams, drain, logLine] {
        for (Stream& stream : *streams) {
            drain(stream);
            if (!stream.pending.isEmpty())
                logLine(stream, std::exchange(stream.pending, {}));
        }
    });
}

void DesktopVpnService::onChildExit(qint64 pid, int exitCode)
{
    log(QStringLiteral("mihomo exited: %1").arg(exitCode));
    // Only the child in use decides the state; an old one's late exit does not.
    if (_process && _corePid == pid) {
        stopCounting();
        _setRunning(false);
        _process->deleteLater();
        _process = nullptr;
        _corePid = 0;
    }
}

QCoro::Task<> DesktopVpnService::stopVpn()
{
    co_await _stop(overtake());
}

QCoro::Task<> DesktopVpnService::_stop(quint64 epoch)
{
    QPointer<DesktopVpnService> self(this);
    _proxyGuard.stop();
    stopCounting();
    disableSystemProxy();
    _upTotal = _baseUp = 0;
    _downTotal = _baseDown = 0;
    if (_tunMode) {
        enableSystemProxy();
        const bool stopped = co_await _handoff.stopService();
        // A newer start or stop owns the engine now: whatever runs is its.
        if (!self || epoch != _epoch)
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
    removeCoreConfig();
    _setRunning(false);
    _options.processJob->release();
}

void DesktopVpnService::endProcess(QProcess* child)
{
    // The old child lives on, unowned by the engine, until it has exited.
    connect(child, &QProcess::finished, child, &QObject::deleteLater);
    _options.processJob->end(*child, _options.timing.stopGrace);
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
    // With no core the totals are zeroed: read, they would restart the
    // account's usage from nothing.
    if (!_running)
        throw std::runtime_error("no connection to read the traffic of");
    co_return TrafficSample{_lastSecond.up, _lastSecond.down, _upTotal,
                            _downTotal,     _baseUp,          _baseDown};
}

QCoro::Task<> DesktopVpnService::flushTraffic()
{
    if (_traffic)
        co_await readTotals();
}

QCoro::Task<> DesktopVpnService::readTotals()
{
    QPointer<DesktopVpnService> self(this);
    const QPointer<TrafficStream> stream(_traffic.get());
    const std::optional<TrafficCounts> totals = co_await _api->totals();
    // A stop or another core since: these totals are not the current ones.
    if (!self || !totals || !stream || stream != _traffic.get())
        co_return;
    takeTotals(*totals);
}

void DesktopVpnService::takeTotals(TrafficCounts totals)
{
    _upTotal = std::max(_upTotal, TrafficLine::saturatingAdd(_coreStartUp, totals.up));
    _downTotal = std::max(_downTotal, TrafficLine::saturatingAdd(_coreStartDown, totals.down));
}

void DesktopVpnService::startCounting()
{
    _traffic = std::make_unique<TrafficStream>(
        *_api, [this](const QString& line) { log(line); }, _options.timing.traffic);
    // A core counts from its own start, this one's traffic included.
    _coreStartUp = _upTotal;
    _coreStartDown = _downTotal;
    connect(_traffic.get(), &TrafficStream::counted, this, [this](TrafficCounts counts) {
        _lastSecond = {counts.up, counts.down, std::nullopt, std::nullopt};
        // The core's own totals come with its lines; a core that sends none
        // is asked for them.
        if (counts.upTotal && counts.downTotal)
            takeTotals({*counts.upTotal, *counts.downTotal, std::nullopt, std::nullopt});
        else
            fireAndForget(readTotals(), "reading the traffic totals");
    });
    connect(_traffic.get(), &TrafficStream::unresponsive, this, [this] {
        _lastSecond = {}; // no speed is known
        emit coreAnsweringChanged(false);
    });
    connect(_traffic.get(), &TrafficStream::answeringAgain, this,
            [this] { emit coreAnsweringChanged(true); });
    // Queued, out of the stream's own call; by then another core may run.
    connect(
        _traffic.get(), &TrafficStream::lost, this,
        [this, stream = QPointer<TrafficStream>(_traffic.get())] {
            if (stream && stream == _traffic.get())
                dropSilentCore();
        },
        Qt::QueuedConnection);
    _traffic->open();
}

void DesktopVpnService::stopCounting()
{
    _traffic.reset();
    _lastSecond = {};
}

void DesktopVpnService::dropSilentCore()
{
    // The service's core is watched by the handoff, which ends it.
    if (!_process)
        return;
    log(QStringLiteral("killing mihomo PID: %1 (not answering)").arg(_corePid));
    stopCounting();
    endProcess(_process);
    _process = nullptr;
    _corePid = 0;
    // The connection ends as when the core dies; the status stream says so.
    _setRunning(false);
}

QCoro::Task<> DesktopVpnService::selectProxy(QString group, QString name)
{
    QPointer<DesktopVpnService> self(this);
    _selection = {group, name};
    const QPointer<MihomoApiClient> api(_api);
    const QString refused = co_await _api->selectProxy(group, name);
    // A client retired meanwhile answers for a core that is gone.
    if (!self || api != _api)
        co_return;
    if (!refused.isEmpty())
        throw std::runtime_error(QStringLiteral("the core did not select %1 in %2: %3")
                                     .arg(name, group, refused)
                                     .toStdString());
    log(QStringLiteral("selectProxy: %1 → %2").arg(group, name));
    // Global mode routes everything through the core's GLOBAL group, whose
    // first member is DIRECT: it follows the select group in every mode.
    const QString global = QStringLiteral("GLOBAL");
    if (const QString globalRefused = co_await _api->choose(global, group);
        self && !globalRefused.isEmpty())
        log(QStringLiteral("selectProxy: %1 → %2 refused: %3").arg(global, group, globalRefused));
}

void DesktopVpnService::enableSystemProxy()
{
    _systemProxy->enable();
}

void DesktopVpnService::disableSystemProxy()
{
    // Whoever switches the proxy off means it: the guard must not switch it
    // on again while the core is still stopping.
    _proxyGuard.stop();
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
