// HTTPS through intercepted CONNECT tunnels, end to end: real TLS clients (libcurl, OpenSSL)
// trusting only the proxy's root, the proxy, and a local TLS origin of ours.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/LogRecorder.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsCurl.h"
#include "tests/Support/TlsTunnelClient.h"

#include "CoreTolvan/Proxy/TLSLayer.h"
#include "CoreTolvan/TLS/AbstractIO.h"
#include "CoreTolvan/TLS/PrivateKey.h"
#include "CoreTolvan/TLS/SSLAbstractServer.h"
#include "CoreTolvan/TLS/SSLError.h"
#include "CoreTolvan/TLS/X509Certificate.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>


using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

std::string rootPEM() {
    const auto pem = testRootCA().cert->pemData();
    return {pem.begin(), pem.end()};
}

class Intercept : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.callbacks->intercept = true;
        ASSERT_TRUE(proxy.start());
    }

    // Sends the upstream connection of every request to the local origin, whatever its URL says.
    void routeEverythingToOrigin() {
        const auto port = origin.port();
        proxy.delegate->onRequest = [port](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
            done(RequestInterception::proceed(std::move(request), OverridedTarget{"127.0.0.1", port}));
        };
    }

    OriginServer origin{[](const ReceivedRequest& r) {
                            auto reply = Reply::fixed(200, "origin says hi to " + r.target);
                            if (r.header("Connection") == "close") reply.end = Reply::End::close;
                            return reply;
                        },
                        true};
    ProxyHarness proxy;
};

} // namespace

TEST_F(Intercept, HttpsClientTrustingOnlyTheRootGetsTheOriginsBody) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const auto url = "https://" + host + ":" + std::to_string(origin.port()) + "/path?q=1";
        const auto result = performTlsCurl(url, proxy.proxyURL(), rootPEM());
        EXPECT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "origin says hi to /path?q=1");
    }
    const auto heads = proxy.delegate->records();
    std::vector<std::string> urls;
    for (const auto& r : heads) {
        if (r.kind == "requestHead") urls.push_back(r.requestHead->url);
    }
    const auto port = std::to_string(origin.port());
    EXPECT_EQ(urls, (std::vector<std::string>{"https://localhost:" + port + "/path?q=1",
                                              "https://127.0.0.1:" + port + "/path?q=1"}));
    ASSERT_TRUE(origin.waitForRequests(2));
    EXPECT_EQ(origin.requests()[0].header("Host"), "localhost:" + port);
}

// The names under "localhost" with the final dot of a fully qualified name, through a tunnel: the
// client's TLS and the request inside reach the loopback origin, which is told the name as the
// client wrote it. The request failed "curl (6) Couldn't resolve host name" and the client had a
// 502 for it.
TEST_F(Intercept, NamesUnderLocalhostWithAFinalDotReachTheLoopback) {
    const auto port = std::to_string(origin.port());
    for (const std::string host : {"localhost.", "app.localhost."}) {
        SCOPED_TRACE(host);
        const auto result = performTlsCurl("https://" + host + ":" + port + "/named", proxy.proxyURL(), rootPEM());
        EXPECT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.body, "origin says hi to /named");
        ASSERT_FALSE(origin.requests().empty());
        EXPECT_EQ(origin.requests().back().header("Host"), host + ":" + port);
    }
}

