#include "tun_handoff.h"

#include "core_files.h"

#include "helpers/fire_and_forget.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <stdexcept>

namespace {

// What the service's core needs beside its configuration.
constexpr const char* serviceFiles[] = {TunHandoff::coreExecutable, "geoip.dat", "geosite.dat"};

} // namespace

TunHandoff::TunHandoff(Engine& engine, WindowsServiceManager& services, QString programDir,
                       QString serviceDir, TunHandoffTiming timing)
    : _engine(engine)
    , _services(services)
    , _programDir(std::move(programDir))
    , _serviceDir(std::move(serviceDir))
    , _timing(timing)
{
    _watch.setInterval(_timing.watchPeriod);
    connect(&_watch, &QTimer::timeout, this, [this] {
        if (!_checking)
            fireAndForget(checkCore(), "checking the TUN service");
    });
}

void TunHandoff::cancel()
{
    ++_epoch;
    _watch.stop();
}

QCoro::Task<> TunHandoff::run(QString config)
{
    QPointer<TunHandoff> self(this);
    const quint64 epoch = _epoch;
    const auto overtaken = [&] { return epoch != _epoch; };
    // The service's elevated installer makes the folder, with rights that
    // keep other users out; one made by the client would be the user's, and
    // whatever it holds the user's too. The sidecar goes on untouched.
    if (!QFileInfo(_serviceDir).isDir()) {
        _engine.log(QStringLiteral("handoff failed: the service folder %1 is missing: install the "
                                   "service — staying on sidecar")
                        .arg(QDir::toNativeSeparators(_serviceDir)));
        _engine.globalModeFailed(VpnService::GlobalModeFailure::ServiceFailed);
        co_return;
    }
    QString failure;
    try {
        for (const char* name : serviceFiles)
            CoreFiles::copyBundled(_programDir, QString::fromLatin1(name), _serviceDir);
        // The service's core gets a secret of its own, like every core.
        const QString secret = CoreFiles::newSecret();
        const CoreConfigBuilder::Result core = CoreFiles::coreConfig(
            config, {secret, QStringLiteral("127.0.0.1:%1").arg(servicePort), true}, _serviceDir,
            [this](const QString& line) { _engine.log(line); });

        _engine.leaveSidecar();
        _engine.log(QStringLiteral("handoff: sidecar stopped, starting TUN service..."));
        const QString error =
            CoreFiles::replace(QDir(_serviceDir).filePath(QStringLiteral("config.yaml")), core.text,
                               OwnerOnlyFile::Readers::OwnerSystemAdministrators);
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());

        co_await _services.start();
        if (!self)
            co_return;
        if (overtaken()) {
            co_await abandon();
            co_return;
        }
        _engine.log(QStringLiteral("handoff: TUN service start requested"));
        _core = &_engine.useController(servicePort, secret);
        // Named, not a temporary in the co_await: GCC 12 destroys such
        // temporaries twice.
        std::function<bool()> wanted = [self, this, epoch] { return self && epoch == _epoch; };
        const bool ready = co_await _core->waitUntilReady(std::move(wanted), core.mixedPort);
        if (!self)
            co_return;
        if (overtaken()) {
            co_await abandon();
            co_return;
        }
        // The core only logs a TUN device it could not make; its settings
        // then say the device is off.
        const std::optional<bool> tunUp =
            ready ? co_await _core->tunEnabled() : std::optional<bool>();
        if (!self)
            co_return;
        if (overtaken()) {
            co_await abandon();
            co_return;
        }
        if (ready && tunUp == true) {
            _engine.serviceCoreReady();
            _misses = 0;
            _watch.start();
            co_return;
        }
        if (ready) {
            _engine.log(QStringLiteral("handoff: the TUN device did not come up — falling back to "
                                       "sidecar"));
            _engine.globalModeFailed(VpnService::GlobalModeFailure::NoTunDevice);
        } else {
            _engine.log(QStringLiteral("handoff: TUN timeout — falling back to sidecar"));
            _engine.globalModeFailed(VpnService::GlobalModeFailure::ServiceSilent);
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // A failure after a newer start, stop or switch belongs to nobody.
    if (!failure.isEmpty() && !overtaken()) {
        _engine.log(QStringLiteral("handoff failed: %1 — staying on sidecar").arg(failure));
        _engine.globalModeFailed(VpnService::GlobalModeFailure::ServiceFailed);
    }
    co_await fallBack(epoch);
}

QCoro::Task<> TunHandoff::abandon()
{
    _engine.log(QStringLiteral("handoff: cancelled"));
    // A stop may have run before this handoff's start: whatever the service
    // runs now belongs to no connection, unless a newer one in global mode
    // has taken it over.
    if (!_engine.usesService())
        co_await stopService();
}

QCoro::Task<> TunHandoff::fallBack(quint64 epoch)
{
    QPointer<TunHandoff> self(this);
    // The service's core, if it came up late, holds the configuration's
    // proxy port.
    co_await stopService();
    // A start or stop of the engine overtakes the handoff too.
    if (!self || epoch != _epoch)
        co_return;
    co_await _engine.backToSidecar();
}

QCoro::Task<> TunHandoff::checkCore()
{
    QPointer<TunHandoff> self(this);
    const quint64 epoch = _epoch;
    if (!_core)
        co_return;
    _checking = true;
    const bool answering = co_await _core->isAnswering();
    if (!self)
        co_return;
    _checking = false;
    if (epoch != _epoch || !_watch.isActive())
        co_return;
    _misses = answering ? 0 : _misses + 1;
    if (_misses < _timing.watchMisses)
        co_return;
    // Like a sidecar that exited: the running flag falls and the
    // connection controller reports the interruption.
    _watch.stop();
    _engine.serviceCoreLost();
}

QCoro::Task<bool> TunHandoff::stopService()
{
    QPointer<TunHandoff> self(this);
    QString failure;
    try {
        co_await _services.stop();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure.isEmpty())
        co_return true;
    if (self)
        _engine.log(QStringLiteral("TUN service stop failed: ") + failure);
    co_return false;
}
