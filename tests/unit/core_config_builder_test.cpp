/*
 * Checks the text CoreConfigBuilder::build makes from a Clash configuration, along with the
 * dropped rules and the mixed port it reports. The expected texts are compared character by
 * character and put together from shared pieces: what is kept of the input, the loopback rule, the
 * keys of ownKeys() and, with TUN, tunBlock at the end. A change in the order or layout of the
 * builder's output therefore has to be made in these pieces and rows too. Input that must be
 * refused has its own table, matched against the start of the exception's message.
 */
#include "services/vpn/core_config_builder.h"

#include <QTest>

namespace {

// The keys every built configuration ends with, for the sidecar.
QString ownKeys(const QString& controller = QStringLiteral("127.0.0.1:9091"))
{
    // The secret and the default address have to match the ones merges() passes to build().
    return QStringLiteral("mode: \"rule\"\nsecret: \"s3cret\"\nexternal-controller: \"%1\"\n"
                          "geodata-mode: true\ngeo-auto-update: false\n")
        .arg(controller);
}

// The loopback rule comes before the configuration's own rules, so none of them can send local
// traffic elsewhere; no-resolve keeps it from causing a DNS lookup. If the configuration has no
// rules, this is the whole section; rows that do have rules write it out inside their own list.
const QString loopback = QStringLiteral("rules:\n  - \"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\"\n");

// Written last when TUN is asked for. It is a fixed block: nothing of a tun section in the
// configuration is merged into it.
const QString tunBlock = QStringLiteral("tun:\n  enable: true\n  stack: \"gvisor\"\n"
                                        "  device: \"Mihomo\"\n  auto-route: true\n"
                                        "  auto-detect-interface: true\n  dns-hijack:\n"
                                        "    - \"any:53\"\n  strict-route: false\n  mtu: 1500\n");

} // namespace

class CoreConfigBuilderTest : public QObject {
    Q_OBJECT

private slots:
    void merges_data();
    void merges();
    void refuses_data();
    void refuses();
    void mixedPort();
};

