#pragma once

#include <QByteArray>
#include <QString>

// The cryptography of the development backend: password hashes, tokens,
// reset codes and the node configuration cipher (OpenSSL).
class Secrets {
public:
    static constexpr int pbkdf2Iterations = 60'000;

    // "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
    static QString hashPassword(const QString& password);
    static bool verifyPassword(const QString& password, const QString& stored);

    // 256 random bits as hex.
    static QString newToken();
    // Six random digits.
    static QString newResetCode();

    // Base64 of a random IV followed by the AES-256-CBC (PKCS#7) ciphertext
    // of `plain` under the 32-byte key given as 64 hex digits.
    static QByteArray encryptConfig(const QByteArray& plain, const QString& hexKey);
    // The inverse, for tests; empty on any failure.
    static QByteArray decryptConfig(const QByteArray& base64, const QString& hexKey);
};
