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

    QString indent = QStringLiteral("    ");
    for (qsizetype i = at + 1; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (trimmed.isEmpty())
            continue;
        const qsizetype lead = lines[i].indexOf(QRegularExpression(QStringLiteral("[^ \\t]")));
        if (trimmed.startsWith(QLatin1String("- ")) && lead > 0)
            indent = lines[i].left(lead);
        break;
    }
    for (qsizetype i = 0; i < rules.size(); ++i)
        lines.insert(at + 1 + i, indent + QStringLiteral("- ") + rules[i]);
    return lines.join(QLatin1Char('\n'));
}
