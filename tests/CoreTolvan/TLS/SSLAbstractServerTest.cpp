#include "CoreTolvan/TLS/OpenSSLError.h"
#include "CoreTolvan/TLS/SSLAbstractServer.h"
#include "CoreTolvan/TLS/SSLError.h"
#include "CoreTolvan/TLS/SecIndentityPool.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "TlsTestSupport.h"
#include "tests/Support/LogRecorder.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

using namespace CoreTolvan;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The engine's delegate: records what the engine reported, on which queue, in which order.
class Recorder final : public SSLAbstractServerDelegate {
public:
    explicit Recorder(const SerialQueue& queue) : queue_(queue) {}

    void didDecrypt(Bytes data) override {
        record("didDecrypt", [&] { plain.insert(plain.end(), data.begin(), data.end()); });
    }
    void sendEncrypted(Bytes data) override {
        record("sendEncrypted", [&] { toClient.insert(toClient.end(), data.begin(), data.end()); });
    }
    void tlsDidClose(std::exception_ptr e) override {
        record("tlsDidClose", [&] {
            ++closes;
            error = e;
        });
    }

    Bytes takeEncrypted() {
        std::lock_guard lock(mutex);
        return std::exchange(toClient, {});
    }
    // Waits a little for the next report; true when one came.
    bool waitForChange(unsigned long seen, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return version != seen; });
    }
    unsigned long currentVersion() {
        std::lock_guard lock(mutex);
        return version;
    }
    template <typename F>
    auto read(F f) {
        std::lock_guard lock(mutex);
        return f();
    }

    std::mutex mutex;
    Bytes toClient;
    Bytes plain;
    std::vector<std::string> events;
    int closes = 0;
    std::exception_ptr error;
    bool calledOffQueue = false;

private:
    template <typename F>
    void record(const char* event, F change) {
        {
            std::lock_guard lock(mutex);
            if (!queue_.isCurrent()) calledOffQueue = true;
            events.emplace_back(event);
            change();
            ++version;
        }
        changed.notify_all();
    }

    const SerialQueue& queue_;
    std::condition_variable changed;
    unsigned long version = 0;
};

// An OpenSSL client over memory buffers that trusts only the given root.
class TestClient {
public:
    struct Options {
        std::optional<std::string> serverName;
        std::string verifyName; // empty: no name check
        bool verifyIsIP = false;
        int maxVersion = 0;
        const char* cipherList = nullptr;
    };

    TestClient(const X509Certificate& trusted, const Options& options) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), trusted.x509());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (options.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
        if (options.cipherList) SSL_CTX_set_cipher_list(ctx_, options.cipherList);
        ssl = SSL_new(ctx_);
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, rbio_, wbio_);
        SSL_set_connect_state(ssl);
        if (options.serverName) SSL_set_tlsext_host_name(ssl, options.serverName->c_str());
        if (!options.verifyName.empty()) {
            if (options.verifyIsIP) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.verifyName.c_str());
            } else {
                SSL_set1_host(ssl, options.verifyName.c_str());
            }
        }
    }
    ~TestClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx_);
    }

    void feed(const Bytes& data) { BIO_write(rbio_, data.data(), static_cast<int>(data.size())); }
    bool hasOutput() const { return BIO_pending(wbio_) > 0; }
    Bytes output() {
        Bytes out(static_cast<std::size_t>(BIO_pending(wbio_)));
        if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
        return out;
    }
    // 1 when the handshake is done, 0 while it goes on, -1 when it failed.
    int handshakeStep() {
        const int result = SSL_do_handshake(ssl);
        if (result == 1) return 1;
        const int code = SSL_get_error(ssl, result);
        return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    void write(const Bytes& data) { ASSERT_EQ(SSL_write(ssl, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size())); }
    // Appends the plaintext that arrived to `received`.
    void read() {
        std::uint8_t buffer[16384];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) sawCloseNotify = true;
    }
    std::string peerCommonName() {
        X509* peer = SSL_get1_peer_certificate(ssl);
        if (!peer) return {};
        X509Certificate cert(peer);
        return cert.commonName().value_or("");
    }

    SSL* ssl = nullptr;
    Bytes received;
    bool sawCloseNotify = false;