void CoreConfigBuilderTest::merges_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("tun");
    QTest::addColumn<bool>("geoData");
    QTest::addColumn<QString>("expected");
    // Rules left out because their geo data is missing, as written and in their order. The kind is
    // matched in either case and also inside AND, while GEOIP,LAN stays without any data.
    QTest::addColumn<QStringList>("dropped");

    QTest::newRow("nothing of its own")
        << QStringLiteral("mixed-port: 7890\n") << false << false
        << QStringLiteral("mixed-port: 7890\n") + loopback + ownKeys() << QStringList();
    // Each of these alone would stop the core: it refuses a key given twice.
    QTest::newRow("controller, secret and mode of its own")
        << QStringLiteral("secret: old\nexternal-controller: 0.0.0.0:9090\n"
                          "external-controller-unix: /tmp/core.sock\nexternal-ui: .\n"
                          "external-controller-pipe: \\\\.\\pipe\\core\nmode: global\n"
                          "log-level: info\n")
        << false << false << QStringLiteral("log-level: info\n") + loopback + ownKeys()
        << QStringList();
    // Both tun sections go, whether written as a block or in braces, and the allow-lan between
    // them stays. There is no dns section to switch on, so one is added after the rules.
    QTest::newRow("a TUN block of its own, twice")
        << QStringLiteral("tun:\n  enable: false\nallow-lan: false\ntun: {enable: false}\n") << true
        << false
        << QStringLiteral("allow-lan: false\n") + loopback +
               QStringLiteral("dns:\n  enable: true\n") +
               ownKeys(QStringLiteral("127.0.0.1:9091")) + tunBlock
        << QStringList();
    // Without TUN the section is removed and nothing replaces it, even though the configuration
    // enables it.
    QTest::newRow("the sidecar leaves a TUN block out")
        << QStringLiteral("tun:\n  enable: true\n") << false << false << loopback + ownKeys()
        << QStringList();
    // The hijacked queries of port 53 need the core's DNS server.
    QTest::newRow("global mode with DNS off")
        << QStringLiteral("dns:\n  enable: false\n  nameserver:\n    - 223.5.5.5\n") << true
        << false
        << QStringLiteral("dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n") + loopback +
               ownKeys() + tunBlock
        << QStringList();
    // DNS is switched on for TUN alone; here enable: false is kept.
    QTest::newRow("the sidecar leaves DNS as it is")
        << QStringLiteral("dns:\n  enable: false\n") << false << false
        << QStringLiteral("dns:\n  enable: false\n") + loopback + ownKeys() << QStringList();
    // Without the data files the core would download them at start.
    QTest::newRow("rules that need missing data")
        << QStringLiteral("rules:\n  - GEOIP,LAN,DIRECT\n  - GEOIP,CN,DIRECT\n"
                          "  - geosite,category-ads,REJECT\n  - IP-ASN,13335,DIRECT\n"
                          "  - AND,((NETWORK,UDP),(GEOSITE,cn)),DIRECT\n"
                          "  - DOMAIN-SUFFIX,example.com,DIRECT\n  - MATCH,PROXY\n")
        << false << false
        << QStringLiteral("rules:\n  - \"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\"\n"
                          "  - GEOIP,LAN,DIRECT\n  - DOMAIN-SUFFIX,example.com,DIRECT\n"
                          "  - MATCH,PROXY\n") +
               ownKeys()
        << QStringList{QStringLiteral("GEOIP,CN,DIRECT"),
                       QStringLiteral("geosite,category-ads,REJECT"),
                       QStringLiteral("IP-ASN,13335,DIRECT"),
                       QStringLiteral("AND,((NETWORK,UDP),(GEOSITE,cn)),DIRECT")};
    // With the data present, the same kinds of rule stay in their order behind the loopback rule
    // and nothing is reported.
    QTest::newRow("rules whose data is there")
        << QStringLiteral("rules:\n  - GEOIP,CN,DIRECT\n  - GEOSITE,cn,DIRECT\n") << false << true
        << QStringLiteral("rules:\n  - \"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\"\n"
                          "  - GEOIP,CN,DIRECT\n  - GEOSITE,cn,DIRECT\n") +
               ownKeys()
        << QStringList();
    // The geosite list of the fallback filter gives way to geoip: false, so the filter needs no
    // data. In nameserver-policy just the geosite:cn entry goes. Neither is reported, since the
    // dropped list is about rules.
    QTest::newRow("DNS filters that need missing data")
        << QStringLiteral("dns:\n  enable: true\n  fallback:\n    - 8.8.8.8\n"
                          "  fallback-filter:\n    geosite:\n      - gfw\n"
                          "  nameserver-policy:\n    \"geosite:cn\": 223.5.5.5\n"
                          "    \"+.example.com\": 1.1.1.1\n")
        << false << false
        << QStringLiteral("dns:\n  enable: true\n  fallback:\n    - 8.8.8.8\n"
                          "  fallback-filter:\n    geoip: false\n"
                          "  nameserver-policy:\n    \"+.example.com\": 1.1.1.1\n") +
               loopback + ownKeys()
        << QStringList();
    // A quoted value is a text to the core; written bare it would be read
    // as a boolean or a number.
    QTest::newRow("quoted texts stay texts")
        << QStringLiteral("proxies:\n  - {name: \"01\", type: trojan, server: a.test, port: '443', "
                          "password: \"true\", sni: 名字.test}\n")
        << false << false
        << QStringLiteral("proxies:\n  - name: \"01\"\n    type: trojan\n    server: a.test\n"
                          "    port: \"443\"\n    password: \"true\"\n    sni: 名字.test\n") +
               loopback + ownKeys()
        << QStringList();
    // The content is written out in both places and no anchor or alias is left; base itself stays
    // as well.
    QTest::newRow("aliases are written out")
        << QStringLiteral("base: &b {udp: true}\nother: *b\n") << false << false
        << QStringLiteral("base:\n  udp: true\nother:\n  udp: true\n") + loopback + ownKeys()
        << QStringList();
}

void CoreConfigBuilderTest::merges()
{
    QFETCH(QString, config);
    QFETCH(bool, tun);
    QFETCH(bool, geoData);
    QFETCH(QString, expected);
    QFETCH(QStringList, dropped);
    // geoData fills the last two settings, so a row has either both kinds of geo data or neither.
    const CoreConfigBuilder::Result built =
        CoreConfigBuilder::build(config, {QStringLiteral("s3cret"),
                                          QStringLiteral("127.0.0.1:9091"), tun, geoData, geoData});
    QCOMPARE(built.text, expected);
    QCOMPARE(built.droppedRules, dropped);
}

