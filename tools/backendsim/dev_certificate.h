#pragma once

#include <QSslCertificate>
#include <QSslKey>

// A self-signed certificate, made fresh at each start, so the development
// backend can serve DoH over HTTPS, and its nodes TLS, without a key in the
// tree. Whoever talks to it trusts exactly this certificate. By default for
// 127.0.0.1 and localhost; `subjectAltNames` in OpenSSL's form
// ("DNS:www.example.com").
struct DevCertificate {
    QSslCertificate certificate;
    QSslKey key;

    static DevCertificate generate(const char* subjectAltNames = "IP:127.0.0.1,DNS:localhost");
};
