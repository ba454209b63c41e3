#include "services/vpn/linux_system_proxy.h"

#include <QTest>

class IgnoreHostsTest : public QObject {
    Q_OBJECT

private slots:
    void translatesTheBypassList_data();
    void translatesTheBypassList();
    void theClientsListCoversLoopbackAndPrivateRanges();
};

void IgnoreHostsTest::translatesTheBypassList_data()
{
    QTest::addColumn<QString>("bypass");
    QTest::addColumn<QStringList>("hosts");
    QTest::newRow("local names") << "<local>" << QStringList{"localhost"};
    QTest::newRow("localhost and <local> once") << "localhost;<local>" << QStringList{"localhost"};
    QTest::newRow("one octet") << "10.*" << QStringList{"10.0.0.0/8"};
    QTest::newRow("two octets") << "192.168.*" << QStringList{"192.168.0.0/16"};
    QTest::newRow("three octets") << "192.168.1.*" << QStringList{"192.168.1.0/24"};
    QTest::newRow("names kept") << "*.example.test;intranet"
                                << QStringList{"*.example.test", "intranet"};
    QTest::newRow("not an address prefix") << "300.*;a.*" << QStringList{"300.*", "a.*"};
    QTest::newRow("blanks and empty entries") << " 127.* ;;" << QStringList{"127.0.0.0/8"};
}

void IgnoreHostsTest::translatesTheBypassList()
{
    QFETCH(QString, bypass);
    QFETCH(QStringList, hosts);
    QCOMPARE(LinuxSystemProxy::ignoreHosts(bypass), hosts);
}

void IgnoreHostsTest::theClientsListCoversLoopbackAndPrivateRanges()
{
    const QStringList hosts =
        LinuxSystemProxy::ignoreHosts(QString::fromLatin1(SystemProxy::bypassList));
    QCOMPARE(hosts.size(), 20); // localhost, 127, 192.168, 10 and the sixteen 172.16-31
    QCOMPARE(hosts.first(), QStringLiteral("localhost"));
    QVERIFY(hosts.contains(QStringLiteral("172.31.0.0/16")));
    QVERIFY(!hosts.contains(QStringLiteral("<local>")));
}

QTEST_GUILESS_MAIN(IgnoreHostsTest)
#include "ignore_hosts_test.moc"