void CoreConfigBuilderTest::refuses_data()
{
    QTest::addColumn<QString>("config");
    // The start of the expected message. An empty one matches whatever message comes, but build()
    // must still throw.
    QTest::addColumn<QString>("error");
    QTest::newRow("not YAML") << QStringLiteral("a: [1, 2\n")
                              << QStringLiteral("the configuration is not valid YAML");
    QTest::newRow("not a map") << QStringLiteral("- a\n- b\n")
                               << QStringLiteral("the configuration is not a YAML map");
    // An empty text is a null document to YAML, not an empty map, so it gets the same message as a
    // list.
    QTest::newRow("empty") << QString() << QStringLiteral("the configuration is not a YAML map");
    QTest::newRow("rules not a list") << QStringLiteral("rules: {a: b}\n")
                                      << QStringLiteral("the configuration's rules are not a list");
    // Nine aliases of nine aliases...: a few bytes that stand for millions.
    QString bomb = QStringLiteral("a: &a [x, x, x, x, x, x, x, x, x]\n");
    // For b this gives "b: &b [*a, *a, ...]". Written out, a holds 9 texts, b 81 and j 9^10, about
    // 3.5 billion.
    for (char level = 'b'; level <= 'j'; ++level)
        bomb += QStringLiteral("%1: &%1 [*%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2]\n")
                    .arg(QLatin1Char(level))
                    .arg(QLatin1Char(level - 1));
    QTest::newRow("alias bomb") << bomb << QString();
    // Few nodes, but each alias of a large text writes it out again.
    QString wide = QStringLiteral("a: &a \"%1\"\nb: &b [").arg(QString(1 << 20, QLatin1Char('x')));
    // The loop and the closing piece give b 201 aliases of a, and c 201 of b. For c alone that is
    // 201 * 201 = 40401 copies of a text of 1 MiB, about 39 GiB, from little more than 1 MiB of
    // input. The number of nodes stays small, so the size of the output has to be limited as well.
    for (int i = 0; i < 200; ++i)
        wide += QStringLiteral("*a, ");
    wide += QStringLiteral("*a]\nc: [");
    for (int i = 0; i < 200; ++i)
        wide += QStringLiteral("*b, ");
    wide += QStringLiteral("*b]\n");
    QTest::newRow("a large text written out many times")
        << wide
        << QStringLiteral("the configuration is too large once its aliases are written out");
    // The merge would bring external-controller-unix to the top level, a key that is taken out
    // when it stands there itself. Such a document is refused instead of having its merge
    // resolved.
    QTest::newRow("keys merged into the top")
        << QStringLiteral("base: &base {external-controller-unix: /tmp/c.sock}\n<<: *base\n")
        << QStringLiteral("the configuration merges keys into its top level (<<)");
}

void CoreConfigBuilderTest::refuses()
{
    QFETCH(QString, config);
    QFETCH(QString, error);
    try {
        CoreConfigBuilder::build(config, {QStringLiteral("s"), QStringLiteral("127.0.0.1:1")});
        QFAIL("built");
    } catch (const std::exception& e) {
        // Errors of the YAML parser and of the builder are both caught as std::exception. On a
        // mismatch the test prints the actual message.
        QVERIFY2(QString::fromUtf8(e.what()).startsWith(error), e.what());
    }
}

void CoreConfigBuilderTest::mixedPort()
{
    const auto port = [](const char* config) {
        return CoreConfigBuilder::build(QString::fromUtf8(config),
                                        {QStringLiteral("s"), QStringLiteral("127.0.0.1:1")})
            .mixedPort;
    };
    QCOMPARE(port("mixed-port: 7890\n"), std::optional<quint16>(7890));
    // Quoted digits count as a port, as they do for a node.
    QCOMPARE(port("mixed-port: '7891'\n"), std::optional<quint16>(7891));
    // The key port is not taken as a substitute for mixed-port.
    QCOMPARE(port("port: 7890\n"), std::nullopt);
    // Values outside 1 to 65535 give no port. Without a range check, 70000 cut to 16 bits would
    // come out as 4464.
    QCOMPARE(port("mixed-port: 0\n"), std::nullopt);
    QCOMPARE(port("mixed-port: 70000\n"), std::nullopt);
    QCOMPARE(port("mixed-port: [7890]\n"), std::nullopt);
}

QTEST_GUILESS_MAIN(CoreConfigBuilderTest)
#include "core_config_builder_test.moc"
