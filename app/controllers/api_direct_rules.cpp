#include "api_direct_rules.h"

#include <QRegularExpression>
#include <QUrl>

QStringList ApiDirectRules::apiDirectRuleLines(const QString& backendUrl)
{
    const QUrl url(backendUrl, QUrl::StrictMode);
    const QString host = url.host();
    if (!url.isValid() || host.isEmpty())
        return {};
    static const QRegularExpression ipv4(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    if (ipv4.match(host).hasMatch())
        return {QStringLiteral("IP-CIDR,%1/32,DIRECT,no-resolve").arg(host)};
    return {QStringLiteral("DOMAIN,%1,DIRECT").arg(host)};
}

QString ApiDirectRules::injectApiDirectRules(const QString& yaml, const QString& backendUrl)
{
    const QStringList rules = apiDirectRuleLines(backendUrl);
    if (rules.isEmpty())
        return yaml;
    QStringList lines = yaml.split(QLatin1Char('\n')); // a "\r" stays with its line
    const qsizetype at = lines.indexOf(QRegularExpression(QStringLiteral("^\\s*rules:\\s*$")));
    if (at < 0)
        return yaml;

    // Line up with the list's first item, whatever its indentation (none
    // included), or the lines would not be one list; with no item yet, four
    // blanks deeper than the key. Comments are no items.
    const auto leadOf = [](const QString& line) {
        qsizetype lead = 0;
        while (lead < line.size() &&
               (line[lead] == QLatin1Char(' ') || line[lead] == QLatin1Char('\t')))
            ++lead;
        return lead;
    };
    QString indent = lines[at].left(leadOf(lines[at])) + QStringLiteral("    ");
    for (qsizetype i = at + 1; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        if (trimmed == QLatin1String("-") || trimmed.startsWith(QLatin1String("- ")) ||
            trimmed.startsWith(QLatin1String("-\t")))
            indent = lines[i].left(leadOf(lines[i]));
        break;
    }
    for (qsizetype i = 0; i < rules.size(); ++i)
        lines.insert(at + 1 + i, indent + QStringLiteral("- ") + rules[i]);
    return lines.join(QLatin1Char('\n'));
}