private:
    SSL_CTX* ctx_ = nullptr;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

template <typename E>
const E* errorAs(const std::exception_ptr& error, std::optional<E>& storage) {
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        storage.emplace(e);
        return &*storage;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

class SSLAbstractServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy = std::make_shared<SerialQueue>("test.proxy");
        pool = std::make_shared<SecIndentityPool>(TlsTest::sharedRoot());
        recorder = std::make_shared<Recorder>(*proxy);
    }
    void TearDown() override { release(); }

    // The engine is used from the proxy queue, as the TLS layer does.
    void start(const std::string& host) {
        std::exception_ptr failure;
        proxy->sync([&] {
            try {
                server = SSLAbstractServer::make(pool, host, *proxy);
                server->setDelegate(recorder);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    }
    void release() {
        if (!proxy) return;
        proxy->sync([&] { server.reset(); });
        settle();
    }
    void newConnection(const std::string& host) {
        release();
        recorder = std::make_shared<Recorder>(*proxy);
        start(host);
    }
    // Lets every step already posted run, and every report it posted reach the delegate.
    void settle() {
        proxy->sync([] {});
        SSLAbstractServer::tlsQueue().sync([] {});
        proxy->sync([] {});
    }
    void input(Bytes data) {
        proxy->async([weak = std::weak_ptr(server), data = std::move(data)]() mutable {
            if (auto s = weak.lock()) s->input(std::move(data));
        });
    }
    void writePlain(Bytes data) {
        proxy->async([weak = std::weak_ptr(server), data = std::move(data)]() mutable {
            if (auto s = weak.lock()) s->writePlain(std::move(data));
        });
    }
    void closeServer() {
        proxy->async([weak = std::weak_ptr(server)] {
            if (auto s = weak.lock()) s->close();
        });
    }

    // Carries bytes between the client and the engine until `done` holds; false after the timeout.
    bool drive(TestClient& client, const std::function<bool()>& done, std::chrono::seconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto seen = recorder->currentVersion();
            if (client.hasOutput()) input(client.output());
            if (auto in = recorder->takeEncrypted(); !in.empty()) client.feed(in);
            if (done()) return true;
            if (client.hasOutput()) continue;
            if (std::chrono::steady_clock::now() > deadline) return false;
            recorder->waitForChange(seen, 50ms);
        }
    }
    // True when the client's handshake succeeded.
    bool handshake(TestClient& client) {
        int step = 0;
        EXPECT_TRUE(drive(client, [&] { return (step = client.handshakeStep()) != 0; })) << "handshake timed out";
        if (step == 1) drive(client, [&] { return !client.hasOutput(); });
        return step == 1;
    }
    TestClient::Options verifying(const std::string& name) {
        TestClient::Options options;
        options.serverName = name;
        options.verifyName = name;
        return options;
    }

    std::shared_ptr<SerialQueue> proxy;
    std::shared_ptr<SecIndentityPool> pool;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<SSLAbstractServer> server;
};

TEST_F(SSLAbstractServerTest, HandshakeVerifiesAndCarriesDataBothWays) {
    start("example.test");
    TestClient client(*TlsTest::sharedRoot().cert, verifying("example.test"));
    ASSERT_TRUE(handshake(client));
    EXPECT_EQ(SSL_get_verify_result(client.ssl), X509_V_OK);
    EXPECT_EQ(client.peerCommonName(), "example.test");

    // Larger than one 8192-byte read on either side.
    const auto up = pattern(100'000, 1);
    client.write(up);
    ASSERT_TRUE(drive(client, [&] { return recorder->read([&] { return recorder->plain.size() >= up.size(); }); }));
    EXPECT_EQ(recorder->read([&] { return recorder->plain; }), up);

    const auto down = pattern(70'000, 2);
    writePlain(down);
    writePlain(TlsTest::bytes("tail"));
    auto expected = down;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    ASSERT_TRUE(drive(client, [&] {
        client.read();
        return client.received.size() >= expected.size();
    }));
    EXPECT_EQ(client.received, expected);

    // The client's close-notify ends the session without an error.
    SSL_shutdown(client.ssl);
    ASSERT_TRUE(drive(client, [&] { return recorder->read([&] { return recorder->closes == 1; }); }));
    settle();
    recorder->read([&] {
        EXPECT_EQ(recorder->closes, 1);
        EXPECT_FALSE(recorder->error);
        EXPECT_FALSE(recorder->calledOffQueue);
    });
}

TEST_F(SSLAbstractServerTest, ServerNameChoosesTheCertificate) {
    struct Row {
        const char* covers;
        const char* tunnelHost;
        std::optional<std::string> serverName;
        const char* presented; // common name of the certificate the client gets
        const char* verifyAs;
        bool isIP;
    };
    const Row rows[] = {
        {"hello names the tunnel's host", "example.test", "example.test", "example.test", "example.test", false},
        {"hello names another host", "example.test", "other.test", "other.test", "other.test", false},
        {"hello without a name", "example.test", std::nullopt, "example.test", "example.test", false},
        {"tunnel to an address, hello names a host", "10.0.0.1", "example.test", "example.test", "example.test", false},
        {"tunnel to an IPv4 address", "10.0.0.1", std::nullopt, "10.0.0.1", "10.0.0.1", true},
        {"tunnel to a bracketed IPv6 address", "[::1]", std::nullopt, "[::1]", "::1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.covers);
        newConnection(row.tunnelHost);
        TestClient::Options options;
        options.serverName = row.serverName;
        options.verifyName = row.verifyAs;
        options.verifyIsIP = row.isIP;
        TestClient client(*TlsTest::sharedRoot().cert, options);
        ASSERT_TRUE(handshake(client));
        EXPECT_EQ(SSL_get_verify_result(client.ssl), X509_V_OK);
        EXPECT_EQ(client.peerCommonName(), row.presented);

        // What was presented is what the pool keeps for that name: a later connection gets it again.
        X509* peer = SSL_get1_peer_certificate(client.ssl);
        ASSERT_NE(peer, nullptr);
        std::shared_ptr<X509Certificate> cached;
        SSLAbstractServer::tlsQueue().sync([&] { cached = pool->identityForHost(row.presented).cert; });
        EXPECT_EQ(X509_cmp(peer, cached->x509()), 0);
        X509_free(peer);
    }
    // Every distinct name got its own certificate: the tunnel hosts and the names of the hellos.
    std::set<std::string> serials;
    SSLAbstractServer::tlsQueue().sync([&] {
        for (const char* name : {"example.test", "other.test", "10.0.0.1", "[::1]"}) {
            char* hex = i2s_ASN1_INTEGER(nullptr, X509_get0_serialNumber(pool->identityForHost(name).cert->x509()));
            serials.insert(hex);
            OPENSSL_free(hex);
        }
    });
    EXPECT_EQ(serials.size(), 4u);
}

TEST_F(SSLAbstractServerTest, PlaintextWrittenBeforeTheHandshakeFollowsItInOrder) {
    start("example.test");
    writePlain(TlsTest::bytes("first "));
    writePlain(TlsTest::bytes("second "));
    TestClient client(*TlsTest::sharedRoot().cert, verifying("example.test"));
    ASSERT_TRUE(handshake(client));
    writePlain(TlsTest::bytes("third"));
    ASSERT_TRUE(drive(client, [&] {
        client.read();
        return client.received.size() >= 18;
    }));
    EXPECT_EQ(TlsTest::text(client.received), "first second third");
}

TEST_F(SSLAbstractServerTest, CloseNotifyDeliversWhatCameWithIt) {
    start("example.test");
    TestClient client(*TlsTest::sharedRoot().cert, verifying("example.test"));
    ASSERT_TRUE(handshake(client));
    // The last data and the close-notify reach the engine in one piece.
    client.write(TlsTest::bytes("last words"));
    SSL_shutdown(client.ssl);
    input(client.output());
    settle();
    recorder->read([&] {
        EXPECT_EQ(TlsTest::text(recorder->plain), "last words");
        EXPECT_EQ(recorder->closes, 1);
        EXPECT_FALSE(recorder->error);
        ASSERT_GE(recorder->events.size(), 2u);
        EXPECT_EQ(recorder->events[recorder->events.size() - 2], "didDecrypt");
        EXPECT_EQ(recorder->events.back(), "tlsDidClose");
    });
}

TEST_F(SSLAbstractServerTest, CloseOnAnActiveSessionSendsCloseNotifyFirst) {
    start("example.test");
    TestClient client(*TlsTest::sharedRoot().cert, verifying("example.test"));
    ASSERT_TRUE(handshake(client));
    closeServer();
    settle();
    recorder->read([&] {
        EXPECT_EQ(recorder->closes, 1);
        EXPECT_FALSE(recorder->error);
        ASSERT_GE(recorder->events.size(), 2u);
        EXPECT_EQ(recorder->events[recorder->events.size() - 2], "sendEncrypted");
        EXPECT_EQ(recorder->events.back(), "tlsDidClose");
    });
    client.feed(recorder->takeEncrypted());
    client.read();
    EXPECT_TRUE(client.sawCloseNotify);

    // Done is final: more bytes, more plaintext and another close produce nothing.
    const auto eventsBefore = recorder->read([&] { return recorder->events.size(); });
    input(TlsTest::bytes("\x17\x03\x03\x00\x05hello"));
    writePlain(TlsTest::bytes("more"));
    closeServer();
    settle();
    EXPECT_EQ(recorder->read([&] { return recorder->events.size(); }), eventsBefore);
    EXPECT_EQ(recorder->read([&] { return recorder->closes; }), 1);
}

TEST_F(SSLAbstractServerTest, CloseDuringTheHandshakeSendsNothing) {
    start("example.test");
    TestClient client(*TlsTest::sharedRoot().cert, verifying("example.test"));
    ASSERT_EQ(client.handshakeStep(), 0);
    input(client.output());
    settle();
    const auto sentBefore = recorder->read([&] { return recorder->toClient.size(); });
    EXPECT_GT(sentBefore, 0u) << "the server answered the hello";
    closeServer();
    settle();
    recorder->read([&] {
        EXPECT_EQ(recorder->toClient.size(), sentBefore);
        EXPECT_EQ(recorder->events.back(), "tlsDidClose");
        EXPECT_EQ(recorder->closes, 1);
        EXPECT_FALSE(recorder->error);
    });
}

TEST_F(SSLAbstractServerTest, BadClientBytesFailTheHandshake) {
    struct Row {
        const char* covers;
        Bytes bytes;
    };
    Bytes junkHello = {0x16, 0x03, 0x01, 0x00, 0x20};
    const auto junk = pattern(0x20, 9);
    junkHello.insert(junkHello.end(), junk.begin(), junk.end());
    const Row rows[] = {
        {"not TLS at all", TlsTest::bytes("GET / HTTP/1.1\r\nHost: example.test\r\n\r\n")},
        {"a handshake record of junk", junkHello},
        {"a record longer than TLS allows", {0x16, 0x03, 0x01, 0xff, 0xff, 0x01}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.covers);
        newConnection("example.test");
        TolvanTest::LogRecorder logged;
        testing::internal::CaptureStdout();
        input(row.bytes);
        settle();
        const auto printed = testing::internal::GetCapturedStdout();
        recorder->read([&] {
            EXPECT_EQ(recorder->closes, 1);
            std::optional<SSLError> storage;
            const auto* error = errorAs<SSLError>(recorder->error, storage);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->cError(), SSL_ERROR_SSL);
            // The step ends before anything is sent, alerts included.
            EXPECT_TRUE(recorder->toClient.empty());
        });
        EXPECT_FALSE(logged.lines().empty()) << "the OpenSSL error queue is logged";
        EXPECT_EQ(printed, "") << "and never printed: standard output is the program's status channel";
    }
}

TEST_F(SSLAbstractServerTest, ClientOfferingOnlyOtherCiphersIsRefused) {
    start("example.test");
    TestClient::Options options = verifying("example.test");
    options.maxVersion = TLS1_2_VERSION;
    options.cipherList = "aNULL:@SECLEVEL=0";
    TestClient client(*TlsTest::sharedRoot().cert, options);
    TolvanTest::LogRecorder logged;
    testing::internal::CaptureStdout();
    ASSERT_EQ(client.handshakeStep(), 0);
    input(client.output());
    settle();
    const auto printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.text().find("no shared cipher"), std::string::npos) << logged.text();
    EXPECT_EQ(printed, "");
    recorder->read([&] {
        std::optional<SSLError> storage;
        const auto* error = errorAs<SSLError>(recorder->error, storage);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->cError(), SSL_ERROR_SSL);
    });
}

TEST_F(SSLAbstractServerTest, TruncatedRecordWaitsForTheRest) {
    start("example.test");
    TestClient client(*TlsTest::sharedRoot().cert, verifying("example.test"));
    ASSERT_EQ(client.handshakeStep(), 0);
    auto hello = client.output();
    ASSERT_GT(hello.size(), 10u);
    const Bytes rest(hello.begin() + 10, hello.end());
    hello.resize(10);
    input(hello);
    settle();
    EXPECT_TRUE(recorder->read([&] { return recorder->events.empty(); }));
    input(rest);
    ASSERT_TRUE(handshake(client));
    EXPECT_EQ(recorder->read([&] { return recorder->closes; }), 0);
}

TEST_F(SSLAbstractServerTest, ClientVanishingMidHandshakeFreesEverything) {
    struct Row {
        const char* covers;
        std::size_t helloBytes; // how much of the hello arrived before the client vanished
    };
    for (const Row& row : {Row{"the whole hello", SIZE_MAX}, Row{"part of a record", 7}}) {
        SCOPED_TRACE(row.covers);
        newConnection("example.test");
        TestClient client(*TlsTest::sharedRoot().cert, verifying("example.test"));
        ASSERT_EQ(client.handshakeStep(), 0);
        auto hello = client.output();
        hello.resize(std::min(hello.size(), row.helloBytes));
        input(hello);
        settle();
        std::weak_ptr<SSLAbstractServer> weak = server;
        // The layer above drops the engine when the socket goes; a step still queued finds nothing.
        input(TlsTest::bytes("more"));
        release();
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(recorder->read([&] { return recorder->closes; }), 0);
    }
}

// A step on the TLS queue holds the engine while it runs, so the proxy queue it reports to can be
// gone by then (the proxy torn down, a quit): what it has to report goes nowhere. It was posted to
// the freed queue.
TEST_F(SSLAbstractServerTest, AStepRunningAfterItsQueueWentReportsNothing) {
    start("example.test");
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    SSLAbstractServer::tlsQueue().async([opened] { opened.wait(); });
    server->close();
    proxy.reset();
    gate.set_value();
    SSLAbstractServer::tlsQueue().sync([] {});
    EXPECT_EQ(recorder->read([&] { return recorder->closes; }), 0);
    server.reset();
}

TEST_F(SSLAbstractServerTest, CreationFailsWithThePoolsError) {
    EVP_PKEY* publicOnly = TlsTest::publicHalf(*TlsTest::sharedRoot().key);
    pool = std::make_shared<SecIndentityPool>(
        KeyCertPair{std::make_shared<PrivateKey>(publicOnly), TlsTest::sharedRoot().cert});
    EXPECT_THROW(start("example.test"), OpenSSLError);
    EXPECT_EQ(server, nullptr);
}
