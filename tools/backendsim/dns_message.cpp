/*
 * Reads the first question out of a DNS query and builds the reply to it, byte by byte in network
 * order. parseQuery keeps the id and the raw question bytes, and answer sends both back so that
 * the client can match the reply to its query. The style argument varies how the records are laid
 * out without changing the address they lead to.
 */
#include "dns_message.h"

#include <QtEndian>

namespace {

void appendU16(QByteArray& out, quint16 v)
{
    out.append(static_cast<char>(v >> 8));
    out.append(static_cast<char>(v & 0xFF));
}

void appendU32(QByteArray& out, quint32 v)
{
    appendU16(out, static_cast<quint16>(v >> 16));
    appendU16(out, static_cast<quint16>(v & 0xFFFF));
}

// Writes each label after its length and ends with a zero byte: "a.bc" becomes 1 a 2 b c 0, six
// bytes. Labels are cut at 63 bytes because larger length values have another meaning in DNS.
QByteArray encodeName(const QString& name)
{
    QByteArray out;
    for (const QString& label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const QByteArray bytes = label.toUtf8().left(63);
        out.append(static_cast<char>(bytes.size()));
        out.append(bytes);
    }
    out.append('\0');
    return out;
}

} // namespace

std::optional<DnsMessage::Question> DnsMessage::parseQuery(const QByteArray& message)
{
    // The fixed header takes 12 bytes, with the id at offset 0 and the question count at offset 4.
    if (message.size() < 12)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const uchar*>(message.constData());
    Question q;
    q.id = qFromBigEndian<quint16>(bytes);
    if (qFromBigEndian<quint16>(bytes + 4) < 1)
        return std::nullopt;
    qsizetype pos = 12;
    QStringList labels;
    while (true) {
        if (pos >= message.size())
            return std::nullopt;
        const int length = bytes[pos];
        if (length == 0)
            break;
        // Lengths above 63 include compression pointers, which are refused here. The second test
        // keeps the label inside the message before it is read.
        if (length > 63 || pos + 1 + length > message.size())
            return std::nullopt;
        labels.append(QString::fromUtf8(message.mid(pos + 1, length)));
        pos += 1 + length;
    }
    // Five bytes must remain from pos: the closing zero, two for the type and two for the class.
    if (pos + 5 > message.size())
        return std::nullopt;
    q.type = qFromBigEndian<quint16>(bytes + pos + 1);
    q.name = labels.join(QLatin1Char('.')).toLower();
    q.questionSection = message.mid(12, pos + 5 - 12);
    return q;
}

QByteArray DnsMessage::answer(const Question& question, const std::optional<QHostAddress>& address,
                              AnswerStyle style)
{
    // No address or an IPv6 one gives a successful reply with zero answers. The type in the
    // question is not consulted.
    const bool hasA = address && address->protocol() == QAbstractSocket::IPv4Protocol;
    const quint16 answers = hasA ? (style.cnameFirst ? 2 : 1) : 0;
    QByteArray out;
    appendU16(out, question.id);
    appendU16(out, 0x8180); // response, recursion desired and available
    appendU16(out, 1);
    // This count must equal the number of records appended below.
    appendU16(out, answers);
    appendU16(out, 0);
    appendU16(out, 0);
    out.append(question.questionSection);
    if (!hasA)
        return out;

    const QByteArray questionName = encodeName(question.name);
    // The two top bits mark a pointer and the rest is the offset 12, where the question's name
    // starts.
    const QByteArray pointer("\xC0\x0C", 2); // the name in the question section
    QByteArray owner = style.compressedOwner ? pointer : questionName;
    if (style.cnameFirst) {
        const QByteArray target = encodeName(QStringLiteral("edge.") + question.name);
        out.append(owner);
        appendU16(out, 5); // CNAME
        appendU16(out, 1);
        appendU32(out, 60);
        appendU16(out, static_cast<quint16>(target.size()));
        out.append(target);
        // The A record must belong to the name the CNAME points to, or the chain would not lead to
        // the address.
        owner = target;
    }
    out.append(owner);
    appendU16(out, 1); // A
    appendU16(out, 1); // IN
    appendU32(out, 60);
    appendU16(out, 4);
    appendU32(out, address->toIPv4Address());
    return out;
}
