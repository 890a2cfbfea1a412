#include "CoreTolvan/TLS/AbstractIO.h"
#include "CoreTolvan/TLS/OpenSSLError.h"
#include "CoreTolvan/TLS/SSLAbstractServer.h"
#include "CoreTolvan/TLS/SSLError.h"
#include "TlsTestSupport.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

using namespace CoreTolvan;

TEST(AbstractIO, ReadAllDrainsAWritableBufferInChunks) {
    auto io = AbstractIO::initMemory();
    std::vector<std::uint8_t> data(20'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    io.write(data);
    EXPECT_EQ(io.readAll(), data);
    EXPECT_EQ(BIO_pending(io.bio()), 0);
    // Drained: empty, and still no error.
    EXPECT_TRUE(io.readAll().empty());
}

TEST(AbstractIO, EmptyReadsAndWrites) {
    auto io = AbstractIO::initMemory();
    EXPECT_TRUE(io.readAll().empty());
    EXPECT_TRUE(io.readAvailable().empty());
    io.write({});
    EXPECT_EQ(BIO_pending(io.bio()), 0);
}

TEST(AbstractIO, ReadAllOfAReadOnlyBufferEndsInReadFailure) {
    // A read-only buffer reports its end without the retry flag: not a drained pipe but a failure.
    auto io = AbstractIO::initWithData(TlsTest::bytes("abc"));
    try {
        io.readAll();
        FAIL() << "no error";
    } catch (const AbstractIO::Error& e) {
        EXPECT_EQ(e.kind(), AbstractIO::Error::Kind::readFailure);
        EXPECT_EQ(e.lastReturn(), 0);
        EXPECT_STREQ(e.what(), "Failed to read data from OpenSSL BIO. (0)");
    }
}

TEST(AbstractIO, WriteToAReadOnlyBufferFails) {
    auto io = AbstractIO::initWithData(TlsTest::bytes("abc"));
    EXPECT_THROW(io.write(TlsTest::bytes("x")), AbstractIO::Error);
    EXPECT_EQ(TlsTest::text(io.readAvailable()), "abc");
}

TEST(AbstractIO, ReadAvailableGivesExactlyThePEMText) {
    const auto& root = TlsTest::sharedRoot();
    auto io = AbstractIO::initMemory();
    ASSERT_EQ(PEM_write_bio_X509(io.bio(), root.cert->x509()), 1);
    const auto pem = TlsTest::text(io.readAvailable());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
    EXPECT_EQ(pem, TlsTest::text(root.cert->pemData()));
}

TEST(AbstractIO, UnownedBufferIsLeftToItsOwner) {
    BIO* bio = BIO_new(BIO_s_mem());
    {
        AbstractIO io(bio, false);
        io.write(TlsTest::bytes("kept"));
    }
    char buffer[8] = {};
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 4);
    BIO_free(bio);
}

TEST(TLSErrors, Descriptions) {
    struct Row {
        const char* covers;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"write failure", AbstractIO::Error::writeFailure(-2).what(), "Failed to write data to OpenSSL BIO. (-2)"},
        {"read failure", AbstractIO::Error::readFailure(-1).what(), "Failed to read data from OpenSSL BIO. (-1)"},
        {"handshake or write", SSLError(1).what(), "OpenSSL (1)"},
        {"engine read", SSLAbstractServer::Error::readFailure(5).what(), "Failed to read from OpenSLL SSL Context. (5)"},
        {"close-notify", SSLAbstractServer::Error::closedGracefully().what(), "The connection has been closed gracefully."},
    };
    for (const auto& row : rows) EXPECT_EQ(row.text, row.expected) << row.covers;
    EXPECT_EQ(OpenSSLError::unknown(), OpenSSLError(OpenSSLError::Code::unknown));
    EXPECT_FALSE(OpenSSLError::unknown() == OpenSSLError(OpenSSLError::Code::initError));
}
