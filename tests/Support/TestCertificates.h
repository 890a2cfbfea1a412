#pragma once

#include "CoreTolvan/TLS/KeyCertPair.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace TolvanTest {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed certificate for "localhost" and 127.0.0.1 with its key, made once per process.
// No client trusts it unless told to.
struct SelfSignedIdentity {
    std::unique_ptr<X509, X509Deleter> certificate;
    std::unique_ptr<EVP_PKEY, KeyDeleter> key;
    std::string certificatePEM;
};
const SelfSignedIdentity& selfSignedIdentity();

// A root authority for proxy servers in tests, made once per process (RSA key generation is slow).
const CoreTolvan::KeyCertPair& testRootCA();

} // namespace TolvanTest
