#include "CoreTolvan/TLS/KeyCertPair.h"
#include "CoreTolvan/TLS/OpenSSLError.h"
#include "TlsTestSupport.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

using namespace CoreTolvan;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

std::int64_t serialOf(const X509Certificate& cert) {
    std::int64_t value = 0;
    EXPECT_EQ(ASN1_INTEGER_get_int64(&value, X509_get0_serialNumber(cert.x509())), 1);
    return value;
}

std::time_t seconds(const ASN1_TIME* time) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
    return timegm(&tm);
}

std::time_t seconds(Clock::time_point t) {
    return Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
}

std::vector<int> extensionNids(const X509Certificate& cert) {
    std::vector<int> nids;
    for (int i = 0; i < X509_get_ext_count(cert.x509()); ++i) {
        nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.x509(), i))));
    }
    return nids;
}

std::vector<int> extensionCriticality(const X509Certificate& cert) {
    std::vector<int> flags;
    for (int i = 0; i < X509_get_ext_count(cert.x509()); ++i) {
        flags.push_back(X509_EXTENSION_get_critical(X509_get_ext(cert.x509(), i)));
    }
    return flags;
}

std::string nameEntry(X509_NAME* name, int index, int* nid) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    *nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
}

// The alternative names as "DNS:<name>" or "IP:<address>" texts.
std::vector<std::string> altNames(const X509Certificate& cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.x509(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                               ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            char* text = OPENSSL_buf2hexstr(name->d.iPAddress->data, name->d.iPAddress->length);
            out.push_back("IP:" + std::string(text));
            OPENSSL_free(text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Verifies `leaf` against `root` with OpenSSL's verifier, as a client that asked for `name` would.
bool verifies(const X509Certificate& leaf, const X509Certificate& root, const std::string& name, bool isIP) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root.x509());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.x509(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (isIP) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

} // namespace

TEST(KeyCertPair, RootAuthorityFieldsAndExtensions) {
    const auto before = seconds(Clock::now());
    const auto root = KeyCertPair::makeRootCA("Tolvan CA", "Tolvan CA");
    const auto after = seconds(Clock::now());
    const auto leaf = KeyCertPair::makeLeaf("next.test", root.key, *root.cert);
    X509* x = root.cert->x509();

    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(serialOf(*leaf.cert), serialOf(*root.cert) + 1);
    EXPECT_EQ(root.cert->commonName(), "Tolvan CA");
    EXPECT_EQ(EVP_PKEY_get_bits(root.key->pkey()), 2048);
    EXPECT_TRUE(EVP_PKEY_is_a(root.key->pkey(), "RSA"));

    X509_NAME* subject = X509_get_subject_name(x);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    int nid = 0;
    EXPECT_EQ(nameEntry(subject, 0, &nid), "Tolvan CA");
    EXPECT_EQ(nid, NID_commonName);
    EXPECT_EQ(nameEntry(subject, 1, &nid), "Tolvan CA");
    EXPECT_EQ(nid, NID_organizationName);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), subject), 0);

    const auto notBefore = seconds(X509_get0_notBefore(x));
    const auto notAfter = seconds(X509_get0_notAfter(x));
    EXPECT_GE(notBefore, before - 172'800);
    EXPECT_LE(notBefore, after - 172'800);
    EXPECT_EQ(notAfter - notBefore, 172'800 + 94'608'000);

    EXPECT_EQ(extensionNids(*root.cert),
              (std::vector<int>{NID_basic_constraints, NID_netscape_cert_type, NID_ext_key_usage, NID_key_usage,
                                NID_subject_key_identifier}));
    EXPECT_EQ(extensionCriticality(*root.cert), (std::vector<int>{1, 0, 0, 1, 0}));
    EXPECT_GE(X509_check_ca(x), 1);
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));

    auto* nsType = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_netscape_cert_type, nullptr, nullptr));
    ASSERT_NE(nsType, nullptr);
    ASSERT_EQ(ASN1_STRING_length(nsType), 1);
    EXPECT_EQ(ASN1_STRING_get0_data(nsType)[0], NS_SSL_CA);
    ASN1_BIT_STRING_free(nsType);

    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(usages, nullptr);
    std::vector<int> usageNids;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) usageNids.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)));
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    EXPECT_EQ(usageNids, (std::vector<int>{NID_server_auth, NID_client_auth, NID_email_protect, NID_time_stamp,
                                           NID_ms_code_ind, NID_ms_code_com, NID_ms_ctl_sign, NID_ms_sgc, NID_ms_efs,
                                           NID_ns_sgc}));

    // The key identifier is the SHA-1 hash of the certificate's own public key.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(X509_pubkey_digest(x, EVP_sha1(), digest, &length), 1);
    const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(x);
    ASSERT_NE(keyId, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyId)), ASN1_STRING_length(keyId)),
              std::string(reinterpret_cast<const char*>(digest), length));

    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(x, root.key->pkey()), 1);
    EXPECT_TRUE(verifies(*leaf.cert, *root.cert, "next.test", false));
}

