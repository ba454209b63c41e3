/*
 * Runs ConfigEncryptor::decrypt on ciphertexts built here with OpenSSL, on plain Base64 and on
 * damaged input. pkcs7 pads a text, encryptRaw encrypts it, and the row tables feed the results to
 * decrypts, which compares text, and failures, which expects ConfigEncryptor::Error. decrypt takes
 * no key argument, so the key below has to equal the one it uses by itself, or the round trip rows
 * break. The last test covers the hex parser alone.
 */
#include "helpers/config_encryptor.h"

#include <QTest>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

const QByteArray key =
    QByteArray::fromHex("93ce07b1a4d85f26e0c9b7a35d1f48e62af0c45d7e13f6a84b2d09c1e57f3a68");

// AES-256-CBC of `plain` as it stands (no padding added here), with a fresh
// random IV in front, Base64: the test builds every padding case itself.
QString encryptRaw(const QByteArray& plain)
{
    QByteArray iv(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    // With padding off, EVP_EncryptFinal_ex fails unless the input is a whole number of blocks, so
    // callers must pass a multiple of 16 bytes: 11 + 5 in "padding bytes unchecked", 31 + 1 in
    // "padding byte 0".
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One block more than the input leaves OpenSSL room to write; n + last then says how much of
    // it is used.
    QByteArray out(plain.size() + 16, '\0');
    int n = 0;
    int last = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &last);
    EVP_CIPHER_CTX_free(ctx);
    return QString::fromLatin1((iv + out.left(n + last)).toBase64());
}

QByteArray pkcs7(const QByteArray& plain)
{
    // The result runs from 1 to 16, never 0: 11 bytes get 5, while 32 bytes get a whole extra
    // block of 16.
    const int pad = 16 - int(plain.size() % 16);
    return plain + QByteArray(pad, char(pad));
}

} // namespace

class ConfigEncryptorTest : public QObject {
    Q_OBJECT

private slots:
    void decrypts_data();
    void decrypts();
    void failures_data();
    void failures();
    void hexToBytes();
};

void ConfigEncryptorTest::decrypts_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("expected");

    const QByteArray yaml = "mixed-port: 7890\nproxies:\n  - name: \"🇯🇵 东京 01\"\n";
    QTest::newRow("round trip") << encryptRaw(pkcs7(yaml)) << QString::fromUtf8(yaml);
    // 32 is a multiple of 16, so the last byte is 16, the highest padding value; failures has 17
    // rejected.
    const QByteArray exact(32, 'y');
    QTest::newRow("a full block of padding")
        << encryptRaw(pkcs7(exact)) << QString::fromLatin1(exact);
    // Only the last byte is looked at: the others may be anything.
    QTest::newRow("padding bytes unchecked")
        << encryptRaw(QByteArray("mode: rule\n") + QByteArray("\x01\x02\x03\x04\x05", 5))
        << QStringLiteral("mode: rule\n");
    // 10 decoded bytes cannot hold an IV and one block (16 + 16), so the decoded text itself is
    // the result.
    QTest::newRow("plain Base64 under 32 bytes")
        << QString::fromLatin1(QByteArray("mode: rule").toBase64()) << QStringLiteral("mode: rule");
    QTest::newRow("plain Base64 of 32 bytes or more (decrypts to garbage, falls back)")
        << QString::fromLatin1(QByteArray(40, 'p').toBase64()) << QString(40, QLatin1Char('p'));
    QTest::newRow("empty") << QString() << QString();
}

void ConfigEncryptorTest::decrypts()
{
    QFETCH(QString, content);
    QFETCH(QString, expected);
    QCOMPARE(ConfigEncryptor::decrypt(content), expected);
}

void ConfigEncryptorTest::failures_data()
{
    QTest::addColumn<QString>("content");
    // The fallback of a real ciphertext is its raw bytes, which are not UTF-8.
    QTest::newRow("padding byte 0") << encryptRaw(QByteArray(31, 'a') + '\0');
    QTest::newRow("padding byte 17") << encryptRaw(QByteArray(31, 'a') + char(17));
    // After a 16-byte IV, 17 bytes are left, which is no whole number of blocks.
    QByteArray seventeen(16 + 17, '\0');
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so reading the bytes as
    // plain text fails too.
    seventeen[0] = char(0xC3); // not UTF-8 either way
    seventeen[1] = char(0x28);
    QTest::newRow("17-byte ciphertext") << QString::fromLatin1(seventeen.toBase64());
    QTest::newRow("invalid Base64") << QStringLiteral("not*base64!");
    QTest::newRow("non-ASCII") << QStringLiteral("5rWL6K+V5rWLé");
}

void ConfigEncryptorTest::failures()
{
    QFETCH(QString, content);
    QVERIFY_THROWS_EXCEPTION(ConfigEncryptor::Error, ConfigEncryptor::decrypt(content));
}

void ConfigEncryptorTest::hexToBytes()
{
    QCOMPARE(ConfigEncryptor::_hexToBytes(QStringLiteral("00ff10Ab")),
             QByteArray::fromHex("00ff10ab"));
    // An odd number of digits gives an empty array, not an exception.
    QCOMPARE(ConfigEncryptor::_hexToBytes(QStringLiteral("abc")), QByteArray());
    // The length is even here, so the characters decide: QString::toInt would take "+1" as a
    // number in base 16, but it is not two hex digits.
    QCOMPARE(ConfigEncryptor::_hexToBytes(QStringLiteral("+1zz")), QByteArray());
}

QTEST_GUILESS_MAIN(ConfigEncryptorTest)
#include "config_encryptor_test.moc"
