/*
 * Cuts one HTTP/1.x request off the front of a byte buffer. While the answer is Incomplete, a
 * caller can append more bytes and parse again from the start; after Complete it drops `consumed`
 * bytes. `request` is written only on Complete, so other results leave it as it was.
 */
#include "http_request.h"

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

HttpRequest::Parse HttpRequest::parse(const QByteArray& buffer, HttpRequest& request, bool withBody)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    // Until the blank line arrives the whole buffer counts as headers, so a peer that never ends
    // them is refused once it passes 16384 bytes.
    if (headerEnd < 0)
        return buffer.size() > maxHeaderBytes ? Parse::TooLarge : Parse::Incomplete;
    if (headerEnd > maxHeaderBytes)
        return Parse::TooLarge;

    const QList<QByteArray> lines = buffer.first(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0].isEmpty() || requestLine[1].isEmpty() ||
        !requestLine[2].startsWith("HTTP/1."))
        return Parse::Malformed;

    HttpRequest parsed;
    parsed.method = requestLine[0];
    parsed.target = requestLine[1];
    parsed.version = requestLine[2];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Refuses both a line without a colon (-1) and one with an empty name (0).
        if (colon <= 0)
            return Parse::Malformed;
        parsed.headers.append({line.first(colon).trimmed(), line.sliced(colon + 1).trimmed()});
    }

    qsizetype end = headerEnd + 4;
    if (withBody) {
        if (!parsed.header("Transfer-Encoding").isEmpty())
            return Parse::Malformed; // chunked uploads are not spoken here
        qsizetype length = 0;
        if (const QByteArray text = parsed.header("Content-Length"); !text.isEmpty()) {
            bool ok = false;
            length = text.toLongLong(&ok);
            if (!ok || length < 0)
                return Parse::Malformed;
        }
        if (length > maxBodyBytes)
            return Parse::TooLarge;
        // With the blank line at offset 100 and Content-Length 20, `end` is 104 and 124 bytes must
        // be there.
        if (buffer.size() - end < length)
            return Parse::Incomplete;
        parsed.body = buffer.sliced(end, length);
        end += length;
    }
    parsed.consumed = end;
    request = std::move(parsed);
    return Parse::Complete;
}
