#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>

namespace test {

// Adds a certificate to the TLS trust of every connection made while it
// lives (the development backend's self-signed one), and takes it back.
class TrustedCertificate {
public:
    explicit TrustedCertificate(const QSslCertificate& certificate)
        : _previous(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = _previous;
        trusting.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustedCertificate() { QSslConfiguration::setDefaultConfiguration(_previous); }
    TrustedCertificate(const TrustedCertificate&) = delete;
    TrustedCertificate& operator=(const TrustedCertificate&) = delete;

private:
    QSslConfiguration _previous;
};

} // namespace test
