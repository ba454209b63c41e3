/*
 * Checks how Clash YAML is read into nodes and a configuration, and how a node is written out
 * again as a vless URL and as a Vpn record. Most tests are tables: a slot ending in _data fills
 * the rows, and QTest then runs the slot of the same name once per row, which fetches its columns
 * by name. Rows about one node go through node(), which skips the configuration, while rows about
 * sections, groups and limits go through ClashConfig. Wrong input has two outcomes here: inside a
 * node or a group list it falls back to defaults or is passed over, while a section of the wrong
 * kind or a document past a limit throws.
 */
#include "models/clash_config.h"

#include <QTest>

namespace {

// Goes straight to the node reader, so a row can hand it something that is not a map, such as a
// list. The text must end in a null byte, which QByteArray::constData() provides.
ClashProxy node(const char* yaml)
{
    return ClashProxy::fromYaml(YAML::Load(yaml));
}

} // namespace

class ClashConfigTest : public QObject {
    Q_OBJECT

private slots:
    void nodeFields_data();
    void nodeFields();
    void region_data();
    void region();
    void documentShape_data();
    void documentShape();
    void selectGroup_data();
    void selectGroup();
    void validNodesSkipPlaceholders();
    void vlessUrl_data();
    void vlessUrl();
    void nodeToVpn();
    void plainValues();
    void scalarTyping_data();
    void scalarTyping();
    void bytesThatAreNotUtf8();
    void aliasesExpandInPlace();
    void hostileDocuments_data();
    void hostileDocuments();
};

void ClashConfigTest::nodeFields_data()
{
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<int>("port");
    // The text is empty for a node that gives neither uuid nor password.
    QTest::addColumn<QString>("credential");
    QTest::addColumn<QString>("serverName"); // "-": none
    QTest::addColumn<QString>("publicKey");  // "-": none

    QTest::newRow("port as number") << QByteArray("{port: 8443}") << 8443 << ""
                                    << "-"
                                    << "-";
    QTest::newRow("port as quoted digits") << QByteArray("{port: '8443'}") << 8443 << ""
                                           << "-"
                                           << "-";
    // A port that is not a whole number is not cut to 84 but replaced by 443, the same value as
    // for a missing one.
    QTest::newRow("port not whole") << QByteArray("{port: 84.5}") << 443 << ""
                                    << "-"
                                    << "-";
    QTest::newRow("port text") << QByteArray("{port: abc}") << 443 << ""
                               << "-"
                               << "-";
    QTest::newRow("port absent") << QByteArray("{}") << 443 << ""
                                 << "-"
                                 << "-";
    QTest::newRow("uuid wins over password")
        << QByteArray("{uuid: u-1, password: p}") << 443 << "u-1"
        << "-"
        << "-";
    QTest::newRow("password alone") << QByteArray("{password: p}") << 443 << "p"
                                    << "-"
                                    << "-";
    QTest::newRow("sni alone") << QByteArray("{sni: s.example}") << 443 << ""
                               << "s.example"
                               << "-";
    // The type is the only difference from "sni alone": without it the sni becomes the server
    // name, with vless it is left out and the name stays unset.
    QTest::newRow("a vless node's sni is not its server name")
        << QByteArray("{type: vless, sni: s.example}") << 443 << ""
        << "-"
        << "-";
    QTest::newRow("servername wins")
        << QByteArray("{sni: s.example, servername: n.example}") << 443 << ""
        << "n.example"
        << "-";
    // The short-id is not compared here; it shows up as sid in the vless URL rows.
    QTest::newRow("reality map") << QByteArray("{reality-opts: {public-key: PK, short-id: 0a}}")
                                 << 443 << ""
                                 << "-"
                                 << "PK";
    // A reality-opts that is a list or a text counts as absent. It does not throw, and a list that
    // happens to hold public-key and PK is not read as a pair.
    QTest::newRow("reality list") << QByteArray("{reality-opts: [public-key, PK]}") << 443 << ""
                                  << "-"
                                  << "-";
    QTest::newRow("reality text") << QByteArray("{reality-opts: PK}") << 443 << ""
                                  << "-"
                                  << "-";
    // A scalar is taken in its text form whatever type YAML would give it, so 12345 becomes the
    // credential "12345" and true the server name "true".
    QTest::newRow("numbers as text")
        << QByteArray("{uuid: 12345, servername: true}") << 443 << "12345"
        << "true"
        << "-";
    // A list in place of a node gives the same result as the empty map: port 443, no credential
    // and no names, without an exception.
    QTest::newRow("not a map") << QByteArray("[a, b]") << 443 << ""
                               << "-"
                               << "-";
}

