// Requests that offer to switch to a protocol other than WebSocket (h2c from curl --http2, a
// custom token), through the real proxy on the plain road and inside an intercepted CONNECT
// tunnel: the proxy makes no such switch, so the request is an ordinary one and the origin gets
// it without the offer. They were refused with an empty 400 and listed as failed WebSocket flows.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsTunnelClient.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What the origin was told of the offer: the fields that carry it, and upgrade tokens in Connection.
std::vector<std::string> offerTheOriginSaw(const ReceivedRequest& request) {
    std::vector<std::string> seen;
    for (const auto& [name, value] : request.headers) {
        const auto field = lowercased(name);
        if (field == "upgrade" || field == "http2-settings") seen.push_back(name + ": " + value);
        const auto tokens = lowercased(value);
        if (field == "connection" &&
            (tokens.find("upgrade") != std::string::npos || tokens.find("http2-settings") != std::string::npos)) {
            seen.push_back(name + ": " + value);
        }
    }
    return seen;
}

std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

Reply echoRequest(const ReceivedRequest& r) {
    return Reply::fixed(200, "origin got " + r.method + " " + r.target + " [" + r.body + "]");
}

class UpgradeOffers : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.callbacks->intercept = true;
        ASSERT_TRUE(proxy.start());
    }

    // What the client got for a request with `fields` and `body`, sent in absolute form to the proxy,
    // or with `path` inside an intercepted tunnel to the TLS origin.
    std::string exchange(bool tunnel, const std::string& method, const std::string& path, const std::string& fields,
                         const std::string& body) {
        if (!tunnel) {
            RawClient client(proxy.port());
            if (!client.send(method + " " + origin.url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(origin.port()) + "\r\n" + fields + "\r\n" + body)) {
                return "(not sent)";
            }
            return client.readUntilClosed();
        }
        const auto target = "127.0.0.1:" + std::to_string(tlsOrigin.port());
        TlsTunnelClient client(proxy.port());
        if (!client.connectThrough(target).starts_with("HTTP/1.1 200 ")) return "(no tunnel)";
        if (!client.handshake({})) return "(no handshake: " + client.error() + ")";
        if (!client.send(method + " " + path + " HTTP/1.1\r\nHost: " + target + "\r\n" + fields + "\r\n" + body)) {
            return "(not sent)";
        }
        return client.readUntilClosed();
    }

    // The one flow since the last clear: an HTTP flow with a response and no failure, its URL.
    void expectPlainHTTPFlow(const std::string& url) {
        const auto head = proxy.delegate->first("requestHead");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->requestHead->url, url);
        ASSERT_TRUE(proxy.delegate->waitForEnd(head->id));
        const auto kinds = proxy.delegate->kinds(head->id);
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "response"), kinds.end());
        EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "fail"), kinds.end()) << proxy.delegate->first("fail")->error->description;
    }

    OriginServer origin{echoRequest};
    OriginServer tlsOrigin{echoRequest, true};
    ProxyHarness proxy;
};

} // namespace

TEST_F(UpgradeOffers, AnOfferOtherThanWebSocketGoesOnAsPlainHTTPWithoutIt) {
    const std::string h2c = "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n";
    const struct {
        std::string name;
        std::string method;
        std::string fields;
        std::string body;         // as sent
        std::string originBody;   // as the origin reads it
    } cases[] = {
        {"h2c as curl --http2 offers it", "GET", h2c, "", ""},
        {"h2c with a length body", "POST", h2c + "Content-Length: 5\r\n", "hello", "hello"},
        {"custom token", "GET", "Upgrade: foo\r\nConnection: Upgrade\r\n", "", ""},
        {"custom token with a length body", "PUT", "Upgrade: foo\r\nConnection: Upgrade\r\nContent-Length: 11\r\n",
         "hello world", "hello world"},
        {"custom token with a chunked body", "POST",
         "Upgrade: foo\r\nConnection: upgrade\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "hello world"},
        {"several protocols, keep-alive beside upgrade", "GET",
         "Upgrade: TLS/1.2, h2c, foo/2\r\nConnection: keep-alive, Upgrade\r\n", "", ""},
        {"an Upgrade field that no Connection token names", "GET", "Upgrade: foo\r\n", "", ""},
    };
    for (const bool tunnel : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (tunnel ? " (intercepted)" : " (plain)"));
            proxy.delegate->clear();
            const auto before = (tunnel ? tlsOrigin : origin).requests().size();
            const auto response = exchange(tunnel, c.method, "/offer", c.fields, c.body);
            EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
            EXPECT_EQ(bodyOf(response), "origin got " + c.method + " /offer [" + c.originBody + "]");

            // The origin records a request before it answers it.
            const auto received = (tunnel ? tlsOrigin : origin).requests();
            if (received.size() != before + 1) {
                ADD_FAILURE() << "the origin was not asked";
                continue;
            }
            EXPECT_EQ(received.back().version, "HTTP/1.1");
            EXPECT_EQ(received.back().body, c.originBody);
            EXPECT_EQ(offerTheOriginSaw(received.back()), std::vector<std::string>{}) << received.back().rawHead;

            const auto url = tunnel ? "https://127.0.0.1:" + std::to_string(tlsOrigin.port()) + "/offer"
                                    : origin.url("/offer");
            expectPlainHTTPFlow(url);
            // The flow keeps the head as the client sent it, as it keeps its Connection field.
            const auto recorded = proxy.delegate->first("request");
            if (!recorded) continue;
            EXPECT_TRUE(recorded->request->head.headers.firstValue("Upgrade"));
            EXPECT_EQ(std::string(recorded->request->body.begin(), recorded->request->body.end()), c.originBody);
        }
    }
}

