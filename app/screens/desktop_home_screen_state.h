#pragma once

#include "controllers/home_controller.h"
#include "models/user_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>

class ApiClient;
class VpnService;

// The connection controller as the views name it; screens get it from
// their state objects, never make one.
struct HomeControllerForeign {
    Q_GADGET
    QML_FOREIGN(HomeController)
    QML_NAMED_ELEMENT(HomeController)
    QML_UNCREATABLE("the home screen's state object holds it")
};

// What the main window holds while it lives: its connection controller
// (registered in the locator, so its start-up work runs, and removed with
// the screen), the page shown, the service's state, the update check and
// the official website. Results that come after the screen went are
// dropped.
//
// The sidebar's service section and footer change when the screen
// "rebuilds" (`rebuilt`), as after a page change; the connection card and
// the home page follow the controller's own signals.
// The main window's texts of numbers and node names, for the views.
class Formats : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    Q_INVOKABLE static QString duration(qint64 seconds);
    Q_INVOKABLE static QString bytes(qint64 bytes);
    Q_INVOKABLE static QString speed(qint64 bytesPerSecond);
    Q_INVOKABLE static QString nodeName(const QString& name);
};

class DesktopHomeScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The screen's connection controller; null once a newer home screen
    // registered its own.
    Q_PROPERTY(HomeController* home READ home NOTIFY homeChanged)
    // 0 home, 1 profile, any other the update page.
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY rebuilt)
    // The privileged service is installed (its last answer).
    Q_PROPERTY(bool serviceInstalled READ serviceInstalled NOTIFY rebuilt)
    // The engine's global-mode choice.
    Q_PROPERTY(bool tunMode READ tunMode NOTIFY rebuilt)
    // The official website's address; "" until the backend names one.
    Q_PROPERTY(QString officialWebsite READ officialWebsite NOTIFY rebuilt)
    // The update check: running, found a newer version, which, and where.
    Q_PROPERTY(bool checkingUpdate READ checkingUpdate NOTIFY rebuilt)
    Q_PROPERTY(bool hasUpdate READ hasUpdate NOTIFY rebuilt)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY rebuilt)
    Q_PROPERTY(QString downloadLink READ downloadLink NOTIFY rebuilt)
    // The stored account, as read at the last rebuild.
    Q_PROPERTY(UserModel user READ user NOTIFY rebuilt)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY rebuilt)
    Q_PROPERTY(bool isPremium READ isPremium NOTIFY rebuilt)
    // The account's stored totals (bytes, seconds), read again whenever the
    // connection's figures change.
    Q_PROPERTY(qint64 totalDataUsage READ totalDataUsage NOTIFY totalsChanged)
    Q_PROPERTY(qint64 totalConnectionTime READ totalConnectionTime NOTIFY totalsChanged)
public:
    explicit DesktopHomeScreenState(QObject* parent = nullptr);
    ~DesktopHomeScreenState() override;

    HomeController* home() const { return _controller; }
    int selectedIndex() const { return _selectedIndex; }
    bool serviceInstalled() const { return _serviceInstalled; }
    bool tunMode() const;
    QString officialWebsite() const { return _officialWebsite; }
    bool checkingUpdate() const { return _checkingUpdate; }
    bool hasUpdate() const { return _hasUpdate; }
    QString latestVersion() const { return _latestVersion; }
    QString downloadLink() const { return _downloadLink; }
    UserModel user() const { return _user; }
    bool signedIn() const { return _user.isSignedIn(); }
    bool isPremium() const { return _isPremium; }
    qint64 totalDataUsage() const;
    qint64 totalConnectionTime() const;

    // A page entry.
    Q_INVOKABLE void selectPage(int index);
    // The connection card's button: the sign-in screen when signed out,
    // else the controller's press.
    Q_INVOKABLE void pressConnect();
    // The footer, and the profile's sign-in button.
    Q_INVOKABLE void openSignIn();
    // The service button: install or uninstall, then ask again.
    Q_INVOKABLE void toggleService();
    // The global-mode switch.
    Q_INVOKABLE void setTunMode(bool on);
    Q_INVOKABLE void checkForUpdate();
    Q_INVOKABLE void openOfficialWebsite();
    Q_INVOKABLE void openDownloadLink();
    // The sign-out confirmation's "OK".
    Q_INVOKABLE void signOut();

signals:
    void homeChanged();
    void rebuilt();
    void totalsChanged();

private:
    void _rebuild();
    QCoro::Task<> _checkService();
    QCoro::Task<> _loadOfficialWebsite();
    QCoro::Task<> _checkForUpdate();
    QCoro::Task<> _installOrUninstall();
    static void _openUrl(const QString& address);
    static QString _webAddress(const QString& address);

    QPointer<HomeController> _controller;
    VpnService& _vpnService;
    bool _serviceChanging = false;
    ApiClient* _apiClient;
    int _selectedIndex = 0;
    bool _serviceInstalled = false;
    bool _checkingUpdate = false;
    bool _hasUpdate = false;
    QString _latestVersion;
    QString _officialWebsite;
    QString _downloadLink;
    UserModel _user;
    bool _isPremium = false;
};