void ClashConfigTest::nodeFields()
{
    QFETCH(QByteArray, yaml);
    QFETCH(int, port);
    QFETCH(QString, credential);
    QFETCH(QString, serverName);
    QFETCH(QString, publicKey);
    const ClashProxy n = node(yaml.constData());
    QCOMPARE(n.port, port);
    QCOMPARE(n.credential, credential);
    // An unset optional is turned into the table's "-". One that holds an empty text would not
    // equal "-", so the two cases stay apart.
    QCOMPARE(n.serverName.value_or(QStringLiteral("-")), serverName);
    QCOMPARE(n.publicKey.value_or(QStringLiteral("-")), publicKey);
    // Reading a node measures and resolves nothing: the latency starts at -1 and the address
    // unset, whatever the row holds. Other tests set both by hand.
    QCOMPARE(n.latency, -1);
    QVERIFY(!n.resolvedIp);
}

void ClashConfigTest::region_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("region"); // empty: none
    // The flag and the blank after it are no letters and are skipped; the region then ends before
    // the blank in front of the number, which leaves Tokyo.
    QTest::newRow("flag, place, number")
        << QStringLiteral("🇯🇵 Tokyo 01") << QStringLiteral("Tokyo");
    QTest::newRow("flag, Chinese place")
        << QStringLiteral("🇸🇬 新加坡 02") << QStringLiteral("新加坡");
    QTest::newRow("digits first") << QStringLiteral("01 Tokyo") << QStringLiteral("Tokyo");
    // Nothing can be skipped in front of a letter, so there is no region even though the word is a
    // place.
    QTest::newRow("letter first") << QStringLiteral("Tokyo 01") << QString();
    // One leading non-letter is too few. "01 Tokyo" has three of them, the blank included, and
    // does give a region.
    QTest::newRow("one non-letter") << QStringLiteral("#Tokyo") << QString();
    // The greedy run of non-letters leaves one character for the region.
    QTest::newRow("only non-letters") << QStringLiteral("-- 01") << QStringLiteral("1");
    QTest::newRow("empty") << QString() << QString();
}

void ClashConfigTest::region()
{
    QFETCH(QString, name);
    QFETCH(QString, region);
    // An unset region and an empty one compare equal here, since both end up as an empty QString.
    QCOMPARE(ClashProxy::_extractRegion(name).value_or(QString()), region);
}

void ClashConfigTest::documentShape_data()
{
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty map") << QByteArray("{}") << true;
    // Inside the brackets a comma separates entries, so rules is a list of two texts, MATCH and x.
    QTest::newRow("all sections")
        << QByteArray("proxies: []\ndns: {enable: true}\nrules: [MATCH,x]\nproxy-groups: []")
        << true;
    // A key with nothing after it holds a YAML null, which is accepted like a missing section.
    QTest::newRow("null sections") << QByteArray("proxies:\ndns:\nrules:\nproxy-groups:") << true;
    QTest::newRow("root is a list") << QByteArray("[1, 2]") << false;
    QTest::newRow("root is text") << QByteArray("hello") << false;
    // The four known sections are checked for their kind: proxies, rules and proxy-groups must be
    // lists and dns a map, and anything else but null throws TypeError.
    QTest::newRow("proxies is a map") << QByteArray("proxies: {a: 1}") << false;
    QTest::newRow("dns is a list") << QByteArray("dns: [1]") << false;
    QTest::newRow("rules is text") << QByteArray("rules: MATCH") << false;
    QTest::newRow("proxy-groups is a map") << QByteArray("proxy-groups: {a: 1}") << false;
}

