#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdexcept>

// The two DNS messages of a DNS-over-HTTPS lookup (RFC 1035 wire format,
// RFC 8484 transport): the A query for a host, and the IPv4 addresses of the
// answer. The answer comes from the network: every offset is checked, and
// compressed names are stepped over, never followed, so no message can loop.
class DnsWire {
public:
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static constexpr int maxLabelBytes = 63;
    static constexpr int maxNameBytes = 253; // as written, without a final dot

    // ID 0, recursion desired, one question: `host` IN A. A final dot is
    // allowed; non-ASCII names go in their ASCII (punycode) form. Throws
    // Failure for a name DNS cannot carry: empty, an empty label, a label
    // over 63 bytes or a name over 253.
    static QByteArray query(const QString& host);

    // The addresses of the answer records of TYPE A, CLASS IN with 4 bytes
    // of data, in answer order; other records (a CNAME, say) are stepped
    // over. Empty for a message shorter than a header and for an answer
    // with an error code (no such name). Throws Failure for a message that
    // is not an answer or ends before its records do.
    static QStringList addresses(const QByteArray& message);
};
