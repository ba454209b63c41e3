/*
 * Turns key and value records into checksummed byte frames and back. Encoding writes a placeholder
 * length, the key and the value, then patches the length and appends the checksum. Scanning walks
 * the bytes from the front, checks length and checksum before it parses a body, and stops at the
 * first frame that does not hold up. Encoder and parser share the kind and type numbers, so a
 * change to one side needs the same change on the other.
 */
#include "frame_codec.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// These numbers are stored in files; renumbering them would make existing frames unreadable or
// give them another meaning.
enum KeyKind : quint8 { IntegerKey = 0, TextKey = 1 };
enum ValueType : quint8 {
    NullType = 0,
    IntegerType = 1,
    DoubleType = 2,
    BoolType = 3,
    TextType = 4
};

quint32 crc32Of(QByteArrayView bytes)
{
    // zlib takes uInt lengths; frames are far below 4 GiB but stay honest.
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    qsizetype left = bytes.size();
    while (left > 0) {
        const auto chunk = static_cast<uInt>(std::min<qsizetype>(left, 1 << 30));
        crc = crc32(crc, data, chunk);
        data += chunk;
        left -= chunk;
    }
    return static_cast<quint32>(crc);
}

// Shifting gives the low byte first whatever the machine's own order: 0x01020304 is appended as 04
// 03 02 01.
void appendU32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void appendF64(QByteArray& out, double d)
{
    const auto bits = std::bit_cast<quint64>(d);
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Sequential reader over one frame's bytes; every read checks the bounds.
class Reader {
public:
    explicit Reader(QByteArrayView bytes)
        : _bytes(bytes)
    {}

    qsizetype remaining() const { return _bytes.size() - _pos; }

    std::optional<quint8> u8()
    {
        if (remaining() < 1)
            return std::nullopt;
        return static_cast<quint8>(_bytes[_pos++]);
    }

    std::optional<quint32> u32() { return littleEndian<quint32>(); }

    std::optional<double> f64()
    {
        const auto bits = littleEndian<quint64>();
        if (!bits)
            return std::nullopt;
        return std::bit_cast<double>(*bits);
    }

    // The length is 64 bits wide so that a u32 count from the file compares with the bytes left
    // without wrapping. Malformed UTF-8 does not fail here: fromUtf8 puts replacement characters
    // in its place.
    std::optional<QString> utf8(qint64 length)
    {
        if (length < 0 || remaining() < length)
            return std::nullopt;
        QString text = QString::fromUtf8(_bytes.sliced(_pos, length));
        _pos += length;
        return text;
    }

private:
    template <typename T>
    std::optional<T> littleEndian()
    {
        if (remaining() < qsizetype(sizeof(T)))
            return std::nullopt;
        // Each byte goes through quint8 first: a signed char holding 0x80 would widen to a
        // negative number and set all the higher bits.
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v |= T(static_cast<quint8>(_bytes[_pos + qsizetype(i)])) << (8 * i);
        _pos += sizeof(T);
        return v;
    }

    // A view, not a copy, so the bytes must outlive the reader.
    QByteArrayView _bytes;
    qsizetype _pos = 0;
};

// Integers travel as doubles; out-of-range or NaN payloads (never written by
// this store) saturate instead of invoking undefined conversions.
qint64 toInteger(double d)
{
    if (std::isnan(d))
        return 0;
    // The literal rounds to 2^63 as a double, the first value that no longer fits, hence >= and
    // not >.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

// Takes one type byte and its payload. An unknown type, a short payload or a bool byte above 1
// gives nothing; bytes left over are for the caller to refuse.
std::optional<StoreValue> readValue(Reader& in)
{
    const auto type = in.u8();
    if (!type)
        return std::nullopt;
    switch (*type) {
    case NullType:
        return StoreValue(nullptr);
    case IntegerType:
        if (auto d = in.f64())
            return StoreValue(toInteger(*d));
        return std::nullopt;
    case DoubleType:
        if (auto d = in.f64())
            return StoreValue(*d);
        return std::nullopt;
    case BoolType:
        if (auto b = in.u8(); b && *b <= 1)
            return StoreValue(*b == 1);
        return std::nullopt;
    case TextType:
        if (auto length = in.u32())
            if (auto text = in.utf8(*length))
                return StoreValue(*text);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The body is everything between the length field and the checksum.
std::optional<Frame> readBody(QByteArrayView body)
{
    Reader in(body);
    Frame frame;
    const auto kind = in.u8();
    // When the body is empty, kind holds no value, equals neither constant and ends in the last
    // branch.
    if (kind == TextKey) {
        const auto length = in.u8();
        if (!length)
            return std::nullopt;
        auto key = in.utf8(*length);
        if (!key)
            return std::nullopt;
        frame.key = *key;
    } else if (kind == IntegerKey) {
        const auto key = in.u32();
        if (!key)
            return std::nullopt;
        frame.key = *key;
    } else {
        return std::nullopt;
    }
    if (in.remaining() == 0)
        return frame; // deletion
    // A stored null is a value that holds nullptr, so it stays distinct from a deletion, which has
    // no value at all.
    frame.value = readValue(in);
    if (!frame.value || in.remaining() != 0)
        return std::nullopt;
    return frame;
}

} // namespace

QByteArray FrameCodec::encode(const Frame& frame)
{
    QByteArray out;
    appendU32(out, 0); // patched below

    if (const auto* text = std::get_if<QString>(&frame.key)) {
        const QByteArray key = text->toUtf8();
        // The key's size is stored in one byte, and 255 is the most it can hold.
        if (key.size() > maxKeyBytes)
            throw std::invalid_argument("store key longer than 255 UTF-8 bytes");
        out.append(static_cast<char>(TextKey));
        out.append(static_cast<char>(key.size()));
        out.append(key);
    } else {
        out.append(static_cast<char>(IntegerKey));
        appendU32(out, std::get<quint32>(frame.key));
    }

    if (frame.value) {
        std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    out.append(static_cast<char>(NullType));
                } else if constexpr (std::is_same_v<T, qint64>) {
                    out.append(static_cast<char>(IntegerType));
                    // A double has 53 bits of precision, so 9007199254740993 (2^53 + 1) is stored
                    // as 9007199254740992.
                    appendF64(out, static_cast<double>(v));
                } else if constexpr (std::is_same_v<T, double>) {
                    out.append(static_cast<char>(DoubleType));
                    appendF64(out, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    out.append(static_cast<char>(BoolType));
                    out.append(static_cast<char>(v ? 1 : 0));
                } else {
                    const QByteArray utf8 = v.toUtf8();
                    out.append(static_cast<char>(TextType));
                    appendU32(out, static_cast<quint32>(utf8.size()));
                    out.append(utf8);
                }
            },
            *frame.value);
    }

    // The 4 stands for the checksum still to come. Deleting the text key "ab" gives 4 + 1 + 1 + 2
    // = 8 bytes so far and a length of 12.
    const auto length = static_cast<quint32>(out.size() + 4);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    // Comes after the patch, because the checksum covers the length field too.
    appendU32(out, crc32Of(out));
    return out;
}

FrameScan FrameCodec::scan(QByteArrayView bytes)
{
    FrameScan result;
    qint64 pos = 0;
    while (bytes.size() - pos >= 4) {
        Reader header(bytes.sliced(pos, 4));
        const qint64 length = *header.u32();
        // The lower bound keeps the slices below from going negative, and also stops at a
        // zero-filled tail, which reads as length 0. A length of exactly 8 passes but leaves an
        // empty body, which readBody refuses.
        if (length < minFrameLength || length > bytes.size() - pos)
            break;
        const QByteArrayView frameBytes = bytes.sliced(pos, length);
        Reader trailer(frameBytes.sliced(length - 4));
        if (*trailer.u32() != crc32Of(frameBytes.first(length - 4)))
            break;
        auto frame = readBody(frameBytes.sliced(4, length - 8));
        if (!frame)
            break;
        result.frames.push_back({std::move(*frame), pos, length});
        pos += length;
    }
    // Where the next frame starts is known only from the length of the one before, so nothing
    // after a bad frame is looked for.
    result.validLength = pos;
    return result;
}
