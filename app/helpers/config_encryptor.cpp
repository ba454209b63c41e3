#include "config_encryptor.h"

#include "config.h"

#include <QStringDecoder>

#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <optional>

namespace {

std::optional<QString> strictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// AES-256-CBC without automatic padding, into one buffer of the
// ciphertext's size; none when it fails (a length that is not a multiple of
// 16 cannot be whole blocks). One call for all blocks: CBC decrypts each
// block on its own, so this equals decrypting them one at a time.
std::optional<QByteArray> decryptBlocks(const QByteArray& key, QByteArrayView iv,
                                        QByteArrayView ciphertext)
{
    if (ciphertext.size() % 16 != 0 || ciphertext.size() > std::numeric_limits<int>::max())
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return std::nullopt;
    QByteArray out(ciphertext.size(), Qt::Uninitialized);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1 ||
        written != ciphertext.size())
        return std::nullopt;
    return out;
}

} // namespace

QByteArray ConfigEncryptor::_hexToBytes(const QString& hex)
{
    const auto digit = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            return u - u'0';
        if (u >= u'a' && u <= u'f')
            return u - u'a' + 10;
        if (u >= u'A' && u <= u'F')
            return u - u'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return {};
    QByteArray bytes;
    bytes.reserve(hex.size() / 2);
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return {};
        bytes.append(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

const QByteArray& ConfigEncryptor::_key()
{
    // Computed once; a malformed setting is reported (and tried again) rather
    // than turned into a wrong key.
    static const QByteArray key = [] {
        const QByteArray bytes = _hexToBytes(Config::configKey());
        if (bytes.size() != 32)
            throw Error("LUMORA_CONFIG_KEY is not 64 hexadecimal digits");
        return bytes;
    }();
    return key;
}

QString ConfigEncryptor::decrypt(const QString& content)
{
    // Base64 is ASCII; anything else cannot be part of it.
    for (const QChar c : content)
        if (c.unicode() > 0x7F)
            throw Error("the configuration is not valid Base64");
    const auto decoded =
        QByteArray::fromBase64Encoding(content.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw Error("the configuration is not valid Base64");
    const QByteArray& raw = *decoded;

    if (raw.size() >= 32) {
        const QByteArray& key = _key();
        if (const auto plain =
                decryptBlocks(key, QByteArrayView(raw).first(16), QByteArrayView(raw).sliced(16))) {
            const int pad = static_cast<quint8>(plain->back());
            if (pad >= 1 && pad <= 16)
                if (const auto text = strictUtf8(QByteArrayView(*plain).first(plain->size() - pad)))
                    return *text;
        }
    }
    if (const auto text = strictUtf8(raw))
        return *text;
    throw Error("the configuration is neither encrypted nor UTF-8 text");
}