void ClashConfigTest::documentShape()
{
    QFETCH(QByteArray, yaml);
    QFETCH(bool, valid);
    // A valid row has nothing to compare; an exception that leaves fromYaml is what fails it.
    if (valid)
        ClashConfig::fromYaml(YAML::Load(yaml.toStdString()));
    else
        QVERIFY_THROWS_EXCEPTION(ClashConfig::TypeError,
                                 ClashConfig::fromYaml(YAML::Load(yaml.toStdString())));
}

void ClashConfigTest::selectGroup_data()
{
    QTest::addColumn<QByteArray>("groups");
    QTest::addColumn<QString>("name");
    // KORVA is the name used when no select group supplies one.
    QTest::newRow("none") << QByteArray("[]") << QStringLiteral("KORVA");
    QTest::newRow("first select wins")
        << QByteArray(
               "[{name: A, type: url-test}, {name: B, type: select}, {name: C, type: select}]")
        << QStringLiteral("B");
    // The search stops at the first select group even if it has no name. The result is the
    // fallback, not the C of the next group.
    QTest::newRow("select without name")
        << QByteArray("[{type: select}, {name: C, type: select}]") << QStringLiteral("KORVA");
    // The text and the number are passed over without an error, unlike a proxy-groups section that
    // is itself no list.
    QTest::newRow("entries that are not maps")
        << QByteArray("[x, 1, {name: D, type: select}]") << QStringLiteral("D");
    QTest::newRow("numeric name") << QByteArray("[{name: 42, type: select}]")
                                  << QStringLiteral("42");
}

void ClashConfigTest::selectGroup()
{
    QFETCH(QByteArray, groups);
    QFETCH(QString, name);
    const ClashConfig config =
        ClashConfig::fromYaml(YAML::Load(("proxy-groups: " + groups).toStdString()));
    QCOMPARE(config.selectGroup, name);
}

void ClashConfigTest::validNodesSkipPlaceholders()
{
    const ClashConfig config = ClashConfig::fromYamlText(
        QStringLiteral("proxies:\n  - {name: a, server: 8.8.8.8}\n  - {name: b, server: "
                       "b.example}\n  - {name: c, server: 8.8.8.8}\n"));
    const auto valid = config.validNodes();
    QCOMPARE(valid.size(), size_t(1));
    QCOMPARE(valid[0]->name, QStringLiteral("b"));
    valid[0]->latency = 12; // shared with the configuration
    QCOMPARE(config.proxies[1]->latency, 12);

    // When every node is a placeholder the result is empty; it does not fall back to the full
    // list.
    const ClashConfig placeholders = ClashConfig::fromYamlText(
        QStringLiteral("proxies:\n  - {server: 8.8.8.8}\n  - {server: 8.8.8.8}\n"));
    QVERIFY(placeholders.validNodes().empty());
}

void ClashConfigTest::vlessUrl_data()
{
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<QString>("resolved"); // empty: none
    QTest::addColumn<QString>("url");
    // Parameters without a value are left out altogether: no empty flow, fp, sni, pbk or sid
    // appears, while security, encryption and type are written even for a bare node.
    QTest::newRow("bare")
        << QByteArray("{name: n, server: s.example, port: 443, uuid: u}") << QString()
        << QStringLiteral("vless://u@s.example:443?security=reality&encryption=none&type=tcp#n");
    // The resolved address takes the place of the host, while sni keeps the configured name. The
    // node's name becomes the fragment as percent-encoded UTF-8: the flag is eight bytes, from
    // %F0%9F%87%AF to %F0%9F%87%B5, and each blank is %20.
    QTest::newRow("every parameter, resolved host")
        << QByteArray("{name: \"🇯🇵 东京 01\", server: s.example, port: 8443, uuid: u, flow: "
                      "xtls-rprx-vision, "
                      "client-fingerprint: chrome, servername: www.example.com, reality-opts: "
                      "{public-key: PK, short-id: 0a}}")
        << QStringLiteral("203.0.113.7")
        << QStringLiteral(
               "vless://"
               "u@203.0.113.7:8443?security=reality&encryption=none&flow=xtls-rprx-vision&fp=chrome"
               "&type=tcp&sni=www.example.com&pbk=PK&sid=0a#%F0%9F%87%AF%F0%9F%87%B5%20%E4%B8%9C%"
               "E4%BA%AC%2001");
    // Letters, digits and - _ . ! ~ * ' ( ) stay as they are, the set that JavaScript's
    // encodeURIComponent leaves alone. Blank, slash, question mark, # and & are escaped, so a # in
    // a name cannot be taken for the start of the fragment. The port is missing, hence the 443.
    QTest::newRow("URI component rules")
        << QByteArray("{name: \"a-b_c.d!e~f*g'h(i)j k/l?m#n&o\", server: s, uuid: u}") << QString()
        << QStringLiteral("vless://u@s:443?security=reality&encryption=none&type=tcp"
                          "#a-b_c.d!e~f*g'h(i)j%20k%2Fl%3Fm%23n%26o");
}

