#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

// The small part of the DNS wire format (RFC 1035) the DoH endpoint speaks.
class DnsMessage {
public:
    struct Question {
        quint16 id = 0;
        QString name; // lower case, without the final dot
        quint16 type = 0;
        QByteArray questionSection; // as received, to echo back
    };

    struct AnswerStyle {
        bool cnameFirst = false;      // a CNAME record before the A record
        bool compressedOwner = false; // owner names as pointers to the question
    };

    // The first question of a query; none for anything malformed.
    static std::optional<Question> parseQuery(const QByteArray& message);
    // A response to `question` with one A record per address (none: an
    // empty answer).
    static QByteArray answer(const Question& question, const std::optional<QHostAddress>& address,
                             AnswerStyle style);
};
