#pragma once

// Store frames built byte by byte from the file layout, independently of the
// store's own encoder, so tests can compare against them.

#include <QByteArray>

#include <bit>
#include <zlib.h>

class FrameBytes {
public:
    static FrameBytes textKey(const QByteArray& utf8Key)
    {
        FrameBytes f;
        f._body.append(char(1));
        f._body.append(char(utf8Key.size()));
        f._body.append(utf8Key);
        return f;
    }

    // A frame whose body (between length and checksum) is given whole.
    static FrameBytes withBody(const QByteArray& body)
    {
        FrameBytes f;
        f._body = body;
        return f;
    }

    static FrameBytes integerKey(quint32 key)
    {
        FrameBytes f;
        f._body.append(char(0));
        f.u32(key);
        return f;
    }

    FrameBytes& null() { return type(0); }
    FrameBytes& integer(double asDouble) { return type(1).f64(asDouble); }
    FrameBytes& real(double value) { return type(2).f64(value); }
    FrameBytes& boolean(bool value)
    {
        type(3);
        _body.append(char(value ? 1 : 0));
        return *this;
    }
    FrameBytes& text(const QByteArray& utf8)
    {
        type(4).u32(quint32(utf8.size()));
        _body.append(utf8);
        return *this;
    }
    // Raw bytes for malformed frames.
    FrameBytes& raw(const QByteArray& bytes)
    {
        _body.append(bytes);
        return *this;
    }

    // Length field + body + CRC-32 of both.
    QByteArray build() const
    {
        QByteArray frame;
        appendU32(frame, quint32(4 + _body.size() + 4));
        frame.append(_body);
        const auto crc =
            crc32(0L, reinterpret_cast<const Bytef*>(frame.constData()), uInt(frame.size()));
        appendU32(frame, quint32(crc));
        return frame;
    }

    operator QByteArray() const { return build(); }

private:
    static void appendU32(QByteArray& out, quint32 v)
    {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xFF));
    }

    FrameBytes& type(int t)
    {
        _body.append(char(t));
        return *this;
    }
    FrameBytes& u32(quint32 v)
    {
        appendU32(_body, v);
        return *this;
    }
    FrameBytes& f64(double d)
    {
        const auto bits = std::bit_cast<quint64>(d);
        for (int i = 0; i < 8; ++i)
            _body.append(char((bits >> (8 * i)) & 0xFF));
        return *this;
    }

    QByteArray _body;
};
