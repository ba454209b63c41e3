/*
 * Writes a query as a fixed header, length-prefixed labels and a question, and reads an answer by
 * moving one offset over the questions and then the records. Reader throws when a read passes the
 * end of the message, so the walk relies on it for its bounds. Each step starts where the previous
 * one ended, so the order of the reads matters.
 */
#include "dns_wire.h"

#include <QUrl>

namespace {

constexpr int typeA = 1;
constexpr int classIn = 1;
constexpr qsizetype headerBytes = 12;

// Reads a message from the network: every read is checked against its end.
class Reader {
public:
    explicit Reader(const QByteArray& message)
        : _message(message)
    {}

    int byteAt(qsizetype at) const
    {
        if (at < 0 || at >= _message.size())
            throw DnsWire::Failure("the DNS answer ends early");
        // Where char is signed, a byte such as 0xC0 would come out as -64 and spoil the sums in
        // u16At.
        return static_cast<quint8>(_message[at]);
    }

    // High byte first, as DNS sends numbers: the bytes 1 and 2 give 258.
    int u16At(qsizetype at) const { return byteAt(at) * 256 + byteAt(at + 1); }

    // The offset after the name at `at`: labels up to the root, or up to a
    // compression pointer (two bytes, not followed).
    qsizetype afterName(qsizetype at) const
    {
        while (true) {
            const int length = byteAt(at);
            if (length == 0)
                return at + 1;
            // Both top bits set mark a pointer, which ends the name. Its second byte is read only
            // to be sure that it exists.
            if ((length & 0xC0) == 0xC0) {
                byteAt(at + 1);
                return at + 2;
            }
            if (length > DnsWire::maxLabelBytes)
                throw DnsWire::Failure("a DNS name with an unknown label type");
            // Skips the length byte and the label: for "www" at 12 the offset goes to 16, where
            // the zero byte makes the result 17. The offset grows each round, so the loop ends at
            // the latest when byteAt throws.
            at += length + 1;
        }
    }

private:
    // A reference, so the message must outlive the reader.
    const QByteArray& _message;
};

bool isAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0x7F)
            return false;
    return true;
}

} // namespace

QByteArray DnsWire::query(const QString& host)
{
    QString name = host;
    // Takes off one dot only: "a.." keeps an empty label and is refused below, and "." becomes
    // empty.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const QByteArray ascii = isAscii(name) ? name.toLatin1() : QUrl::toAce(name);
    if (ascii.isEmpty())
        throw Failure("not a host name DNS can carry");
    // 253 written bytes make 255 in the message: each dot turns into a length byte, and the first
    // length byte and the root are added.
    if (ascii.size() > maxNameBytes)
        throw Failure("a host name over 253 bytes");

    QByteArray query = QByteArray::fromHex("0000"   // ID
                                           "0100"   // a standard query, recursion desired
                                           "0001"   // QDCOUNT
                                           "0000"   // ANCOUNT
                                           "0000"   // NSCOUNT
                                           "0000"); // ARCOUNT
    for (const QByteArray& label : ascii.split('.')) {
        if (label.isEmpty() || label.size() > maxLabelBytes)
            throw Failure("a host name label that is empty or over 63 bytes");
        // "a.bc" becomes 1 a 2 b c. At most 63, the length leaves the two top bits clear, so it
        // cannot be taken for a pointer.
        query.append(static_cast<char>(label.size()));
        query.append(label);
    }
    query.append(QByteArray::fromHex("00"      // root
                                     "0001"    // QTYPE A
                                     "0001")); // QCLASS IN
    return query;
}

QStringList DnsWire::addresses(const QByteArray& message)
{
    if (message.size() < headerBytes)
        return {};
    const Reader read(message);
    const int flags = read.u16At(2);
    if ((flags & 0x8000) == 0)
        throw Failure("not a DNS answer");
    if ((flags & 0x000F) != 0) // RCODE: no such name, server failure, ...
        return {};
    const int questions = read.u16At(4);
    const int answers = read.u16At(6);

    qsizetype at = headerBytes;
    // The questions are repeated in the answer and must be stepped over to reach the records.
    for (int i = 0; i < questions; ++i)
        at = read.afterName(at) + 4; // QTYPE, QCLASS
    QStringList found;
    for (int i = 0; i < answers; ++i) {
        at = read.afterName(at);
        const int type = read.u16At(at);
        const int klass = read.u16At(at + 2);
        const int dataLength = read.u16At(at + 8); // after the TTL
        // Type, class, a TTL of four bytes and the length take ten bytes before the data.
        const qsizetype data = at + 10;
        // Checks the last data byte even for records that are then ignored: data at 30 with length
        // 4 needs byte 33, and the next record starts at 34.
        if (dataLength > 0)
            read.byteAt(data + dataLength - 1);
        if (type == typeA && klass == classIn && dataLength == 4)
            found.append(QStringLiteral("%1.%2.%3.%4")
                             .arg(read.byteAt(data))
                             .arg(read.byteAt(data + 1))
                             .arg(read.byteAt(data + 2))
                             .arg(read.byteAt(data + 3)));
        at = data + dataLength;
    }
    return found;
}
