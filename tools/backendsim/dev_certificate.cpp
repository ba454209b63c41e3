/*
 * Builds an EC key and a self-signed X.509 certificate in memory with OpenSSL, then carries both
 * over to Qt's types as PEM text. Owned frees the OpenSSL objects when generate() is left, also by
 * an exception, and check() turns a failure it is given into a std::runtime_error.
 */
#include "dev_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const
    {
        Free(p);
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("backendsim certificate: ") + what);
}

QByteArray drain(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

void addExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate, because it signs itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the extension made here is still freed here; -1 appends it.
    check(extension && X509_add_ext(cert, extension.get(), -1) == 1, "extension");
}

} // namespace

DevCertificate DevCertificate::generate(const char* subjectAltNames)
{
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");

    Owned<X509, X509_free> cert(X509_new());
    check(cert != nullptr, "allocation");
    X509_set_version(cert.get(), X509_VERSION_3);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f; // positive
    Owned<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
    check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())), "serial");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    // The name belongs to the certificate and is edited in place. The issuer is copied from it
    // below, so the CN has to be added first.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("backendsim"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    addExtension(cert.get(), NID_subject_alt_name, subjectAltNames);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's length, 0 on failure.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    Owned<BIO, BIO_free_all> certPem(BIO_new(BIO_s_mem()));
    Owned<BIO, BIO_free_all> keyPem(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key's PEM is unencrypted and QSslKey reads it without a
    // passphrase.
    check(certPem && keyPem && PEM_write_bio_X509(certPem.get(), cert.get()) == 1 &&
              PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) == 1,
          "encoding");
    return {QSslCertificate(drain(certPem.get()), QSsl::Pem),
            QSslKey(drain(keyPem.get()), QSsl::Ec, QSsl::Pem)};
}
