// Answers that have no content (a status of 1xx, 204, 205 or 304, and every answer to HEAD) go to
// the client as a head alone, whatever set the status or gave a body, on the plain and the
// intercepted road: a client that kept its connection would take body bytes for its next answer.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsTunnelClient.h"

#include "CoreTolvan/HTTP/HttpReasonPhrases.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace CoreTolvan;
using namespace TolvanTest;

namespace {

const std::string text = "hello world\n";

// GET answers `text`; HEAD states its length without it; /own-204 answers 204 with a length and
// the body bytes a broken server adds; /own-304 and /own-304-unsized answer 304 with the length
// of the representation and without one.
Reply originReply(const ReceivedRequest& request) {
    if (request.target == "/own-204") {
        return Reply::raw("HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n" + text, Reply::End::keepAlive);
    }
    if (request.target == "/own-304") {
        return Reply::raw("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 12\r\n\r\n", Reply::End::keepAlive);
    }
    if (request.target == "/own-304-unsized") {
        return Reply::raw("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", Reply::End::keepAlive);
    }
    if (request.method == "HEAD") return Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", Reply::End::keepAlive);
    return Reply::fixed(200, text);
}

std::optional<std::string> field(const std::string& head, const std::string& name) {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

// What the rules do with one exchange, as the flow store would apply them.
struct Rules {
    std::uint32_t status = 0;          // set on the whole response; 0 leaves it
    std::optional<std::string> body;   // given to the whole response
    bool answerWithoutSending = false; // the body as a rule's own answer, before any server
    bool toGoneServer = false;         // the request goes where no server listens
};

Rules settingStatus(std::uint32_t status) {
    Rules rules;
    rules.status = status;
    return rules;
}

Rules givingBody(std::string body, bool answerWithoutSending) {
    Rules rules;
    rules.body = std::move(body);
    rules.answerWithoutSending = answerWithoutSending;
    return rules;
}

Rules sendingToGoneServer() {
    Rules rules;
    rules.toGoneServer = true;
    return rules;
}

class AnswersWithoutContent : public ::testing::Test {
protected:
    void SetUp() override {
        {
            OriginServer gone(originReply);
            gonePort = gone.port();
        }
        proxy.callbacks->intercept = true;
        proxy.delegate->onRequest = [this](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
            const auto rules = current();
            if (rules.answerWithoutSending) {
                done(RequestInterception::respondWithoutSending(ResponseData::initWithText(200, *rules.body)));
                return;
            }
            // Inside the tunnel every request goes to the TLS origin, whatever its URL names.
            OverridedTarget target;
            if (request.head.url.starts_with("https:")) target = OverridedTarget{"127.0.0.1", tlsOrigin.port()};
            if (rules.toGoneServer) target = OverridedTarget{"127.0.0.1", gonePort};
            done(RequestInterception::proceed(std::move(request), target));
        };
        proxy.delegate->onResponse = [this](ResponseData response, std::int64_t, ProxyServerDelegate::ResponseCompletion done) {
            const auto rules = current();
            if (rules.status != 0) {
                response.head.statusCode = rules.status;
                response.head.reasonPhrase = std::string(*httpReasonPhrase(rules.status));
            }
            if (rules.body && !rules.answerWithoutSending) {
                response.body = std::vector<std::uint8_t>(rules.body->begin(), rules.body->end());
            }
            done(ResponseInterception::proceed(std::move(response)));
        };
        ASSERT_TRUE(proxy.start());
    }

    Rules current() {
        std::lock_guard lock(mutex);
        return rules;
    }
    void use(Rules next) {
        std::lock_guard lock(mutex);
        rules = std::move(next);
    }

    // Everything the client reads for one request, until the proxy closes the connection.
    std::string exchange(bool intercepted, const std::string& method, const std::string& path) {
        if (!intercepted) {
            RawClient client(proxy.port());
            client.send(method + " " + plainOrigin.url(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
            return client.readUntilClosed();
        }
        TlsTunnelClient client(proxy.port());
        client.connectThrough("example.test:443");
        if (!client.handshake({"example.test", std::nullopt, ""})) return "no handshake: " + client.error();
        client.send(method + " " + path + " HTTP/1.1\r\nHost: example.test\r\n\r\n");
        return client.readUntilClosed();
    }

    std::mutex mutex;
    Rules rules;
    std::uint16_t gonePort = 0;
    OriginServer plainOrigin{originReply};
    OriginServer tlsOrigin{originReply, true};
    ProxyHarness proxy;
};

} // namespace

TEST_F(AnswersWithoutContent, GoOutAsAHeadAloneOnEveryRoadAndTheNextAnswerIsReadRight) {
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        Rules rules;
        std::string statusLine;
        std::optional<std::string> length; // the Content-Length the head states; "any" for one of any value
    };
    const std::string made = "a body a rule made";
    const std::vector<Case> cases = {
        {"a rule sets 204 on an answer with a body", "GET", "/text", settingStatus(204), "HTTP/1.1 204 No Content", {}},
        {"a rule sets 304: the length of the representation stays", "GET", "/text", settingStatus(304),
         "HTTP/1.1 304 Not Modified", "12"},
        {"the server's own 204 with a length and bytes after it", "GET", "/own-204", {}, "HTTP/1.1 204 No Content", {}},
        {"the server's own 304 with a length", "GET", "/own-304", {}, "HTTP/1.1 304 Not Modified", "12"},
        {"the server's own 304 without a length", "GET", "/own-304-unsized", {}, "HTTP/1.1 304 Not Modified", {}},
        // A 205 has no content, but its framing is not implied by its status: it states an empty one.
        {"a rule sets 205 on an answer with a body", "GET", "/text", settingStatus(205), "HTTP/1.1 205 Reset Content", "0"},
        {"HEAD, a rule gives the answer a body", "HEAD", "/text", givingBody(made, false), "HTTP/1.1 200 OK", "12"},
        {"HEAD, a rule answers without sending", "HEAD", "/text", givingBody(made, true),
         "HTTP/1.1 200 OK", {}},
        {"HEAD, the failure text", "HEAD", "/text", sendingToGoneServer(), "HTTP/1.1 502 Bad Gateway", "any"},
    };
    for (const bool intercepted : {false, true}) {
        SCOPED_TRACE(intercepted ? "intercepted" : "plain");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            use(c.rules);
            const auto answer = exchange(intercepted, c.method, c.path);
            const auto headEnd = answer.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos) << answer;
            const auto head = answer.substr(0, headEnd + 2);
            EXPECT_TRUE(head.starts_with(c.statusLine + "\r\n")) << head;
            EXPECT_EQ(answer.substr(headEnd + 4), "") << "nothing follows the head";
            if (c.length == "any") {
                EXPECT_TRUE(field(head, "Content-Length").has_value()) << head;
            } else {
                EXPECT_EQ(field(head, "Content-Length"), c.length) << head;
            }
            EXPECT_EQ(field(head, "Transfer-Encoding"), std::nullopt) << head;

            // The next request, on the upstream connection kept from this one, gets its own answer.
            use({});
            const auto next = exchange(intercepted, "GET", "/text");
            EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
            EXPECT_TRUE(next.ends_with("\r\n\r\n" + text)) << next;
        }
    }
}

TEST_F(AnswersWithoutContent, TheBuiltInPagesAnswerHeadWithTheirLengthAlone) {
    RawClient client(proxy.port());
    client.send("HEAD http://tolvan.proxy/ HTTP/1.1\r\nHost: tolvan.proxy\r\n\r\n");
    const auto answer = client.readUntilClosed();
    const auto headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(field(answer.substr(0, headEnd + 2), "Content-Length").value_or("0"), "0") << answer;
    EXPECT_EQ(answer.substr(headEnd + 4), "") << "nothing follows the head";
}