void ClashConfigTest::vlessUrl()
{
    QFETCH(QByteArray, yaml);
    QFETCH(QString, resolved);
    QFETCH(QString, url);
    ClashProxy n = node(yaml.constData());
    // An empty column leaves the address unset, as parsing does, so the URL uses the configured
    // server.
    if (!resolved.isEmpty())
        n.resolvedIp = resolved;
    QCOMPARE(n.toVlessUrl(), url);
}

void ClashConfigTest::nodeToVpn()
{
    ClashProxy n = node("{name: \"🇯🇵 Tokyo 01\", server: jp.example, port: 8443, uuid: u}");
    n.latency = 87;
    Vpn vpn = n.toVpn();
    // The id joins the configured server and the port, here jp.example and 8443.
    QCOMPARE(vpn.id, QStringLiteral("clash_jp.example_8443"));
    QCOMPARE(vpn.serverIp, QStringLiteral("jp.example"));
    QCOMPARE(vpn.serverType, QStringLiteral("Vless"));
    // The country fields carry node data: the full name goes to countryNames and the region to
    // countryCode. The latency of 87 is written twice, as the text "87ms" in city and as the
    // number in ping.
    QCOMPARE(vpn.countryNames, QStringLiteral("🇯🇵 Tokyo 01"));
    QCOMPARE(vpn.countryCode, QStringLiteral("Tokyo"));
    QCOMPARE(vpn.city, QStringLiteral("87ms"));
    QCOMPARE(vpn.ping, qint64(87));
    QVERIFY(vpn.status && vpn.provideTo);
    QCOMPARE(vpn.serverAddress, n.toVlessUrl());

    n.resolvedIp = QStringLiteral("198.51.100.2");
    n.region.reset();
    // The record made earlier does not follow the node, so it is built again after the two
    // changes.
    vpn = n.toVpn();
    QCOMPARE(vpn.serverIp, QStringLiteral("198.51.100.2"));
    QCOMPARE(vpn.countryCode, QStringLiteral("??"));
    // Stored and read back, the two flags come back false.
    const Vpn stored = Vpn::fromJson(vpn.toJson());
    QVERIFY(!stored.status && !stored.provideTo);
    QCOMPARE(stored.serverAddress, vpn.serverAddress);
}

void ClashConfigTest::plainValues()
{
    // One value of each kind in a single map. The key 3 is an integer to YAML and tests that keys
    // become text.
    const auto plain = ClashConfig::_toPlainMap(YAML::Load(
        "{i: 7, h: 0x1F, f: 1.5, b: true, n: ~, q: '7', l: [1, x], 3: three, m: {k: v}}"));
    QVERIFY(plain["i"].is_number_integer() && plain["i"] == 7);
    // Hexadecimal is read as a number: 0x1F is 16 + 15 = 31.
    QVERIFY(plain["h"] == 31);
    QVERIFY(plain["f"].is_number_float());
    QVERIFY(plain["b"] == true);
    QVERIFY(plain["n"].is_null());
    // The quotes keep this 7 a text, whereas the bare 7 under i is an integer.
    QVERIFY(plain["q"] == "7");
    QVERIFY(plain["l"].is_array() && plain["l"][1] == "x");
    QVERIFY(plain["3"] == "three"); // keys in their text form
    QVERIFY(plain["m"]["k"] == "v");
    // The dns section goes through the same typing, so the 1 next to a text stays a number. The
    // colon in the address has no blank after it, so YAML does not take it for a key.
    const ClashConfig dns =
        ClashConfig::fromYamlText(QStringLiteral("dns: {nameserver: [https://a/dns-query, 1]}"));
    QVERIFY(dns.dns["nameserver"][1] == 1);
}

