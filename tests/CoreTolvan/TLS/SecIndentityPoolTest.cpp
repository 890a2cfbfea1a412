#include "CoreTolvan/TLS/OpenSSLError.h"
#include "CoreTolvan/TLS/SecIndentityPool.h"
#include "TlsTestSupport.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

using namespace CoreTolvan;
using namespace std::chrono_literals;

TEST(SecIndentityPool, SameNameIsServedFromTheCacheAndNamesCompareExactly) {
    const auto& root = TlsTest::sharedRoot();
    SecIndentityPool pool(root);
    EXPECT_EQ(pool.caPair().cert.get(), root.cert.get());

    const auto first = pool.identityForHost("example.test");
    const auto again = pool.identityForHost("example.test");
    EXPECT_EQ(again.cert.get(), first.cert.get());
    EXPECT_EQ(first.key.get(), root.key.get());
    EXPECT_EQ(first.cert->commonName(), "example.test");

    const auto upper = pool.identityForHost("Example.test");
    EXPECT_NE(upper.cert.get(), first.cert.get());
    EXPECT_EQ(upper.cert->commonName(), "Example.test");

    const auto address = pool.identityForHost("10.0.0.1");
    EXPECT_NE(address.cert.get(), first.cert.get());
    EXPECT_EQ(pool.identityForHost("10.0.0.1").cert.get(), address.cert.get());
    EXPECT_EQ(pool.identityForHost("example.test").cert.get(), first.cert.get());
}

TEST(SecIndentityPool, ACertificateNearItsEndIsReplaced) {
    const auto& root = TlsTest::sharedRoot();
    const auto start = std::chrono::system_clock::now();
    auto now = start;
    SecIndentityPool pool(root, [&] { return now; });

    struct Step {
        const char* covers;
        std::chrono::seconds elapsed; // since the first certificate was made
        bool fresh;                   // a new certificate is expected
    };
    const Step steps[] = {
        {"first use", 0s, true},
        {"well inside its validity", 28 * 24h, false},
        {"a second before the last day", 29 * 24h - 1s, false},
        {"within a day of its end", 29 * 24h + 1s, true},
        {"the replacement is cached in turn", 30 * 24h, false},
        {"long past its end", 400 * 24h, true},
    };
    std::shared_ptr<X509Certificate> current;
    for (const auto& step : steps) {
        now = start + step.elapsed;
        const auto pair = pool.identityForHost("example.test");
        if (step.fresh) {
            EXPECT_NE(pair.cert.get(), current.get()) << step.covers;
            current = pair.cert;
            // Served certificates are valid from two days back to thirty days ahead of their making.
            EXPECT_GT(pair.cert->notAfter(), now + 29 * 24h) << step.covers;
        } else {
            EXPECT_EQ(pair.cert.get(), current.get()) << step.covers;
        }
    }
}

TEST(SecIndentityPool, KeepsTheNamesUsedMostRecentlyUpToItsBound) {
    const auto& root = TlsTest::sharedRoot();
    SecIndentityPool pool(root, {}, 3);
    const auto a = pool.identityForHost("a.test");
    const auto b = pool.identityForHost("b.test");
    pool.identityForHost("c.test");
    EXPECT_EQ(pool.identityForHost("a.test").cert.get(), a.cert.get()) << "a is now the most recent";
    pool.identityForHost("d.test"); // b, used longest ago, makes room
    EXPECT_EQ(pool.count(), 3u);
    EXPECT_EQ(pool.identityForHost("a.test").cert.get(), a.cert.get());
    const auto bAgain = pool.identityForHost("b.test"); // made anew; c makes room now
    EXPECT_NE(bAgain.cert.get(), b.cert.get());
    EXPECT_EQ(bAgain.cert->commonName(), "b.test");
    EXPECT_EQ(pool.count(), 3u);

    // A flood of names never holds more than the bound.
    for (int i = 0; i < 20; ++i) pool.identityForHost("flood" + std::to_string(i) + ".test");
    EXPECT_EQ(pool.count(), 3u);
    EXPECT_EQ(pool.identityForHost("flood19.test").cert->commonName(), "flood19.test");
}

TEST(SecIndentityPool, FailedCreationRaisesToTheCaller) {
    const auto& root = TlsTest::sharedRoot();
    // A root whose key holds only the public half cannot sign.
    EVP_PKEY* publicOnly = TlsTest::publicHalf(*root.key);
    ASSERT_NE(publicOnly, nullptr);
    SecIndentityPool pool(KeyCertPair{std::make_shared<PrivateKey>(publicOnly), root.cert});
    EXPECT_THROW(pool.identityForHost("example.test"), OpenSSLError);
    EXPECT_THROW(pool.identityForHost("example.test"), OpenSSLError);
}
