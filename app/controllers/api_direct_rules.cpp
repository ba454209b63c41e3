#include "api_direct_rules.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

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

namespace {

bool isYamlBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

qsizetype leadOf(const QString& line)
{
    qsizetype lead = 0;
    while (lead < line.size() && isYamlBlank(line[lead]))
        ++lead;
    return lead;
}

// The line without its indentation and trailing blanks. Only YAML's own
// white space counts: a no-break space is text to YAML.
QString contentOf(const QString& line)
{
    qsizetype end = line.size();
    while (end > 0 && (isYamlBlank(line[end - 1]) || line[end - 1] == QLatin1Char('\r')))
        --end;
    const qsizetype lead = std::min(leadOf(line), end);
    return line.mid(lead, end - lead);
}

bool isDocumentMarker(const QString& line, QLatin1String marker)
{
    return line.startsWith(marker) &&
           (line.size() == marker.size() || isYamlBlank(line[marker.size()]) ||
            line[marker.size()] == QLatin1Char('\r'));
}

// A tag or an anchor alone on its line ("!!seq", "&r"), maybe with a comment.
bool isNodeProperties(const QString& content)
{
    static const QRegularExpression properties(
        QStringLiteral("^[!&][^ \\t]*([ \\t]+[!&][^ \\t]*)*([ \\t]+#.*)?$"));
    return properties.match(content).hasMatch();
}

// A line that starts the next key ("b: 1", "? b") or ends the document.
bool isKeyOrDocumentEnd(const QString& line, const QString& content)
{
    static const QRegularExpression key(QStringLiteral("^(\\?|[^#]*:)([ \\t]|$)"));
    return key.match(content).hasMatch() || isDocumentMarker(line, QLatin1String("---")) ||
           isDocumentMarker(line, QLatin1String("..."));
}

// The line of the first document's top-level "rules:" key, or -1. Top-level
// lines are those at the indentation of the document's first key.
qsizetype topLevelRulesLine(const QStringList& lines)
{
    qsizetype rootLead = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString content = contentOf(lines[i]);
        if (content.isEmpty() || content.startsWith(QLatin1Char('#')))
            continue;
        if (rootLead < 0) {
            // Directives, the document's start and its tag or anchor are
            // not the mapping's keys.
            if (lines[i].startsWith(QLatin1Char('%')) ||
                isDocumentMarker(lines[i], QLatin1String("---")) || isNodeProperties(content))
                continue;
            rootLead = leadOf(lines[i]);
        } else if (isDocumentMarker(lines[i], QLatin1String("---")) ||
                   isDocumentMarker(lines[i], QLatin1String("..."))) {
            return -1;
        }
        if (leadOf(lines[i]) == rootLead && content == QLatin1String("rules:"))
            return i;
    }
    return -1;
}

} // namespace

QString ApiDirectRules::injectApiDirectRules(const QString& yaml, const QString& backendUrl)
{
    const QStringList rules = apiDirectRuleLines(backendUrl);
    if (rules.isEmpty())
        return yaml;
    // YAML also ends a line at a lone "\r"; such a text is not split the
    // way its parser sees it, so it is left as it is.
    for (qsizetype i = 0; i < yaml.size(); ++i)
        if (yaml[i] == QLatin1Char('\r') &&
            (i + 1 == yaml.size() || yaml[i + 1] != QLatin1Char('\n')))
            return yaml;
    const bool bom = yaml.startsWith(QChar(0xFEFF));
    QStringList lines = (bom ? yaml.mid(1) : yaml).split(QLatin1Char('\n')); // "\r" stays

    // Only the top-level key counts: a "rules:" line deeper in, or in a
    // block scalar (always deeper than its key), is someone else's.
    const qsizetype at = topLevelRulesLine(lines);
    if (at < 0)
        return yaml;

    // The rules go right before the list's first item, in its indentation
    // (none included), so that whatever precedes the item (blank lines, a
    // tag) still does. With no value yet they go right before the next key,
    // four blanks deeper than theirs. Any other value (a flow list, a
    // scalar) is left alone.
    const qsizetype keyLead = leadOf(lines[at]);
    QString indent = lines[at].left(keyLead) + QStringLiteral("    ");
    qsizetype insertAt = lines.size();
    bool item = false;
    bool properties = false;
    for (qsizetype i = at + 1; i < lines.size(); ++i) {
        const QString content = contentOf(lines[i]);
        if (content.isEmpty() || content.startsWith(QLatin1Char('#')))
            continue;
        if (isNodeProperties(content)) {
            properties = true;
            continue;
        }
        item = content == QLatin1String("-") || content.startsWith(QLatin1String("- ")) ||
               content.startsWith(QLatin1String("-\t"));
        if (!item && (leadOf(lines[i]) > keyLead || !isKeyOrDocumentEnd(lines[i], content)))
            return yaml;
        if (item)
            indent = lines[i].left(leadOf(lines[i]));
        insertAt = i;
        break;
    }
    if (!item && properties)
        return yaml; // a tag or anchor with no list: maybe the next key's
    if (!item)       // after the key's own lines, not its trailing empty ones
        while (insertAt - 1 > at && lines[insertAt - 1].isEmpty())
            --insertAt;
    for (qsizetype i = 0; i < rules.size(); ++i)
        lines.insert(insertAt + i, indent + QStringLiteral("- ") + rules[i]);
    return (bom ? QString(QChar(0xFEFF)) : QString()) + lines.join(QLatin1Char('\n'));
}
