/*
 * Plays the part of a Windows service: sc() answers verbs with Windows error codes and starts or
 * ends a core process in the service folder. `installed` gates the verbs and is switched by
 * runElevated(), while _core holds the current process and _oldCores the replaced ones. sc() and
 * endCore() are coroutines, so other calls can come in while they wait. Verbs and elevated
 * launches are recorded before they are judged, so refused ones are listed too.
 */
#include "coresim_service_control.h"

#include "coresim_process.h"
#include "services/vpn/desktop_vpn_service.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <QCoroProcess>
#include <QCoroTimer>

namespace {

// The answers of the real `sc` for the cases the client meets.
constexpr int notInstalled = 1060;   // ERROR_SERVICE_DOES_NOT_EXIST
constexpr int alreadyRunning = 1056; // ERROR_SERVICE_ALREADY_RUNNING
constexpr int notRunning = 1062;     // ERROR_SERVICE_NOT_ACTIVE

} // namespace

CoresimServiceControl::CoresimServiceControl(QString serviceDir)
    : _dir(std::move(serviceDir))
{}

CoresimServiceControl::~CoresimServiceControl()
{
    if (_core && _core->state() != QProcess::NotRunning) {
        _core->kill();
        _core->waitForFinished(5000);
    }
}

bool CoresimServiceControl::coreRunning() const
{
    // A process that is still starting does not count, so corePid() gives 0 until it is up.
    return _core && _core->state() == QProcess::Running;
}

qint64 CoresimServiceControl::corePid() const
{
    return coreRunning() ? _core->processId() : 0;
}

QList<QVariantMap> CoresimServiceControl::requests() const
{
    return CoresimProcess::requestsIn(QDir(_dir).filePath(QStringLiteral("requests.jsonl")));
}

QCoro::Task<> CoresimServiceControl::endCore()
{
    if (!coreRunning())
        co_return;
    // A start meanwhile makes a new core; this one is ended all the same.
    const QPointer<QProcess> core(_core.get());
    core->terminate();
    co_await qCoro(core.data()).waitForFinished(std::chrono::seconds(5));
    // The pointer is null if the process object was destroyed during the wait.
    if (core && core->state() != QProcess::NotRunning) {
        core->kill();
        co_await qCoro(core.data()).waitForFinished(std::chrono::seconds(5));
    }
}

QCoro::Task<std::optional<int>> CoresimServiceControl::sc(QString verb)
{
    verbs.append(verb);
    if (!installed)
        co_return notInstalled;
    if (verb == QLatin1String("query"))
        co_return 0;
    if (verb == QLatin1String("stop")) {
        if (!coreRunning())
            co_return notRunning;
        // The core keeps running through the delay, so a "start" in that time is answered with
        // alreadyRunning.
        if (stopDelay.count() > 0)
            co_await QCoro::sleepFor(stopDelay);
        co_await endCore();
        co_return 0;
    }
    if (verb != QLatin1String("start"))
        co_return 1; // usage text, as sc prints for an unknown verb
    if (coreRunning())
        co_return alreadyRunning;

    // Moved rather than destroyed, since endCore() may be waiting on this very object.
    if (_core)
        _oldCores.push_back(std::move(_core)); // a stop may still be ending it
    _core = std::make_unique<QProcess>();
    QProcessEnvironment env = environment;
    if (tunDevice)
        env.insert(QStringLiteral("CORESIM_TUN_UP"), QStringLiteral("1"));
    env.insert(QStringLiteral("CORESIM_REQUEST_LOG"),
               QDir(_dir).filePath(QStringLiteral("requests.jsonl")));
    _core->setProcessEnvironment(env);
    _core->setWorkingDirectory(_dir);
    // Appending keeps the output of earlier cores across restarts; the merged channels below bring
    // stderr into the same file.
    _core->setStandardOutputFile(QDir(_dir).filePath(QStringLiteral("core.log")),
                                 QIODevice::Append);
    _core->setProcessChannelMode(QProcess::MergedChannels);
    _core->start(CoresimProcess::executable(),
                 {QStringLiteral("-d"), _dir, QStringLiteral("-f"),
                  QDir(_dir).filePath(QStringLiteral("config.yaml")), QStringLiteral("-ext-ctl"),
                  QStringLiteral("127.0.0.1:%1").arg(TunHandoff::servicePort),
                  QStringLiteral("-m")});
    // The service reports running once it has started its core.
    co_await qCoro(_core.get()).waitForStarted(std::chrono::seconds(10));
    // Success means the process is up, not that its controller already accepts connections. A core
    // that has exited by now also gives 1053.
    co_return coreRunning() ? 0 : 1053; // ERROR_SERVICE_REQUEST_TIMEOUT
}

bool CoresimServiceControl::runElevated(const QString& path)
{
    elevated.append(path);
    if (refuseElevation)
        return false;
    // Just the file name decides; nothing at the path is run, and an unknown name counts as a
    // failed launch.
    const QString program = QFileInfo(path).fileName();
    if (program == QLatin1String("tunwarden_install.exe"))
        installed = true;
    else if (program == QLatin1String("tunwarden_uninstall.exe")) {
        installed = false; // the uninstaller stops the service first
        if (coreRunning()) {
            _core->kill();
            _core->waitForFinished(5000);
        }
    } else
        return false;
    return true;
}
