#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One HTTP/1.1 request read from a byte stream, with size limits so that a
// hostile or broken peer cannot make the stand-in grow without bound.
struct HttpRequest {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Bytes of the buffer the request took, headers and body.
    qsizetype consumed = 0;

    QByteArray header(const QByteArray& name) const;

    enum class Parse { Incomplete, Complete, Malformed, TooLarge };

    static constexpr qsizetype maxHeaderBytes = 16 * 1024;
    static constexpr qsizetype maxBodyBytes = 1024 * 1024;

    // Parses the request at the start of `buffer`. With `withBody` false the
    // request ends at the blank line (proxy requests carry their body on).
    static Parse parse(const QByteArray& buffer, HttpRequest& request, bool withBody = true);
};
