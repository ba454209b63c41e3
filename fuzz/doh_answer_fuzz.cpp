// Feeds arbitrary bytes to the DNS-over-HTTPS answer reader, and as a host
// name to the query builder. Either gives its result or DnsWire::Failure;
// every address is a dotted quad, every query fits one DNS name.

#include "services/dns_wire.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    static const QRegularExpression dottedQuad(QStringLiteral(
        "^(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}$"));
    try {
        for (const QString& address : DnsWire::addresses(bytes))
            if (!dottedQuad.match(address).hasMatch())
                std::abort();
    } catch (const DnsWire::Failure&) {
    }
    try {
        // Header, at most 255 bytes of name, QTYPE and QCLASS.
        if (DnsWire::query(QString::fromUtf8(bytes)).size() > 12 + 255 + 4)
            std::abort();
    } catch (const DnsWire::Failure&) {
    }
    return 0;
}
