#include "services/freedesktop_notifier.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every call the client made has had its answer handled.
bool answersHandled()
{
    // This sees watchers that sit below the application object in the object tree and have not
    // been deleted yet. A watcher with another parent, or with none, would not be counted.
    return qApp->findChildren<QDBusPendingCallWatcher*>().isEmpty();
}

// A bus of the test's own, with no service files: nothing on the machine
// can answer for the notification service but the stand-in.
class PrivateBus {
public:
    // A failure here leaves address empty instead of throwing; init() turns that into a failed
    // test.
    PrivateBus()
    {
        QFile config(_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>)");
        config.close();
        // With --nofork the daemon stays the direct child of _daemon, so the destructor can kill
        // it. --print-address=1 writes the address it chose to standard output, as the line read
        // below.
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config.fileName(),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (_daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        _daemon.kill();
        _daemon.waitForFinished();
    }

    QString address;

private:
    QTemporaryDir _dir;
    QProcess _daemon;
};

// The fields stand in the order of Notify()'s arguments, because Notify() fills them by position.
struct Notification {
    QString appName;
    uint replacesId;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout;
};

// Stands in for the desktop's notification service; answers with ids
// counting from 41.
class NotificationService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QList<Notification> received;
    QStringList capabilities{QStringLiteral("body")};
    bool answersCapabilities = true;
    int capabilityQuestions = 0;

public slots:
    QStringList GetCapabilities()
    {
        ++capabilityQuestions;
        if (!answersCapabilities)
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such method"));
        return capabilities;
    }

    // QtDBus derives the D-Bus signature from these parameter types, so changing one (uint to int,
    // say) would stop the slot from matching a standard Notify call.
    uint Notify(const QString& appName, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout)
    {
        received.append({appName, replacesId, icon, summary, body, actions, hints, timeout});
        // The size is taken after the append: the first call gives 40 + 1 = 41, the second 42.
        // Clearing the list in init() restarts the count.
        return 40 + uint(received.size());
    }
};

} // namespace

class DesktopNotificationTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void shownByTheService();
    void theBodyIsPlainText_data();
    void theBodyIsPlainText();
    void aServiceThatDoesNotSayWhatItTakes();
    void aDesktopWithoutTheService();
    void noBusAtAll();
    void aReplyAfterTheNotifierIsGone();

private:
    // The service side of the bus: the stand-in takes the service's name.
    void offerTheService();

    std::unique_ptr<PrivateBus> _bus;
    // One object serves all tests of the class, so what it recorded has to be cleared between
    // them.
    NotificationService _service;
};

void DesktopNotificationTest::init()
{
    _bus = std::make_unique<PrivateBus>();
    QVERIFY2(!_bus->address.isEmpty(), "dbus-daemon did not start");
    QVERIFY(QDBusConnection::connectToBus(_bus->address, QStringLiteral("client")).isConnected());
    _service.received.clear();
    _service.capabilities = {QStringLiteral("body")};
    _service.answersCapabilities = true;
    _service.capabilityQuestions = 0;
}

void DesktopNotificationTest::cleanup()
{
    // A call still out when its bus goes would never be answered, and the
    // next test would wait for it.
    QTRY_VERIFY(answersHandled());
    // QtDBus keeps connections by name for the whole process; left open, "client" would be handed
    // out again by the next init(), still tied to the old daemon.
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    _bus.reset();
}

void DesktopNotificationTest::offerTheService()
{
    QDBusConnection bus = QDBusConnection::connectToBus(_bus->address, QStringLiteral("service"));
    // The object is exported before the name is taken, so whoever finds the name also finds the
    // object behind it.
    QVERIFY(bus.registerObject(QString::fromLatin1(FreedesktopNotifier::path), &_service,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(QString::fromLatin1(FreedesktopNotifier::service)));
}

void DesktopNotificationTest::shownByTheService()
{
    offerTheService();
    FreedesktopNotifier notifier(QStringLiteral("client"));
    notifier.show(QStringLiteral("VPN 连接已断开"), QStringLiteral("连接意外中断"));
    QTRY_COMPARE(_service.received.size(), 1);
    // Arrival at the service is not enough: id 41 travels back in the answer, and the second
    // show() has to send it.
    QTRY_VERIFY(answersHandled());
    // This reference is good until the second notification arrives, since appending that one may
    // move the list's elements.
    const Notification& first = _service.received.first();
    QCOMPARE(first.appName, QStringLiteral("Lumora"));
    QCOMPARE(first.replacesId, 0u);
    QCOMPARE(first.icon, QStringLiteral("lumora"));
    QCOMPARE(first.summary, QStringLiteral("VPN 连接已断开"));
    QCOMPARE(first.body, QStringLiteral("连接意外中断"));
    QVERIFY(first.actions.isEmpty());
    QCOMPARE(first.hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("lumora"));
    QCOMPARE(first.hints.value(QStringLiteral("urgency")).toInt(), 1);
    QCOMPARE(first.timeout, -1);

    // The next one takes the place of the first instead of piling up.
    notifier.show(QStringLiteral("连接已断开"), QStringLiteral("线路已停用，请重新连接"));
    QTRY_COMPARE(_service.received.size(), 2);
    QCOMPARE(_service.received.last().replacesId, 41u);
    QCOMPARE(_service.received.last().body, QStringLiteral("线路已停用，请重新连接"));
}

void DesktopNotificationTest::theBodyIsPlainText_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("sent");
    const QString body = QStringLiteral("线路 <b>A</b> & <img src=\"http://x/y.png\"/>");
    QTest::newRow("a service that reads markup")
        << QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}
        << QStringLiteral(
               "线路 &lt;b&gt;A&lt;/b&gt; &amp; &lt;img src=&quot;http://x/y.png&quot;/&gt;");
    QTest::newRow("a service that shows text as it is")
        << QStringList{QStringLiteral("body")} << body;
}