void ClashConfigTest::scalarTyping_data()
{
    QTest::addColumn<QByteArray>("scalar");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("asText"); // the node field's text form
    // The scalar doubles as the name of its row, so a failure shows the value that caused it. Each
    // scalar must therefore appear once to keep the names distinct.
    const auto row = [](const char* scalar, const char* kind, const char* text) {
        QTest::newRow(scalar) << QByteArray(scalar) << QString::fromLatin1(kind)
                              << QString::fromLatin1(text);
    };
    row("443", "integer", "443");
    row("-7", "integer", "-7");
    // The text form is written from the number, not copied from the source: +7 loses its sign,
    // 0x1F becomes 31 and 0o17 becomes 8 + 7 = 15.
    row("+7", "integer", "7");
    row("0x1F", "integer", "31");
    row("0o17", "integer", "15");
    row("1.5", "float", "1.5");
    // A float keeps a fraction in its text form, so 443.0 does not turn into the integer's "443",
    // and 1e3 becomes "1000.0".
    row("443.0", "float", "443.0");
    row(".5", "float", "0.5");
    row("1e3", "float", "1000.0");
    // Beginnings of a number that do not make a whole one stay texts and are kept unchanged: an
    // exponent without digits, a lone sign, a prefix without hexadecimal digits.
    row("1e", "text", "1e");
    row("+", "text", "+");
    row("0xZZ", "text", "0xZZ");
    row("12abc", "text", "12abc");
    // A plain text here, although YAML 1.1 reads yes as a boolean.
    row("yes", "text", "yes");
    // Other spellings of case are recognised for booleans and null. The text form of a boolean is
    // lower case, that of a null is empty.
    row("True", "boolean", "true");
    row("NULL", "null", "");
}

void ClashConfigTest::scalarTyping()
{
    QFETCH(QByteArray, scalar);
    QFETCH(QString, kind);
    QFETCH(QString, asText);
    // The scalar is read in two ways: here as a typed value under a key, and below as a node
    // field, which is a text. Both must agree on what the scalar is.
    const auto plain = ClashConfig::_toPlainMap(YAML::Load(("v: " + scalar).toStdString()))["v"];
    const QString actual = plain.is_null()             ? QStringLiteral("null")
                           : plain.is_boolean()        ? QStringLiteral("boolean")
                           : plain.is_number_integer() ? QStringLiteral("integer")
                           : plain.is_number_float()   ? QStringLiteral("float")
                                                       : QStringLiteral("text");
    QCOMPARE(actual, kind);
    QCOMPARE(node(("{server: " + scalar + "}").constData()).server, asText);
}

void ClashConfigTest::bytesThatAreNotUtf8()
{
    // A document the fuzzer found: yaml-cpp hands back bytes that are not
    // UTF-8, which the model must read with replacement characters instead
    // of failing on them.
    const QByteArray found = QByteArray::fromHex(
        "2e3a04084e0a3f0a3a044c4c4c4c4c4c4c4c4c4c4c4c4cefbfbd2f4c3333333333333333333333333333333333"
        "3333333301004e3459414d4c39457863657074696f6e454c4c4c4c4c4c0a3f0a3f0a0a3b800a3f0a0a0a");
    // Three outcomes pass: a configuration whose nodes all give a URL, a TypeError, or an error of
    // the YAML parser. An exception of an unrelated type leaves the test and fails it.
    try {
        const ClashConfig config = ClashConfig::fromYamlText(QString::fromUtf8(found));
        for (const auto& node : config.validNodes())
            QVERIFY(!node->toVlessUrl().isEmpty());
    } catch (const ClashConfig::TypeError&) {
    } catch (const YAML::Exception&) {
    }
}

