#pragma once

#include <QSslCertificate>
#include <QSslKey>

// A self-signed certificate for 127.0.0.1 and localhost, made fresh at each
// start, so the development backend can serve DoH over HTTPS without a key
// in the tree. Whoever talks to it trusts exactly this certificate.
struct DevCertificate {
    QSslCertificate certificate;
    QSslKey key;

    static DevCertificate generate();
};
