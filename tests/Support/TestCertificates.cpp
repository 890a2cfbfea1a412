#include "tests/Support/TestCertificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace TolvanTest {

const SelfSignedIdentity& selfSignedIdentity() {
    static const SelfSignedIdentity identity = [] {
        SelfSignedIdentity id;
        id.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!id.key) throw std::runtime_error("cannot make a test key");
        id.certificate.reset(X509_new());
        X509* x = id.certificate.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, id.key.get());
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(x, id.key.get(), EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        id.certificatePEM.assign(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return id;
    }();
    return identity;
}

const CoreTolvan::KeyCertPair& testRootCA() {
    static const CoreTolvan::KeyCertPair pair = CoreTolvan::KeyCertPair::makeRootCA("Tolvan Test CA", "Tolvan Test CA");
    return pair;
}

} // namespace TolvanTest
