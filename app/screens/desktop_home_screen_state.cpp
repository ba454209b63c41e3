/*
 * Backs the desktop home screen: it owns the registration of the HomeController, keeps copies of
 * the stored account and the service state, and carries out the screen's commands. Slow work runs
 * as coroutines started without waiting; each stores its result and calls _rebuild, which
 * announces the new state. Since the screen can be destroyed while such work is suspended, the
 * coroutines check a weak pointer to it before touching members again. When the application
 * becomes detached, the screen begins the shutdown of the proxy, the session and the engine.
 */
#include "desktop_home_screen_state.h"

#include "helpers/app_lifecycle.h"
#include "helpers/fire_and_forget.h"
#include "helpers/home_formats.h"
#include "helpers/locator.h"
#include "helpers/navigator.h"
#include "helpers/pref.h"
#include "models/settings_model.h"
#include "services/api_client.h"
#include "services/stats_reporter.h"
#include "services/update_check.h"
#include "services/vpn/vpn_service.h"
#include "services/vpn/vpn_service_adapter.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>

Q_LOGGING_CATEGORY(lcHomeScreen, "lumora.home.screen")

DesktopHomeScreenState::DesktopHomeScreenState(QObject* parent)
    : QObject(parent)
    , _controller(&Locator::put(std::make_unique<HomeController>()))
    , _vpnService(VpnServiceAdapter::service())
    , _apiClient(new ApiClient({}, {}, this))
{
    _user = Pref::userModel();
    _isPremium = Pref::isPremium();
    connect(_controller, &QObject::destroyed, this, &DesktopHomeScreenState::homeChanged);
    // The totals are read from the preferences on each call, so these signals are what tells the
    // views to read them again.
    for (auto change : {&HomeController::statsChanged, &HomeController::vpnStateChanged})
        connect(_controller, change, this, &DesktopHomeScreenState::totalsChanged);
    connect(this, &DesktopHomeScreenState::rebuilt, this, &DesktopHomeScreenState::totalsChanged);

    // None of these is waited for, so the screen appears at once and the answers to the first two
    // arrive later through _rebuild.
    fireAndForget(_checkService(), "asking for the service");
    fireAndForget(_loadOfficialWebsite(), "loading the official website");
    fireAndForget(StatsReporter::reportOpen(), "reporting the start");

    connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
            [this](AppLifecycle::State state) {
                if (state != AppLifecycle::State::detached)
                    return;
                // The window is going: nothing may stay pointed at the core,
                // and the backend hears the session's end, its usage and the
                // allocation's release.
                _vpnService.disableSystemProxy();
                // This comes after the proxy is switched off and before the engine is stopped. The
                // backend calls it starts are still pending when it returns; MyApp::shutDown waits
                // for them within its limit.
                if (_controller)
                    _controller->endForQuit();
                fireAndForget(_vpnService.stopVpn(), "stopping the engine as the window goes");
            });
}

DesktopHomeScreenState::~DesktopHomeScreenState()
{
    // A newer home screen may have put its own in place meanwhile.
    if (Locator::find<HomeController>() == _controller)
        Locator::remove<HomeController>();
}

bool DesktopHomeScreenState::tunMode() const
{
    return _vpnService.tunMode();
}

qint64 DesktopHomeScreenState::totalDataUsage() const
{
    return Pref::totalDataUsage();
}

qint64 DesktopHomeScreenState::totalConnectionTime() const
{
    return Pref::totalConnectionTime();
}

// Refreshes the copies before the signal, so a view that reads them in response gets the current
// account. The signal also triggers totalsChanged through the connection made in the constructor.
void DesktopHomeScreenState::_rebuild()
{
    _user = Pref::userModel();
    _isPremium = Pref::isPremium();
    emit rebuilt();
}

void DesktopHomeScreenState::selectPage(int index)
{
    // There is no check for an unchanged index: choosing the same page again still refreshes the
    // account and premium state.
    _selectedIndex = index;
    _rebuild();
}

void DesktopHomeScreenState::pressConnect()
{
    // The login is read from the preferences at the moment of the press, not from the copy taken
    // at the last rebuild.
    if (!Pref::isLoggedIn()) {
        openSignIn();
        return;
    }
    if (_controller)
        _controller->connectToVpn();
}

void DesktopHomeScreenState::openSignIn()
{
    Navigator::instance().open(QString::fromLatin1(Navigator::signInRoute));
}

void DesktopHomeScreenState::toggleService()
{
    // One installer at a time (on Windows each asks for elevation).
    if (_serviceChanging)
        return;
    fireAndForget(_installOrUninstall(), "installing or uninstalling the service");
}

QCoro::Task<> DesktopHomeScreenState::_installOrUninstall()
{
    QPointer<DesktopHomeScreenState> self(this);
    // A QCoro task runs at once up to its first suspension, so the flag is set before
    // toggleService returns and a second press finds it.
    _serviceChanging = true;
    // Clears the flag on every way out, including an exception, unless the screen is gone. It runs
    // after the new check below, so the button stays blocked until the service state is known
    // again.
    const auto done = qScopeGuard([self] {
        if (self)
            self->_serviceChanging = false;
    });
    VpnService& engine = _vpnService;
    if (_serviceInstalled)
        co_await engine.uninstallService();
    else
        co_await engine.installService();
    // Asks the service again instead of flipping the flag, because an installer that ends without
    // an error may still have changed nothing.
    if (self)
        co_await _checkService();
}