TEST_F(Intercept, FlowURLsLeaveOutOnlyTheDefaultPort) {
    routeEverythingToOrigin();
    const struct {
        std::string url;
        std::string flowURL;
    } cases[] = {
        {"https://example.test/a?b", "https://example.test/a?b"},
        {"https://example.test:443/c", "https://example.test/c"},
        {"https://example.test:8443/a?b", "https://example.test:8443/a?b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto result = performTlsCurl(c.url, proxy.proxyURL(), rootPEM());
        EXPECT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200);
    }
    std::vector<std::string> urls;
    for (const auto& r : proxy.delegate->records()) {
        if (r.kind == "requestHead") urls.push_back(r.requestHead->url);
    }
    ASSERT_EQ(urls.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(urls[i], cases[i].flowURL);
}

TEST_F(Intercept, TheRequestInsideTakesThePlainRoadAndTheSessionEndsWithCloseNotify) {
    routeEverythingToOrigin();
    TlsTunnelClient client(proxy.port());
    EXPECT_EQ(client.connectThrough("example.test:443"),
              "HTTP/1.1 200 Connection Established\r\nProxy-Connection: Close\r\n\r\n");
    ASSERT_TRUE(client.handshake({"example.test", rootPEM(), "example.test"})) << client.error();
    EXPECT_EQ(client.peerCommonName(), "example.test");
    EXPECT_EQ(client.peerIssuerCommonName(), "Tolvan Test CA");
    // Body bytes in the same record as the head, and a pipelined second request that is ignored.
    ASSERT_TRUE(client.send("POST /form HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n\r\nhello"
                            "GET /ignored HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    const auto response = client.readUntilClosed();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
    EXPECT_TRUE(response.ends_with("origin says hi to /form")) << response;
    EXPECT_TRUE(client.sawCloseNotify());
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.requests()[0].body, "hello");
    EXPECT_EQ(proxy.delegate->first("requestHead")->requestHead->url, "https://example.test/form");
    EXPECT_TRUE(proxy.waitForNoClientSockets());
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(Intercept, WhatTheClientSentRightBeforeClosingIsStillDecryptedAndParsed) {
    routeEverythingToOrigin();
    auto heads = [&] {
        std::vector<std::string> urls;
        for (const auto& r : proxy.delegate->records()) {
            if (r.kind == "requestHead") urls.push_back(r.requestHead->url);
        }
        return urls;
    };
    for (std::size_t round = 1; round <= 5; ++round) {
        TlsTunnelClient client(proxy.port());
        client.connectThrough("example.test:443");
        ASSERT_TRUE(client.handshake({"example.test", rootPEM(), "example.test"})) << client.error();
        ASSERT_TRUE(client.send("GET /last/" + std::to_string(round) + " HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        // The end of the connection comes right behind the request, without a close-notify.
        client.shutdownWrite();
        EXPECT_TRUE(waitUntil([&] { return heads().size() == round; })) << "request " << round << " was lost";
    }
    EXPECT_EQ(heads().back(), "https://example.test/last/5");
}

TEST_F(Intercept, IgnoredTunnelsShowTheOriginsOwnCertificateEndToEnd) {
    proxy.callbacks->intercept = false;
    const auto& origin_identity = selfSignedIdentity();
    TlsTunnelClient client(proxy.port());
    client.connectThrough("127.0.0.1:" + std::to_string(origin.port()));
    ASSERT_TRUE(client.handshake({"localhost", origin_identity.certificatePEM, "localhost"})) << client.error();
    EXPECT_EQ(client.peerCertificatePEM(), origin_identity.certificatePEM);
    client.send("GET /direct HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.readUntilClosed().ends_with("origin says hi to /direct"));
    // Nothing was decrypted, so nothing was recorded.
    EXPECT_FALSE(proxy.delegate->first("requestHead"));

    // A client that trusts only the root cannot talk to the origin through an ignored tunnel.
    const auto refused = performTlsCurl(origin.url("/x"), proxy.proxyURL(), rootPEM());
    EXPECT_NE(refused.code, 0);
}

TEST_F(Intercept, ClientThatDoesNotTrustTheRootFailsAndOthersAreServed) {
    TlsTunnelClient untrusting(proxy.port());
    untrusting.connectThrough("localhost:" + std::to_string(origin.port()));
    EXPECT_FALSE(untrusting.handshake({"localhost", selfSignedIdentity().certificatePEM, "localhost"}));
    EXPECT_NE(untrusting.error().find("certificate verify failed"), std::string::npos) << untrusting.error();

    const auto result = performTlsCurl("https://localhost:" + std::to_string(origin.port()) + "/other",
                                        proxy.proxyURL(), rootPEM());
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.body, "origin says hi to /other");
    // The refused client's alert ended its tunnel: every socket goes, and it left no flow.
    EXPECT_TRUE(proxy.waitForNoClientSockets());
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(proxy.delegate->kinds(1).front(), "requestHead");
    EXPECT_EQ(proxy.delegate->records().front().requestHead->url,
              "https://localhost:" + std::to_string(origin.port()) + "/other");
}

TEST_F(Intercept, ABrokenHandshakeIsLoggedAndLeavesStandardOutputAlone) {
    LogRecorder logged;
    testing::internal::CaptureStdout();
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send("CONNECT localhost:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n"));
    client.readUntil("\r\n\r\n");
    // A handshake record whose message is not a hello.
    ASSERT_TRUE(client.send(std::string("\x16\x03\x01\x00\x08\x0f\x00\x00\x04junk", 13)));
    client.readUntilClosed();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(proxy.waitForNoClientSockets());
    SSLAbstractServer::tlsQueue().sync([] {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "standard output carries the program's status lines only";
    EXPECT_NE(logged.text().find("TLS error localhost initiate abstractTLS"), std::string::npos) << logged.text();
    EXPECT_NE(logged.text().find("unexpected message"), std::string::npos) << "the error queue is logged";
}

TEST_F(Intercept, AHostKeepsItsCertificateAndAnotherServerNameGetsItsOwn) {
    auto handshake = [&](const std::string& serverName) {
        TlsTunnelClient client(proxy.port());
        client.connectThrough("localhost:" + std::to_string(origin.port()));
        EXPECT_TRUE(client.handshake({serverName, rootPEM(), serverName.empty() ? "localhost" : serverName}))
            << client.error();
        return std::make_pair(client.peerCommonName(), client.peerSerial());
    };
    const auto first = handshake("localhost");
    const auto second = handshake("localhost");
    const auto noName = handshake("");
    const auto other = handshake("other.test");
    EXPECT_EQ(first.first, "localhost");
    EXPECT_EQ(second, first) << "a cached host got a new certificate";
    EXPECT_EQ(noName, first) << "a hello without a name gets the tunnel host's certificate";
    EXPECT_EQ(other.first, "other.test");
    EXPECT_NE(other.second, first.second);
    EXPECT_EQ(handshake("other.test"), other);
}

TEST_F(Intercept, DecryptedBytesThatAreNotHTTPAreRelayedOverTLS) {
    EchoServer echo(true);
    TlsTunnelClient client(proxy.port());
    client.connectThrough("127.0.0.1:" + std::to_string(echo.port()));
    ASSERT_TRUE(client.handshake({"", rootPEM(), "127.0.0.1"})) << client.error();
    const std::string bytes("\x00\x01 not http \xff", 14);
    ASSERT_TRUE(client.send(bytes));
    EXPECT_EQ(client.read(bytes.size()), bytes);
    EXPECT_EQ(echo.received(), bytes);
    EXPECT_FALSE(proxy.delegate->first("requestHead"));
}

namespace {

// Settings whose root cannot sign: no leaf certificate can be made.
class UnsigningCallbacks final : public ProxyServerCallbacks {
public:
    bool shouldStreamBody(const HTTPResponseHead&, std::span<const std::uint8_t>) const override { return false; }
    std::uint16_t listenPort() const override { return 0; }
    std::optional<UpstreamProxy> upstreamProxy() const override { return std::nullopt; }
    KeyCertPair caPair() const override {
        // Made from the encoding: the certificate's own cached key may still hold the private half.
        const auto& root = testRootCA();
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(X509_get0_pubkey(root.cert->x509()), &der);
        const unsigned char* cursor = der;
        EVP_PKEY* publicOnly = d2i_PUBKEY(nullptr, &cursor, length);
        OPENSSL_free(der);
        return {std::make_shared<PrivateKey>(publicOnly), root.cert};
    }
    bool shouldInterceptTunnel(const std::string&, std::uint16_t) const override { return true; }
    bool verifyUpstreamTLS() const override { return false; }
    bool allowRemoteClients() const override { return false; }
};

} // namespace

TEST(InterceptFailure, NoCertificateForTheHostEndsTheTunnelAndTheProxyGoesOn) {
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "plain"); });
    SerialQueue queue("ProxyServer delegate queue");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto server = ProxyServer::make(std::make_shared<UnsigningCallbacks>(), queue, delegate);
    std::uint16_t port = 0;
    queue.sync([&] {
        ASSERT_FALSE(server->start());
        port = server->listeningPort();
    });

    TlsTunnelClient client(port);
    client.connectThrough("localhost:443");
    EXPECT_FALSE(client.handshake({"localhost", std::nullopt, ""}));
    EXPECT_TRUE(client.peerCertificatePEM().empty());

    RawClient plain(port);
    plain.send("GET " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(plain.readUntilClosed().ends_with("plain"));
    server.reset();
    queue.sync([] {});
}

TEST(TLSLayer, EngineFailuresBecomeProxyErrorsWithTheirTexts) {
    EXPECT_EQ(TLSLayer::proxyError(std::make_exception_ptr(SSLError(1))).description, "OpenSSL (1)");
    EXPECT_EQ(TLSLayer::proxyError(std::make_exception_ptr(SSLAbstractServer::Error::readFailure(5))).description,
              "Failed to read from OpenSLL SSL Context. (5)");
    EXPECT_EQ(TLSLayer::proxyError(std::make_exception_ptr(AbstractIO::Error::writeFailure(-1))).description,
              "Failed to write data to OpenSSL BIO. (-1)");
}
