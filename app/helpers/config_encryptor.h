#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

// Turns the `content` of an allocation back into its YAML text. Encrypted
// content is Base64 of a random IV followed by AES-256-CBC ciphertext with
// PKCS#7 padding, under the configuration key setting; content that does not
// decrypt is taken as Base64 of the plain text.
class ConfigEncryptor {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Throws Error for invalid Base64, for a text that is not UTF-8 either
    // way, and for a key setting that is not 64 hexadecimal digits.
    static QString decrypt(const QString& content);

    // Two hex digits per byte, most significant first; empty when `hex` is
    // not an even run of hex digits.
    static QByteArray _hexToBytes(const QString& hex);

private:
    static const QByteArray& _key();
};