void DesktopHomeScreenState::setTunMode(bool on)
{
    fireAndForget(_vpnService.setTunMode(on), "switching global mode");
    // Runs once the switch has been started, without waiting for it to finish; tunMode() then
    // reports whatever the service says at that time.
    _rebuild();
}

QCoro::Task<> DesktopHomeScreenState::_checkService()
{
    QPointer<DesktopHomeScreenState> self(this);
    const bool installed = co_await _vpnService.isServiceInstalled();
    if (!self)
        co_return;
    _serviceInstalled = installed;
    _rebuild();
}

QCoro::Task<> DesktopHomeScreenState::_loadOfficialWebsite()
{
    QPointer<DesktopHomeScreenState> self(this);
    try {
        const ApiClient::Response response =
            co_await _apiClient->get(QStringLiteral("setting-data"));
        // The weak pointer is tested first, as nothing of the screen may be used once it is gone.
        // Any status other than 200 leaves the website as it was, and so does a body that fails to
        // parse, through the handler below.
        if (!self || response.status != 200)
            co_return;
        const SettingsModel settings =
            SettingsModel::fromJson(nlohmann::ordered_json::parse(response.body.toStdString()));
        _officialWebsite = _webAddress(settings.officialWebsite);
        _rebuild();
    } catch (const std::exception& e) {
        // Only the entry stays hidden.
        qCDebug(lcHomeScreen) << "settings:" << e.what();
    }
}

void DesktopHomeScreenState::checkForUpdate()
{
    fireAndForget(_checkForUpdate(), "checking for an update");
}

QCoro::Task<> DesktopHomeScreenState::_checkForUpdate()
{
    QPointer<DesktopHomeScreenState> self(this);
    _checkingUpdate = true;
    // Withdraws the previous result while the check runs, so an old offer is not shown beside the
    // progress state.
    _hasUpdate = false;
    _rebuild();
    const std::optional<UpdateCheck::Latest> latest = co_await UpdateCheck::fetchLatest();
    if (!self)
        co_return;
    _checkingUpdate = false;
    if (!latest) {
        _hasUpdate = false;
        _rebuild();
        co_return;
    }
    _hasUpdate = UpdateCheck::isNewer(*latest, UpdateCheck::ownVersion());
    // The version is kept even when it is not newer, whereas the link changes only with an update.
    // A later check that finds none therefore leaves the earlier link in place.
    _latestVersion = latest->version;
    if (_hasUpdate)
        _downloadLink = _webAddress(latest->link);
    _rebuild();
}

void DesktopHomeScreenState::openOfficialWebsite()
{
    _openUrl(_officialWebsite);
}

void DesktopHomeScreenState::openDownloadLink()
{
    // _webAddress turns an address it rejects into an empty text, so the command does nothing for
    // an update without a usable link.
    if (!_downloadLink.isEmpty())
        _openUrl(_downloadLink);
}

QString DesktopHomeScreenState::_webAddress(const QString& address)
{
    // The backend's addresses go to the system's browser, so only web
    // addresses are kept: a file or another program's scheme would be
    // opened by the system.
    const QUrl url(address, QUrl::StrictMode);
    // The host test drops an address written without a scheme, since QUrl reads that as a bare
    // path. QUrl lower-cases the scheme, so "HTTPS" passes too. The text is returned as received,
    // not in a normalised form.
    const bool web =
        url.isValid() && !url.host().isEmpty() &&
        (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
    return web ? address : QString();
}

void DesktopHomeScreenState::_openUrl(const QString& address)
{
    // In the system's browser; a failure is no one's business but the log's.
    if (!QDesktopServices::openUrl(QUrl(address)))
        qCDebug(lcHomeScreen).noquote() << "could not open" << address;
}

void DesktopHomeScreenState::signOut()
{
    // Looked up in the locator because a newer home screen may have replaced this one's
    // controller. Disconnecting is started while the account data is still stored; the data is
    // cleared next, and only then does the sign-in screen open.
    if (HomeController* registered = Locator::find<HomeController>())
        registered->disConnect();
    Pref::clearAuthData();
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::signInRoute));
}

// The Formats methods pass the views' raw numbers and names to HomeFormats. Durations are in whole
// seconds and speeds in bytes per second, so callers convert other units first.
QString Formats::duration(qint64 seconds)
{
    return HomeFormats::formatDuration(seconds);
}

QString Formats::bytes(qint64 bytes)
{
    return HomeFormats::formatBytes(bytes);
}

QString Formats::speed(qint64 bytesPerSecond)
{
    return HomeFormats::formatSpeed(bytesPerSecond);
}

QString Formats::nodeName(const QString& name)
{
    return HomeFormats::cleanNodeName(name);
}