// libcurl as curl --http2 drives it: on plain http it offers h2c with every request, and over TLS
// it asks by ALPN, which the proxy does not take up.
TEST_F(UpgradeOffers, CurlAskingForHttp2GetsTheOriginsAnswerOnBothRoads) {
    for (const bool tunnel : {false, true}) {
        for (const std::optional<std::string>& body : {std::optional<std::string>(), std::optional<std::string>("a=1")}) {
            SCOPED_TRACE(std::string(tunnel ? "intercepted" : "plain") + (body ? " POST" : " GET"));
            proxy.delegate->clear();
            auto& reached = tunnel ? tlsOrigin : origin;
            const auto before = reached.requests().size();
            CurlRequest request;
            request.url = reached.url("/h2");
            request.proxy = proxy.proxyURL();
            request.tunnel = tunnel;
            request.insecure = true;
            request.offerHttp2 = true;
            if (body) request.method = "POST";
            request.body = body;
            const auto result = performCurl(request);
            EXPECT_EQ(result.code, 0) << result.error;
            EXPECT_EQ(result.status, 200) << result.headers;
            EXPECT_EQ(result.body, "origin got " + std::string(body ? "POST" : "GET") + " /h2 [" + body.value_or("") + "]");

            const auto received = reached.requests();
            if (received.size() != before + 1) {
                ADD_FAILURE() << "the origin was not asked";
                continue;
            }
            EXPECT_EQ(offerTheOriginSaw(received.back()), std::vector<std::string>{}) << received.back().rawHead;
            expectPlainHTTPFlow(reached.url("/h2"));
            // On the plain road the proxy was offered h2c.
            if (!tunnel) {
                EXPECT_EQ(proxy.delegate->first("requestHead")->requestHead->headers.firstValue("Upgrade"), "h2c");
            }
        }
    }
}

// An offer that lists websocket, in any spelling and beside others, is still a WebSocket upgrade.
TEST_F(UpgradeOffers, AnOfferListingWebSocketStaysAWebSocketUpgrade) {
    const std::string wsFields = "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n";
    for (const std::string offer : {"websocket", "WebSocket", "h2c, websocket"}) {
        SCOPED_TRACE(offer);
        proxy.delegate->clear();
        exchange(true, "GET", "/ws", "Upgrade: " + offer + "\r\n" + wsFields, "");
        const auto head = proxy.delegate->first("requestHead");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->requestHead->url, "wss://127.0.0.1:" + std::to_string(tlsOrigin.port()) + "/ws");
    }
}

// A request whose body cannot be framed is refused, and an offer to switch protocols changes
// nothing of that: the same end, the same failure, and nothing reaches the origin. An offer let a
// request whose transfer coding leaves its length unknown through with its body dropped.
TEST_F(UpgradeOffers, AnOfferChangesNothingOfHowARequestIsFramed) {
    const struct {
        std::string name;
        std::string fields;
        std::string body;
    } faults[] = {
        {"a coding other than chunked", "Transfer-Encoding: gzip\r\n", "hello"},
        {"chunked not the last coding", "Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"},
        {"a length beside chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
    };
    const struct {
        std::string name;
        std::string fields;
    } offers[] = {
        {"a custom offer", "Upgrade: foo\r\nConnection: upgrade\r\n"},
        {"h2c", "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n"},
        {"websocket", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n"},
    };
    // What the client got, and the failure its flow ended with (none without a flow).
    const auto outcome = [&](bool tunnel, const std::string& fields, const std::string& body) {
        proxy.delegate->clear();
        std::pair<std::string, std::string> got{exchange(tunnel, "POST", "/framing", fields, body), "(no flow)"};
        if (const auto head = proxy.delegate->first("requestHead")) {
            if (!proxy.delegate->waitForEnd(head->id)) return std::make_pair(got.first, std::string("(no end)"));
            const auto failure = proxy.delegate->first("fail");
            got.second = failure ? failure->error->description : "(no failure)";
        }
        return got;
    };
    for (const bool tunnel : {false, true}) {
        auto& reached = tunnel ? tlsOrigin : origin;
        for (const auto& fault : faults) {
            SCOPED_TRACE(fault.name + (tunnel ? " (intercepted)" : " (plain)"));
            // What the request gets without an offer is what it must get with one.
            const auto before = reached.requests().size();
            const auto refused = outcome(tunnel, fault.fields, fault.body);
            EXPECT_NE(refused.second, "(no failure)") << refused.first;
            EXPECT_EQ(reached.requests().size(), before) << "the origin was asked";
            for (const auto& offer : offers) {
                SCOPED_TRACE(offer.name);
                EXPECT_EQ(outcome(tunnel, offer.fields + fault.fields, fault.body), refused);
                EXPECT_EQ(reached.requests().size(), before) << "the origin was asked";
            }
        }
    }
}
