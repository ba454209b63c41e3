/*
 * Splits a form body at its boundary and collects the parts as name and text pairs. It walks from
 * delimiter to delimiter and gives up with no result at the first thing that does not fit, so
 * callers never get a partial map.
 */
#include "multipart_form.h"

#include <QRegularExpression>

std::optional<QMap<QString, QString>> MultipartForm::parse(const QByteArray& contentType,
                                                           const QByteArray& body)
{
    // Only the type is compared in lower case; the boundary is case-sensitive and is taken from
    // the original header.
    if (!contentType.toLower().startsWith("multipart/form-data"))
        return std::nullopt;
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0)
        return std::nullopt;
    QByteArray boundary = contentType.mid(at + 9).split(';').first().trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"') && boundary.size() >= 2)
        boundary = boundary.mid(1, boundary.size() - 2);
    if (boundary.isEmpty())
        return std::nullopt;

    const QByteArray delimiter = "--" + boundary;
    if (!body.startsWith(delimiter))
        return std::nullopt;
    static const QRegularExpression namePattern(QStringLiteral("name=\"([^\"]*)\""));
    QMap<QString, QString> fields;
    qsizetype pos = delimiter.size();
    while (true) {
        if (body.mid(pos, 2) == "--")
            return fields; // closing delimiter
        if (body.mid(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", pos);
        const qsizetype next = body.indexOf("\r\n" + delimiter, pos);
        // A header end beyond the next delimiter would belong to a later part.
        if (headersEnd < 0 || next < 0 || headersEnd > next)
            return std::nullopt;
        const QString headers = QString::fromUtf8(body.mid(pos, headersEnd - pos));
        const auto match = namePattern.match(headers);
        if (!match.hasMatch())
            return std::nullopt;
        // A repeated name replaces the earlier value.
        fields.insert(match.captured(1),
                      QString::fromUtf8(body.mid(headersEnd + 4, next - headersEnd - 4)));
        // Moves past the line break and the delimiter, to where either "--" or a line break must
        // follow.
        pos = next + 2 + delimiter.size();
    }
}
