/*
 * Checks two conversions in LinuxSystemProxy, using strings alone. ignoreHosts turns a
 * semicolon-separated bypass list into the host list GNOME expects, first for single entries and
 * then for the client's own list. parseListing picks out of a gsettings listing just the settings
 * the client changes and later restores.
 */
#include "services/vpn/linux_system_proxy.h"

#include <QTest>

class IgnoreHostsTest : public QObject {
    Q_OBJECT

private slots:
    void translatesTheBypassList_data();
    void translatesTheBypassList();
    void theClientsListCoversLoopbackAndPrivateRanges();
    void readsOnlyTheSettingsItPutsBack();
};

void IgnoreHostsTest::translatesTheBypassList_data()
{
    QTest::addColumn<QString>("bypass");
    QTest::addColumn<QStringList>("hosts");
    QTest::newRow("local names") << "<local>" << QStringList{"localhost"};
    // Both entries become "localhost", and the duplicate is dropped.
    QTest::newRow("localhost and <local> once") << "localhost;<local>" << QStringList{"localhost"};
    // Each octet given adds 8 bits to the prefix and the absent ones become 0: one gives /8, three
    // give /24.
    QTest::newRow("one octet") << "10.*" << QStringList{"10.0.0.0/8"};
    QTest::newRow("two octets") << "192.168.*" << QStringList{"192.168.0.0/16"};
    QTest::newRow("three octets") << "192.168.1.*" << QStringList{"192.168.1.0/24"};
    QTest::newRow("names kept") << "*.example.test;intranet"
                                << QStringList{"*.example.test", "intranet"};
    // 300 is beyond the 255 an octet can hold and "a" is no number, so both entries pass through
    // unchanged, like names.
    QTest::newRow("not an address prefix") << "300.*;a.*" << QStringList{"300.*", "a.*"};
    // Entries are trimmed, and those left empty between semicolons are skipped.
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
        LinuxSystemProxy::ignoreHosts(QString::fromLatin1(LocalProxy::bypassList));
    QCOMPARE(hosts.size(), 20); // localhost, 127, 192.168, 10 and the sixteen 172.16-31
    QCOMPARE(hosts.first(), QStringLiteral("localhost"));
    // The upper end of the 172.16-31 range, which shows that the run of sixteen entries is
    // complete.
    QVERIFY(hosts.contains(QStringLiteral("172.31.0.0/16")));
    QVERIFY(!hosts.contains(QStringLiteral("<local>")));
}

void IgnoreHostsTest::readsOnlyTheSettingsItPutsBack()
{
    // As gsettings list-recursively prints them.
    const QString listing =
        QStringLiteral("org.gnome.system.proxy autoconfig-url 'http://wpad.example/proxy.pac'\n"
                       "org.gnome.system.proxy ignore-hosts ['localhost', '*.corp example']\n"
                       "org.gnome.system.proxy mode 'auto'\n"
                       "org.gnome.system.proxy use-same-proxy true\n"
                       "org.gnome.system.proxy.ftp host 'ftp.example'\n"
                       "org.gnome.system.proxy.http authentication-password 'secret'\n"
                       "org.gnome.system.proxy.http host 'corp.example'\n"
                       "org.gnome.system.proxy.http port 3128\n"
                       "org.gnome.system.proxyx mode 'manual'\n"
                       "org.gnome.system.proxy.socks port\n");
    // Keys of the main schema stand bare, those of a child schema get its name in front, as in
    // "http.host". Values keep their quotes, and a list keeps its inner spaces. Left out are
    // use-same-proxy, the ftp host and the password, "proxyx", which merely begins like the
    // schema, and the socks port, whose line has no value.
    const ProxySettings expected{{"autoconfig-url", "'http://wpad.example/proxy.pac'"},
                                 {"ignore-hosts", "['localhost', '*.corp example']"},
                                 {"mode", "'auto'"},
                                 {"http.host", "'corp.example'"},
                                 {"http.port", "3128"}};
    // Never the user's proxy password, nor settings the client does not change.
    QVERIFY(LinuxSystemProxy::parseListing(listing) == expected);
}

QTEST_GUILESS_MAIN(IgnoreHostsTest)
#include "ignore_hosts_test.moc"