TEST(KeyCertPair, LeafForAHost) {
    const auto& root = TlsTest::sharedRoot();
    const auto now = Clock::now();
    const auto leaf = KeyCertPair::makeLeaf("example.test", root.key, *root.cert, now);
    const auto second = KeyCertPair::makeLeaf("other.test", root.key, *root.cert, now);
    X509* x = leaf.cert->x509();

    EXPECT_EQ(leaf.key.get(), root.key.get());
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(serialOf(*second.cert), serialOf(*leaf.cert) + 1);
    ASSERT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
    EXPECT_EQ(leaf.cert->commonName(), "example.test");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(root.cert->x509())), 0);
    EXPECT_EQ(extensionNids(*leaf.cert), (std::vector<int>{NID_subject_alt_name}));
    EXPECT_EQ(extensionCriticality(*leaf.cert), (std::vector<int>{0}));
    EXPECT_EQ(altNames(*leaf.cert), (std::vector<std::string>{"DNS:example.test"}));
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), X509_get0_pubkey(root.cert->x509())), 1);
    EXPECT_EQ(seconds(X509_get0_notBefore(x)), seconds(now) - 172'800);
    EXPECT_EQ(seconds(X509_get0_notAfter(x)), seconds(now) + 2'592'000);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);

    EXPECT_TRUE(verifies(*leaf.cert, *root.cert, "example.test", false));
    EXPECT_FALSE(verifies(*leaf.cert, *root.cert, "other.test", false));
    EXPECT_FALSE(verifies(*leaf.cert, *second.cert, "example.test", false)) << "a leaf is no authority";
}

