// CONNECT tunnels, the raw relay and the built-in pages host, through the real proxy; plus the
// small pure pieces they are made of.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/LogRecorder.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"

#include "CoreTolvan/HTTP/HTTPWriter.h"
#include "CoreTolvan/Proxy/BuiltInPages.h"
#include "CoreTolvan/Proxy/HTTPLayer.h"
#include "CoreTolvan/Proxy/HTTPRequest.h"
#include "CoreTolvan/Proxy/ProtocolHeadDetector.h"
#include "CoreTolvan/Proxy/ResponseData.h"
#include "CoreTolvan/Proxy/TunnelLayer.h"
#include "CoreTolvan/Util/Bundle.h"

#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

using namespace CoreTolvan;
using namespace TolvanTest;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string headOf(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

std::string bodyOf(const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

} // namespace

// MARK: - Pure pieces

TEST(ProtocolHeadDetector, DecidesByTheFirstBytes) {
    using R = ProtocolHeadDetector::DetectionResult;
    struct Case {
        const char* what;
        const std::vector<ProtocolHeadDetector::Bytes>* heads;
        std::vector<std::vector<std::uint8_t>> feeds;
        R result;
    };
    const auto* http = &ProtocolHeadDetector::httpMethodHeads();
    const auto* tls = &ProtocolHeadDetector::tlsHandshakeHeads();
    static const std::vector<ProtocolHeadDetector::Bytes> none;
    const Case cases[] = {
        {"a method cut short waits", http, {bytes("GE")}, R::undecided},
        {"then completed", http, {bytes("GE"), bytes("T /x")}, R::yes},
        {"lower case is not a method", http, {bytes("get ")}, R::no},
        {"CONNECT without its space waits", http, {bytes("CONNECT")}, R::undecided},
        {"CONNECT with another byte", http, {bytes("CONNECTX")}, R::no},
        {"nothing fed waits", http, {{}}, R::undecided},
        {"one TLS byte waits", tls, {{0x16}}, R::undecided},
        {"two TLS bytes wait", tls, {{0x16, 0x03}}, R::undecided},
        {"a TLS 1.0 record", tls, {{0x16, 0x03, 0x01, 0x02, 0x00}}, R::yes},
        {"record version 3.4 is not a head", tls, {{0x16, 0x03, 0x04}}, R::no},
        {"an SSLv2 hello is not a head", tls, {{0x80}}, R::no},
        {"no heads at all", &none, {bytes("GET ")}, R::no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProtocolHeadDetector detector(*c.heads);
        R result = R::undecided;
        for (const auto& feed : c.feeds) result = detector.feed(feed);
        EXPECT_EQ(result, c.result);
    }
    ProtocolHeadDetector detector(*http);
    detector.feed(bytes("GE"));
    detector.feed(bytes("T /x"));
    EXPECT_EQ(detector.fedData(), bytes("GET /x"));
}

TEST(TunnelLayer, ParsesConnectTargets) {
    struct Case {
        const char* text;
        std::optional<TunnelTarget> target;
    };
    const Case cases[] = {
        {"h:443", TunnelTarget{"h", 443}},
        {"[::1]:443", TunnelTarget{"[::1]", 443}},
        {":443", TunnelTarget{"", 443}},
        {"h:+80", TunnelTarget{"h", 80}},
        {"h:65535", TunnelTarget{"h", 65535}},
        {"h", std::nullopt},
        {"h:", std::nullopt},
        {"h:70000", std::nullopt},
        {"h:4a3", std::nullopt},
        {"h:-1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TunnelLayer::parseTarget(c.text), c.target);
    }
}

TEST(HTTPLayer, MakesOriginFormTargetsAbsoluteInsideTunnels) {
    struct Case {
        HTTPLayer::Position position;
        bool upgrade;
        const char* prefix;
    };
    const Case cases[] = {
        {HTTPLayer::Inside{"h", 443, true}, false, "https://h"},
        {HTTPLayer::Inside{"h", 8443, true}, false, "https://h:8443"},
        {HTTPLayer::Inside{"h", 80, false}, false, "http://h"},
        {HTTPLayer::Inside{"h", 443, false}, false, "http://h:443"},
        {HTTPLayer::Inside{"h", 443, true}, true, "wss://h"},
        {HTTPLayer::Inside{"h", 80, false}, true, "ws://h"},
        {HTTPLayer::Top{}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(c.upgrade ? HTTPLayer::absoluteURLPrefix("ws", "wss", c.position)
                            : HTTPLayer::absoluteURLPrefix("http", "https", c.position),
                  c.prefix);
    }
}

TEST(BuiltInPages, ResolvesPathsInsideTheHostFolderOnly) {
    struct Case {
        const char* path;
        std::optional<std::string> resolved;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/style.css", "/style.css"},
        {"/a/./b/../c.js", "/a/c.js"},
        {"/a/..", "/index.html"},
        {"//double//slash", "/double/slash"},
        {"/..", std::nullopt},
        {"/../../libcurl_ca/ca_certs.pem", std::nullopt},
        {"/a/../../x", std::nullopt},
        {"/a\\..\\..\\x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BuiltInPages::normalisedPath(c.path), c.resolved);
    }
    // The certificate host is one of the folder's entries.
    const auto hosts = Bundle::entries(BuiltInPages::folder);
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), BuiltInPages::certificateHostName), hosts.end());
}

TEST(ResponseData, PlainTextAnswers) {
    const auto answer = ResponseData::initWithText(502, "gone");
    EXPECT_EQ(answer.head.statusCode, 502u);
    EXPECT_EQ(answer.head.reasonPhrase, "Bad Gateway");
    EXPECT_EQ(answer.head.httpVersion, (HttpVersion{1, 1}));
    ASSERT_EQ(answer.head.headers.items.size(), 1u);
    EXPECT_EQ(answer.head.headers.items[0].field, "Content-Type");
    EXPECT_EQ(answer.head.headers.items[0].value, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, bytes("gone"));
    EXPECT_EQ(ResponseData::initWithText(599, "").head.reasonPhrase, "Unknown");
    EXPECT_TRUE(ResponseData::initWithText(599, "").body.empty());
}

TEST(HTTPRequest, ConnectToEntries) {
    EXPECT_EQ(HTTPRequest::connectToEntry({"h", 8080}), "::h:8080");
    EXPECT_EQ(HTTPRequest::connectToEntry({}), ":::");
    EXPECT_EQ(HTTPRequest::connectToEntry({std::nullopt, 81}), ":::81");
    EXPECT_EQ(HTTPRequest::connectToEntry({"::1", std::nullopt}), "::[::1]:");
}

// MARK: - Tunnels through the real proxy

class Tunnels : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }
    ProxyHarness proxy;
};