void DesktopNotificationTest::theBodyIsPlainText()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, sent);
    _service.capabilities = capabilities;
    offerTheService();
    FreedesktopNotifier notifier(QStringLiteral("client"));
    const QString body = QStringLiteral("线路 <b>A</b> & <img src=\"http://x/y.png\"/>");
    notifier.show(QStringLiteral("连接已断开"), body);
    QTRY_COMPARE(_service.received.size(), 1);
    QCOMPARE(_service.received.first().body, sent);
    QCOMPARE(_service.received.first().summary, QStringLiteral("连接已断开"));
    // Asked once.
    notifier.show(QStringLiteral("连接已断开"), body);
    QTRY_COMPARE(_service.received.size(), 2);
    QCOMPARE(_service.received.last().body, sent);
    QCOMPARE(_service.capabilityQuestions, 1);
}

void DesktopNotificationTest::aServiceThatDoesNotSayWhatItTakes()
{
    // Without GetCapabilities: shown all the same, the body escaped.
    _service.capabilities.clear();
    _service.answersCapabilities = false;
    offerTheService();
    FreedesktopNotifier notifier(QStringLiteral("client"));
    notifier.show(QStringLiteral("连接已断开"), QStringLiteral("A & B"));
    QTRY_COMPARE(_service.received.size(), 1);
    QCOMPARE(_service.received.first().body, QStringLiteral("A &amp; B"));
}

void DesktopNotificationTest::aDesktopWithoutTheService()
{
    FreedesktopNotifier notifier(QStringLiteral("client"));
    // Said once, however often it is tried.
    const QRegularExpression unavailable(QStringLiteral("^desktop notifications unavailable: "));
    // An expected message that does not come fails the test too, so this checks that the warning
    // is given.
    QTest::ignoreMessage(QtWarningMsg, unavailable);
    notifier.show(QStringLiteral("连接已断开"), QStringLiteral("所有线路繁忙，请稍后重试"));
    QTRY_VERIFY(answersHandled());
    // From here on the same warning is a failure, which is how "once" is checked.
    QTest::failOnWarning(unavailable);
    notifier.show(QStringLiteral("连接已断开"), QStringLiteral("所有线路繁忙，请稍后重试"));
    QTRY_VERIFY(answersHandled());

    // A notification service started later is used.
    offerTheService();
    notifier.show(QStringLiteral("登录已过期"), QStringLiteral("请重新登录"));
    QTRY_COMPARE(_service.received.size(), 1);
    // Zero means a new notification: the two failed calls left no id to replace.
    QCOMPARE(_service.received.first().replacesId, 0u);
}

void DesktopNotificationTest::noBusAtAll()
{
    FreedesktopNotifier offline(QStringLiteral("no such connection"));
    QTest::ignoreMessage(QtWarningMsg, "desktop notifications unavailable: no session bus");
    offline.show(QStringLiteral("登录已过期"), QStringLiteral("请重新登录"));
}

void DesktopNotificationTest::aReplyAfterTheNotifierIsGone()
{
    offerTheService();
    auto notifier = std::make_unique<FreedesktopNotifier>(QStringLiteral("client"));
    notifier->show(QStringLiteral("VPN 连接已断开"), QStringLiteral("连接意外中断"));
    // No event loop runs between show() and this line, so the answer cannot have been handled
    // before the notifier goes.
    notifier.reset();
    QTRY_COMPARE(_service.received.size(), 1);
    QTRY_VERIFY(answersHandled()); // with no notifier to take the id
}

QTEST_GUILESS_MAIN(DesktopNotificationTest)
#include "desktop_notification_test.moc"