void ClashConfigTest::aliasesExpandInPlace()
{
    // Three places an alias can point to: *d takes a whole node from a section outside proxies, *x
    // repeats a list within dns, and *n reuses the name of its own node as the server.
    const ClashConfig config =
        ClashConfig::fromYamlText(QStringLiteral("defaults: &d {port: 8443, uuid: u}\n"
                                                 "dns: {a: &x [1, 2], b: *x}\n"
                                                 "proxies: [*d, {name: &n jp, server: *n}]\n"));
    QVERIFY(config.dns["b"] == config.dns["a"]);
    QCOMPARE(config.proxies[0]->port, 8443);
    QCOMPARE(config.proxies[1]->server, QStringLiteral("jp"));
}

void ClashConfigTest::hostileDocuments_data()
{
    QTest::addColumn<QByteArray>("yaml");
    // Otherwise a piece of the LimitError's message, which tells the limits apart: a cycle, the
    // depth, the number of nodes or the size of the text.
    QTest::addColumn<QString>("reason"); // empty: accepted

    const auto nested = [](int lists) {
        return "dns: {k: " + QByteArray(lists, '[') + QByteArray(lists, ']') + "}";
    };
    // Nine levels of nine aliases each: 9^9 nodes once expanded.
    QByteArray laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
    // Each row lists the one before it nine times, as in "l1: &l1 [*l0, *l0, ...]". One more line
    // of text thus makes the expansion nine times larger.
    for (int level = 1; level <= 9; ++level) {
        QByteArray row = QStringLiteral("l%1: &l%1 [").arg(level).toLatin1();
        for (int i = 0; i < 9; ++i)
            row += QStringLiteral("%1*l%2").arg(i ? ", " : "").arg(level - 1).toLatin1();
        laughs += row + "]\n";
    }

    QTest::newRow("list holding itself") << QByteArray("a: &a [*a]") << "itself";
    QTest::newRow("map holding itself") << QByteArray("a: &a {b: *a}") << "itself";
    // The blank before the colon matters: YAML allows a colon in an alias name, so without it the
    // colon could be read as part of the name.
    QTest::newRow("map keyed by itself") << QByteArray("a: &a {*a : 1}") << "itself";
    QTest::newRow("root holding itself") << QByteArray("&r {dns: *r}") << "itself";
    QTest::newRow("proxies holding themselves")
        << QByteArray("proxies: &p [{name: n}, *p]") << "itself";
    QTest::newRow("node field holding itself")
        << QByteArray("proxies: [{name: &n [*n]}]") << "itself";
    // The root map and the dns map take two levels, so maxDepth - 2 lists reach the limit exactly
    // and are accepted. One list more goes past it.
    QTest::newRow("64 levels") << nested(ClashConfig::maxDepth - 2) << "";
    QTest::newRow("65 levels") << nested(ClashConfig::maxDepth - 1) << "deeper";
    QTest::newRow("400 levels") << nested(400) << "deeper";
    // The limit holds for the whole document, so it is refused although none of the known sections
    // uses these lists.
    QTest::newRow("alias bomb, unread section") << laughs << "expands";
    // Two blanks after each line break move all the rows below dns. The replacement works on a
    // copy because it changes the array in place.
    QTest::newRow("alias bomb under dns")
        << "dns:\n  " + QByteArray(laughs).replace("\n", "\n  ") << "expands";
    // One byte past the limit. A text of # alone is a YAML comment, so nothing but its size can
    // get it refused.
    QTest::newRow("text too large") << QByteArray(ClashConfig::maxTextBytes + 1, '#') << "larger";
}

void ClashConfigTest::hostileDocuments()
{
    QFETCH(QByteArray, yaml);
    QFETCH(QString, reason);
    // Each walk stops at the depth or node limit, so none of these can take
    // long or grow large whatever the document expands into.
    try {
        ClashConfig::fromYamlText(QString::fromUtf8(yaml));
        // Getting here means the document was accepted, which is right only for a row without a
        // reason.
        QVERIFY2(reason.isEmpty(), "accepted");
    } catch (const ClashConfig::LimitError& e) {
        QVERIFY2(!reason.isEmpty() && QString::fromUtf8(e.what()).contains(reason), e.what());
    }
}

// Runs the tests without a GUI. The moc file is included below because a class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ClashConfigTest)
#include "clash_config_test.moc"
