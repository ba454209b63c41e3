/*
 * Checks how resolveInterruptionPath decides to tell the user about a lost connection. In the
 * foreground the answer is a snackbar, in the background a notification, and with suppress set
 * there is none. Each row gives the four inputs and the whole expected decision, texts included,
 * so a change of wording has to be made here too.
 */
#include "services/interruption_notifier.h"

#include <QTest>

// Both types appear as data columns, so Qt's meta-type system has to know them.
Q_DECLARE_METATYPE(InterruptionKind)
Q_DECLARE_METATYPE(std::optional<InterruptionDecision>)

namespace {
using Decision = std::optional<InterruptionDecision>;
}

class InterruptionTest : public QObject {
    Q_OBJECT

private slots:
    void decisions_data();
    void decisions();
};

void InterruptionTest::decisions_data()
{
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<InterruptionKind>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("suppress");
    QTest::addColumn<Decision>("decision");

    using K = InterruptionKind;
    using D = InterruptionDecision;
    const QString expired = QStringLiteral("登录已过期，请重新登录");
    // The reason passed in must not show up: a dead tunnel has its own fixed text.
    QTest::newRow("dead tunnel, foreground")
        << true << K::tunnelDeath << QStringLiteral("ignored") << false
        << Decision(D::snackbar(QStringLiteral("连接已断开")));
    // Here the reason is the message itself, unlike for a dead tunnel.
    QTest::newRow("session expired, foreground")
        << true << K::sessionExpired << expired << false << Decision(D::snackbar(expired));
    // The same reason goes in, but the notification uses two fixed texts in its place.
    QTest::newRow("session expired, background")
        << false << K::sessionExpired << expired << false
        << Decision(D::notification(QStringLiteral("请重新登录"), QStringLiteral("登录已过期")));
    QTest::newRow("dead tunnel, background")
        << false << K::tunnelDeath << QString() << false
        << Decision(
               D::notification(QStringLiteral("连接意外中断"), QStringLiteral("VPN 连接已断开")));
    // The reason "x" is dropped here as well. This row and the next two differ in the first text
    // and share the second.
    QTest::newRow("pool full, background")
        << false << K::poolFull << QStringLiteral("x") << false
        << Decision(D::notification(QStringLiteral("所有线路繁忙，请稍后重试"),
                                    QStringLiteral("连接已断开")));
    QTest::newRow("disabled, background")
        << false << K::configDisabled << QString() << false
        << Decision(D::notification(QStringLiteral("线路已停用，请重新连接"),
                                    QStringLiteral("连接已断开")));
    QTest::newRow("plan expired, background")
        << false << K::subscriptionExpired << QString() << false
        << Decision(D::notification(QStringLiteral("订阅已过期，请在移动端续费后重新连接"),
                                    QStringLiteral("连接已断开")));
    // An empty optional means that nothing is shown. The two suppressed rows differ in foreground
    // state, kind and reason, and suppress overrides them all.
    QTest::newRow("suppressed, foreground")
        << true << K::poolFull << QStringLiteral("x") << true << Decision();
    QTest::newRow("suppressed, background")
        << false << K::tunnelDeath << QString() << true << Decision();
}

void InterruptionTest::decisions()
{
    QFETCH(bool, foreground);
    QFETCH(InterruptionKind, kind);
    QFETCH(QString, reason);
    QFETCH(bool, suppress);
    QFETCH(Decision, decision);
    QVERIFY(resolveInterruptionPath(foreground, kind, reason, suppress) == decision);
}

QTEST_GUILESS_MAIN(InterruptionTest)
#include "interruption_test.moc"
