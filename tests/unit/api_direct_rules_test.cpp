/*
 * Checks how a backend URL becomes a rule that routes its host directly, and how that rule is put
 * into the YAML text of a config. Qt Test pairs each test with the function of the same name
 * ending in _data and runs it once per row. The injection rows compare the entire text, so a
 * change anywhere else in the config fails as well.
 */
#include "controllers/api_direct_rules.h"

#include <QTest>

class ApiDirectRulesTest : public QObject {
    Q_OBJECT

private slots:
    void ruleLines_data();
    void ruleLines();
    void injection_data();
    void injection();
};

void ApiDirectRulesTest::ruleLines_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("rules");
    // The port is dropped and the address becomes a /32, which matches that single host.
    QTest::newRow("IPv4 host") << "http://203.0.113.5:8787"
                               << QStringList{"IP-CIDR,203.0.113.5/32,DIRECT,no-resolve"};
    QTest::newRow("host name") << "https://api.example.test"
                               << QStringList{"DOMAIN,api.example.test,DIRECT"};
    // A URL without a host yields an empty list, not an error; the last injection row relies on
    // the same outcome and expects its text back unchanged.
    QTest::newRow("no host") << "not a url" << QStringList{};
    QTest::newRow("empty") << "" << QStringList{};
}

void ApiDirectRulesTest::ruleLines()
{
    QFETCH(QString, url);
    QFETCH(QStringList, rules);
    QCOMPARE(ApiDirectRules::apiDirectRuleLines(url), rules);
}

void ApiDirectRulesTest::injection_data()
{
    QTest::addColumn<QString>("yaml");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    const QString ip = QStringLiteral("http://203.0.113.5:8787");
    // The new rule has to come first: rules are tried from top to bottom, and MATCH takes
    // everything that reaches it.
    QTest::newRow("two blanks, IPv4 backend")
        << "mode: rule\nrules:\n  - MATCH,G\n"
        << ip << "mode: rule\nrules:\n  - IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n  - MATCH,G\n";
    // The new item copies the indentation of the first one. Any other depth would break the list.
    QTest::newRow("unindented list stays one list, host name")
        << "rules:\n- MATCH,G" << QStringLiteral("https://api.example.test")
        << "rules:\n- DOMAIN,api.example.test,DIRECT\n- MATCH,G";
    QTest::newRow("a comment before the first item")
        << "rules:\n# mine\n  - MATCH,G" << ip
        << "rules:\n# mine\n  - IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n  - MATCH,G";
    QTest::newRow("no items yet: four blanks deeper than the key")
        << "rules:\nb: 1" << ip << "rules:\n    - IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\nb: 1";
    // The tag belongs to the list that follows, so the rule goes below it, in front of the empty
    // first item.
    QTest::newRow("a tag line before the first item")
        << "rules:\n!\n-" << ip << "rules:\n!\n- IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n-";
    QTest::newRow("blank lines and a tab before the first item")
        << "rules:\n\n\t- MATCH,G" << ip
        << "rules:\n\n\t- IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n\t- MATCH,G";
    // The top-level mapping may itself be indented. Existing lines keep their CRLF, while the
    // inserted line ends in a bare newline.
    QTest::newRow("indented rules: line, CRLF kept")
        << "  rules:  \r\n    - MATCH,G\r\n"
        << ip << "  rules:  \r\n    - IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n    - MATCH,G\r\n";
    QTest::newRow("a rules: key deeper in is not the top-level one")
        << "a:\n  rules:\nrules:\n- MATCH,G" << ip
        << "a:\n  rules:\nrules:\n- IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n- MATCH,G";
    // Here the indented line is text inside a string, although it looks just like a key.
    QTest::newRow("a rules: line in a block scalar")
        << "s: |\n  rules:\nrules:\n- MATCH,G" << ip
        << "s: |\n  rules:\nrules:\n- IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n- MATCH,G";
    // A list item put beside a scalar value would no longer be valid YAML.
    QTest::newRow("a scalar value is left alone") << "rules:\n G" << ip << "rules:\n G";
    QTest::newRow("a lone carriage return: left alone") << "rules:\n \r" << ip << "rules:\n \r";
    // The input ends without a newline, so one is added before the rule to put it on a line of its
    // own.
    QTest::newRow("no value yet, a tab-only line: the rule after it")
        << "rules:\n\t" << ip << "rules:\n\t\n    - IP-CIDR,203.0.113.5/32,DIRECT,no-resolve";
    // The rule goes directly after the tab-only line; the empty line that followed it now stands
    // between the rule and the next key.
    QTest::newRow("no value yet, before the next key")
        << "rules:\n\t\n\nb: 1\n"
        << ip << "rules:\n\t\n    - IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n\nb: 1\n";
    QTest::newRow("a plain line at the key's indentation: left alone") << "rules:\nim #\n"
                                                                       << ip << "rules:\nim #\n";
    QTest::newRow("the document's tag, indented, is no key")
        << " !\nrules:\n- MATCH,G" << ip
        << " !\nrules:\n- IP-CIDR,203.0.113.5/32,DIRECT,no-resolve\n- MATCH,G";
    QTest::newRow("anchors with no list after them: left alone") << "rules:\n&r\n&s\n"
                                                                 << ip << "rules:\n&r\n&s\n";
    QTest::newRow("no rules line") << "mode: rule\nproxies: []\n"
                                   << ip << "mode: rule\nproxies: []\n";
    QTest::newRow("no usable backend host") << "rules:\n  - MATCH,G\n"
                                            << ""
                                            << "rules:\n  - MATCH,G\n";
}

void ApiDirectRulesTest::injection()
{
    QFETCH(QString, yaml);
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(ApiDirectRules::injectApiDirectRules(yaml, url), expected);
}

QTEST_GUILESS_MAIN(ApiDirectRulesTest)
#include "api_direct_rules_test.moc"