TEST_F(Tunnels, AnswersConnectWithExactlyTheEstablishedLines) {
    for (const std::string version : {"1.1", "1.0"}) {
        SCOPED_TRACE(version);
        EchoServer echo;
        RawClient client(proxy.port());
        client.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/" + version + "\r\nHost: x\r\n\r\n");
        EXPECT_EQ(client.readUntil("\r\n\r\n"),
                  "HTTP/" + version + " 200 Connection Established\r\nProxy-Connection: Close\r\n\r\n");
    }
    EXPECT_TRUE(proxy.delegate->records().empty());
}

TEST_F(Tunnels, InvalidTargetsGetNoAnswerAndTheConnectionEnds) {
    for (const char* target : {"h", "h:", "h:70000", "h:4a3"}) {
        SCOPED_TRACE(target);
        RawClient client(proxy.port());
        client.send(std::string("CONNECT ") + target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.readUntilClosed(), "");
        EXPECT_TRUE(client.closedByPeer());
    }
}

TEST_F(Tunnels, RelaysBytesThatAreNotHTTPUnchanged) {
    struct Case {
        const char* what;
        bool intercept;
        std::string bytes;
    };
    const Case cases[] = {
        // Not inspected: even a TLS handshake goes through unchanged.
        {"interception refused, TLS record", false, std::string("\x16\x03\x01\x00\x05hello\x00\xff", 12)},
        {"interception allowed, not TLS", true, std::string("\x00\x01" "binary\x00\xff", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy.callbacks->intercept = c.intercept;
        EchoServer echo;
        RawClient client(proxy.port());
        // The head and the first relayed bytes in one write: the tunnel must get them, not the parser.
        client.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n" + c.bytes);
        client.readUntil("\r\n\r\n");
        EXPECT_EQ(client.readUntil("\xff"), c.bytes);
        client.send("more");
        EXPECT_EQ(client.readUntil("more"), "more");
        client.close();
        EXPECT_TRUE(echo.waitForNoOpenConnections());
        EXPECT_EQ(echo.received(), c.bytes + "more");
    }
    EXPECT_TRUE(proxy.delegate->records().empty());
}

// The names under "localhost" are the loopback, whatever case and final dot they come with; the
// system resolver does not know them. The echo server listens on the IPv4 loopback only.
TEST_F(Tunnels, RelaysToNamesUnderLocalhost) {
    for (const std::string host : {"localhost", "app.localhost", "Dev.App.LOCALHOST."}) {
        SCOPED_TRACE(host);
        EchoServer echo;
        RawClient client(proxy.port());
        client.send("CONNECT " + host + ":" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping\xff");
        EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\nProxy-Connection: Close\r\n\r\n");
        EXPECT_EQ(client.readUntil("\xff"), "ping\xff");
        client.close();
        EXPECT_TRUE(echo.waitForNoOpenConnections());
        EXPECT_EQ(echo.received(), "ping\xff");
    }
}

// The client hears nothing; the log names the target and why it could not be reached.
TEST_F(Tunnels, TargetThatRefusesEndsTheClientConnectionSilently) {
    std::uint16_t deadPort;
    {
        EchoServer closed;
        deadPort = closed.port();
    }
    LogRecorder log;
    RawClient client(proxy.port());
    client.send("CONNECT 127.0.0.1:" + std::to_string(deadPort) + " HTTP/1.1\r\n\r\nxyz");
    EXPECT_EQ(client.readUntil("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\nProxy-Connection: Close\r\n\r\n");
    EXPECT_EQ(client.readUntilClosed(), "");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_NE(log.text().find("Tunnel not relayed: Failed to connect to 127.0.0.1 port " + std::to_string(deadPort) +
                              ": Connection refused"),
              std::string::npos)
        << log.text();
}

TEST_F(Tunnels, ClosingTheClientDropsTheTargetConnection) {
    EchoServer echo;
    RawClient client(proxy.port());
    client.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nping");
    client.readUntil("\r\n\r\n");
    EXPECT_EQ(client.readUntil("ping"), "ping");
    client.close();
    EXPECT_TRUE(echo.waitForNoOpenConnections());
}

TEST_F(Tunnels, PlainHTTPInsideATunnelIsParsedAndRecorded) {
    OriginServer origin([](const ReceivedRequest& r) { return Reply::fixed(200, "inside " + r.target); });
    RawClient client(proxy.port());
    client.send("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
    client.readUntil("\r\n\r\n");
    client.send("GET /a?b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto response = client.readUntilClosed();
    EXPECT_TRUE(response.ends_with("inside /a?b")) << response;
    const auto head = proxy.delegate->first("requestHead");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->requestHead->url, origin.url("/a?b"));
}

// MARK: - Built-in pages

class Pages : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    std::string fetch(const std::string& method, const std::string& path, const std::string& host = "tolvan.proxy",
                      const std::string& body = {}) {
        RawClient client(proxy.port());
        std::string request = method + " http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        client.send(request + "\r\n" + body);
        return client.readUntilClosed();
    }

    ProxyHarness proxy;
};

TEST_F(Pages, ServesTheHostsPagesWithTheirTypes) {
    const auto index = Bundle::dataAtPath("Pages/proxy/tolvan.proxy/index.html");
    ASSERT_TRUE(index);
    for (const std::string path : {"/", "", "/index.html?x=1"}) {
        SCOPED_TRACE(path);
        const auto response = fetch("GET", path);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
        EXPECT_NE(headOf(response).find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(headOf(response).find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(bodyOf(response), *index);
    }
    const auto css = fetch("GET", "/style.css");
    EXPECT_NE(headOf(css).find("Content-Type: text/css; charset=utf-8\r\n"), std::string::npos);
    // The method is not looked at; a request body is read and ignored.
    EXPECT_EQ(bodyOf(fetch("POST", "/", "tolvan.proxy", "ignored")), *index);
    EXPECT_TRUE(proxy.delegate->records().empty());
}

TEST_F(Pages, ServesTheRootCertificate) {
    const auto pem = fetch("GET", "/tolvan-ca.pem");
    EXPECT_TRUE(pem.starts_with("HTTP/1.1 200 OK\r\n")) << pem;
    EXPECT_NE(headOf(pem).find("Content-Type: application/x-pem-file\r\n"), std::string::npos);
    const auto expected = testRootCA().cert->pemData();
    EXPECT_EQ(bodyOf(pem), std::string(expected.begin(), expected.end()));

    const auto p12 = fetch("GET", "/tolvan-ca.p12");
    EXPECT_NE(headOf(p12).find("Content-Type: application/x-pkcs12\r\n"), std::string::npos);
    const auto der = bodyOf(p12);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* archive = d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(archive, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    ASSERT_EQ(PKCS12_parse(archive, nullptr, &key, &cert, &others), 1);
    EXPECT_EQ(key, nullptr);
    // Without a key the certificate is not "the key's": it comes among the others.
    X509* found = cert ? cert : (others && sk_X509_num(others) == 1 ? sk_X509_value(others, 0) : nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(X509_cmp(found, testRootCA().cert->x509()), 0);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
    PKCS12_free(archive);
}

TEST_F(Pages, AnswersNotFoundForAnythingOutsideTheFolder) {
    const char* paths[] = {
        "/missing.html",
        "/../../libcurl_ca/ca_certs.pem",
        "/%2e%2e/%2e%2e/libcurl_ca/ca_certs.pem",
        "/..%2f..%2flibcurl_ca%2fca_certs.pem",
        "/../tolvan.proxy/index.html/..",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const auto response = fetch("GET", path);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
        EXPECT_NE(headOf(response).find("Content-Length: 0\r\n"), std::string::npos);
        EXPECT_EQ(bodyOf(response), "");
    }
}

TEST_F(Pages, OtherHostsTakeTheNormalRoad) {
    proxy.delegate->onRequestHead = [](HTTPRequestHead&, std::int64_t) { return std::nullopt; };
    const auto response = fetch("GET", "/", "TOLVAN.PROXY");
    EXPECT_EQ(response, "");
    ASSERT_TRUE(proxy.delegate->waitFor("refused"));
}