TEST(KeyCertPair, AlternativeNameFollowsTheFormOfTheHost) {
    const auto& root = TlsTest::sharedRoot();
    struct Row {
        const char* host;
        const char* altName;
        const char* verifyAs; // what a client connecting to the host checks
        bool isIP;
    };
    const Row rows[] = {
        {"10.0.0.1", "IP:0A:00:00:01", "10.0.0.1", true},
        {"::1", "IP:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01", "::1", true},
        {"[::1]", "IP:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01", "::1", true},
        {"[2001:db8::5]", "IP:20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:05", "2001:db8::5", true},
        {"example.test", "DNS:example.test", "example.test", false},
        {"Mixed.Case.test", "DNS:Mixed.Case.test", "mixed.case.test", false},
        {"10.0.0.256", "DNS:10.0.0.256", "10.0.0.256", false},
        {"[example.test]", "DNS:[example.test]", nullptr, false},
        // A comma in a host is part of the name, never the start of another one.
        {"a.test,DNS:evil.test", "DNS:a.test,DNS:evil.test", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        const auto leaf = KeyCertPair::makeLeaf(row.host, root.key, *root.cert);
        EXPECT_EQ(leaf.cert->commonName(), row.host);
        EXPECT_EQ(altNames(*leaf.cert), (std::vector<std::string>{row.altName}));
        if (row.verifyAs) {
            EXPECT_TRUE(verifies(*leaf.cert, *root.cert, row.verifyAs, row.isIP));
        }
    }
    const auto tricky = KeyCertPair::makeLeaf("a.test,DNS:evil.test", root.key, *root.cert);
    EXPECT_FALSE(verifies(*tricky.cert, *root.cert, "evil.test", false));
    EXPECT_THROW(KeyCertPair::makeLeaf("", root.key, *root.cert), OpenSSLError);
}

TEST(KeyCertPair, HostTooLongForACommonNameIsCarriedByTheAlternativeName) {
    const auto& root = TlsTest::sharedRoot();
    const std::string fits = std::string(59, 'a') + ".test";
    const std::string longer = std::string(60, 'b') + ".test";
    const auto fitting = KeyCertPair::makeLeaf(fits, root.key, *root.cert);
    EXPECT_EQ(fitting.cert->commonName(), fits);
    EXPECT_EQ(extensionCriticality(*fitting.cert), (std::vector<int>{0}));

    const auto leaf = KeyCertPair::makeLeaf(longer, root.key, *root.cert);
    EXPECT_EQ(leaf.cert->commonName(), std::nullopt);
    EXPECT_EQ(altNames(*leaf.cert), (std::vector<std::string>{"DNS:" + longer}));
    EXPECT_EQ(extensionCriticality(*leaf.cert), (std::vector<int>{1})) << "an empty subject needs a critical alternative name";
    EXPECT_TRUE(verifies(*leaf.cert, *root.cert, longer, false));
}

TEST(KeyCertPair, PEMRoundTripsAndIsReadByTheOpenSSLProgram) {
    const auto& root = TlsTest::sharedRoot();
    const auto leaf = KeyCertPair::makeLeaf("example.test", root.key, *root.cert);
    const auto keyPem = root.key->pemData();
    const auto certPem = root.cert->pemData();
    EXPECT_EQ(TlsTest::text(keyPem).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

    EXPECT_EQ(EVP_PKEY_eq(PrivateKey::initFromPEM(keyPem)->pkey(), root.key->pkey()), 1);
    EXPECT_EQ(X509_cmp(X509Certificate::initFromPEM(certPem)->x509(), root.cert->x509()), 0);
    // The root file: key block, then certificate block; each reader takes its own.
    auto both = keyPem;
    both.insert(both.end(), certPem.begin(), certPem.end());
    EXPECT_EQ(EVP_PKEY_eq(PrivateKey::initFromPEM(both)->pkey(), root.key->pkey()), 1);
    EXPECT_EQ(X509_cmp(X509Certificate::initFromPEM(both)->x509(), root.cert->x509()), 0);

    EXPECT_THROW(PrivateKey::initFromPEM(certPem), OpenSSLError);
    EXPECT_THROW(X509Certificate::initFromPEM(keyPem), OpenSSLError);
    EXPECT_THROW(X509Certificate::initFromPEM(TlsTest::bytes("-----BEGIN CERTIFICATE-----\nbroken\n")), OpenSSLError);
    EXPECT_THROW(PrivateKey::initFromPEM(std::vector<std::uint8_t>{}), OpenSSLError);

    const auto dir = TlsTest::makeTempDir();
    TlsTest::writeFile(dir + "/root.pem", certPem);
    TlsTest::writeFile(dir + "/root-key.pem", keyPem);
    TlsTest::writeFile(dir + "/leaf.pem", leaf.cert->pemData());

    auto subject = TlsTest::run("openssl x509 -in " + dir + "/root.pem -noout -subject -issuer");
    EXPECT_EQ(subject.status, 0) << subject.output;
    EXPECT_NE(subject.output.find("subject=CN = Tolvan Test CA, O = Tolvan Test CA"), std::string::npos) << subject.output;
    auto keyPub = TlsTest::run("openssl pkey -in " + dir + "/root-key.pem -pubout");
    auto certPub = TlsTest::run("openssl x509 -in " + dir + "/root.pem -noout -pubkey");
    EXPECT_EQ(keyPub.status, 0) << keyPub.output;
    EXPECT_EQ(keyPub.output, certPub.output);
    auto verify = TlsTest::run("openssl verify -CAfile " + dir + "/root.pem -verify_hostname example.test -purpose sslserver " +
                               dir + "/leaf.pem");
    EXPECT_EQ(verify.status, 0) << verify.output;
    std::filesystem::remove_all(dir);
}

TEST(KeyCertPair, PKCS12HoldsTheCertificateAlone) {
    const auto& root = TlsTest::sharedRoot();
    const auto dir = TlsTest::makeTempDir();
    TlsTest::writeFile(dir + "/root.p12", root.cert->pkcs12Data());
    auto dump = TlsTest::run("openssl pkcs12 -in " + dir + "/root.p12 -passin pass: -nodes");
    EXPECT_EQ(dump.status, 0) << dump.output;
    std::size_t certificates = 0;
    for (auto at = dump.output.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = dump.output.find("BEGIN CERTIFICATE", at + 1)) {
        ++certificates;
    }
    EXPECT_EQ(certificates, 1u) << dump.output;
    EXPECT_EQ(dump.output.find("PRIVATE KEY"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("CN = Tolvan Test CA"), std::string::npos) << dump.output;
    std::filesystem::remove_all(dir);
}

TEST(X509Certificate, CommonNameIsAbsentWithoutOne) {
    X509Certificate empty;
    EXPECT_EQ(empty.commonName(), std::nullopt);
    empty.addSubjectEntry(X509Certificate::Entry::organization, "Only O");
    EXPECT_EQ(empty.commonName(), std::nullopt);
}
