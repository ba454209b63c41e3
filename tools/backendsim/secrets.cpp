/*
 * Supplies password hashes, random tokens and codes, and AES-256-CBC encryption for
 * configurations, all on top of OpenSSL. Salts, tokens, codes and IVs all come from randomBytes.
 * Hashes and ciphertexts carry what is needed to process them later, namely salt and iteration
 * count or the IV, so verifyPassword and decryptConfig need only the password or key in addition.
 */
#include "secrets.h"

#include <QRandomGenerator>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace {

// Throws when the generator fails, so no caller goes on with the uninitialized buffer.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

// Derives 32 bytes, the size of a SHA-256 digest. The same password, salt and count give the same
// result, which is what verification relies on.
QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations)
{
    const QByteArray utf8 = password.toUtf8();
    QByteArray out(32, Qt::Uninitialized);
    PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                      reinterpret_cast<const unsigned char*>(salt.constData()),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(),
                      static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

// The salt is new on each call, so hashing one password twice gives two different strings.
QString Secrets::hashPassword(const QString& password)
{
    const QByteArray salt = randomBytes(16);
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(pbkdf2Iterations)
        .arg(QString::fromLatin1(salt.toHex()),
             QString::fromLatin1(pbkdf2(password, salt, pbkdf2Iterations).toHex()));
}

bool Secrets::verifyPassword(const QString& password, const QString& stored)
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256"))
        return false;
    bool ok = false;
    // The count comes from the stored string and not from the constant, so hashes made before a
    // change of pbkdf2Iterations still verify.
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations <= 0)
        return false;
    const QByteArray expected = QByteArray::fromHex(parts[3].toLatin1());
    const QByteArray actual =
        pbkdf2(password, QByteArray::fromHex(parts[2].toLatin1()), iterations);
    // The sizes are compared first because CRYPTO_memcmp reads actual.size() bytes from both. Its
    // running time does not depend on where the bytes differ.
    return expected.size() == actual.size() &&
           CRYPTO_memcmp(expected.constData(), actual.constData(), actual.size()) == 0;
}

QString Secrets::newToken()
{
    return QString::fromLatin1(randomBytes(32).toHex());
}

QString Secrets::newResetCode()
{
    const QByteArray bytes = randomBytes(4);
    quint32 value = 0;
    for (char b : bytes)
        value = (value << 8) | static_cast<quint8>(b);
    // Keeps the last six decimal digits and pads with zeros: a value of 1000042 becomes 000042.
    return QStringLiteral("%1").arg(value % 1'000'000, 6, 10, QLatin1Char('0'));
}

// Throws invalid_argument for a key of the wrong length and runtime_error when OpenSSL fails,
// whereas decryptConfig returns an empty array for both.
QByteArray Secrets::encryptConfig(const QByteArray& plain, const QString& hexKey)
{
    const QByteArray key = QByteArray::fromHex(hexKey.toLatin1());
    if (key.size() != 32)
        throw std::invalid_argument("the configuration key must be 32 bytes");
    // A new IV each time makes equal configurations encrypt to different text.
    const QByteArray iv = randomBytes(16);
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 100 bytes grow to 112, and 32 grow
    // to 48.
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                            &last) != 1)
        throw std::runtime_error("AES-256-CBC encryption failed");
    // The final call writes its block behind the bytes already written, so the real length is the
    // sum of both counts.
    out.truncate(written + last);
    return (iv + out).toBase64();
}

QByteArray Secrets::decryptConfig(const QByteArray& base64, const QString& hexKey)
{
    const QByteArray key = QByteArray::fromHex(hexKey.toLatin1());
    const QByteArray raw = QByteArray::fromBase64(base64);
    // The shortest valid input is 32 bytes, a 16-byte IV and one block, since even an empty text
    // is padded to a full block.
    if (key.size() != 32 || raw.size() < 32)
        return {};
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(raw.size(), Qt::Uninitialized);
    int written = 0;
    int last = 0;
    // The first 16 bytes of raw serve as the IV and decryption starts after them. The final step
    // checks the padding and fails if it is malformed.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(raw.constData())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(raw.constData()) + 16,
                          static_cast<int>(raw.size() - 16)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                            &last) != 1)
        return {};
    out.truncate(written + last);
    // An empty plain text also ends up here as an empty array, which looks the same as a failure.
    return out;
}
