// A status without content that a script sets or that a server sends through a script, and a body
// a rule gives the answer to HEAD, through the real proxy and flow store, on the plain and the
// intercepted road: the client reads the head alone, with no length the proxy made up, and the flow
// records the answer it got, without a body.

#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TlsTunnelClient.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;

class ScriptedStatusWithoutContent : public RulesThroughProxy {};

TEST_F(ScriptedStatusWithoutContent, TheClientGetsTheHeadAloneAndTheFlowRecordsNoBody) {
    const auto reply = [](const TolvanTest::ReceivedRequest& request) {
        if (request.method == "HEAD") {
            return TolvanTest::Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", TolvanTest::Reply::End::keepAlive);
        }
        // A 304 states the length the 200 would have had, or none.
        if (request.target == "/304-with-length") {
            return TolvanTest::Reply::raw("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 12\r\n\r\n",
                                          TolvanTest::Reply::End::keepAlive);
        }
        if (request.target == "/304-without-length") {
            return TolvanTest::Reply::raw("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", TolvanTest::Reply::End::keepAlive);
        }
        return TolvanTest::Reply::fixed(200, "hello world\n");
    };
    TolvanTest::OriginServer origin(reply);
    TolvanTest::OriginServer tlsOrigin(reply, true);
    settings->interceptTunnels = true;
    settings->verifyUpstream = false; // the TLS origin's certificate is its own
    restart();
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::shared_ptr<const FlowRule> rule;
        std::string statusLine;
        std::optional<std::string> length; // the Content-Length the client and the flow see
    };
    auto script = [](const std::string& code) {
        return ruleFrom(ScriptingRule::Content::compile(code), UserFlowRuleFilter::all());
    };
    // A rule that acts on the whole response without changing it.
    const auto reading = script("function onResponse(f) { if (f.response.statusCode == 999) f.response.statusCode = 500; }");
    const std::vector<Case> cases = {
        {"204", "GET", "/text", script("function onResponse(f) { f.response.statusCode = 204; }"),
         "HTTP/1.1 204 No Content", {}},
        {"304", "GET", "/text", script("function onResponse(f) { f.response.statusCode = 304; }"),
         "HTTP/1.1 304 Not Modified", "12"},
        {"the server's 304 with a length, a script reads the status", "GET", "/304-with-length", reading,
         "HTTP/1.1 304 Not Modified", "12"},
        {"the server's 304 without a length, a script reads the status", "GET", "/304-without-length", reading,
         "HTTP/1.1 304 Not Modified", {}},
        // No length would leave the client reading the content until the connection closes.
        {"205 a script sets with a body", "GET", "/text",
         script("function onResponse(f) { f.response.statusCode = 205; f.response.body.text = 'fourteen bytes'; }"),
         "HTTP/1.1 205 Reset Content", "0"},
        {"HEAD given a body by a script", "HEAD", "/text", script("function onResponse(f) { f.response.body.text = 'made'; }"),
         "HTTP/1.1 200 OK", "12"},
        {"HEAD answered by a blocking rule", "HEAD", "/text",
         ruleFrom(BlockingRule::Content(BlockingRule::Content::BlockingBehaviour::status403), UserFlowRuleFilter::all()),
         "HTTP/1.1 403 Forbidden", {}},
    };
    // Everything the client reads for one request, until the proxy closes the connection.
    auto exchange = [&](bool intercepted, const std::string& method, const std::string& path) -> std::string {
        if (!intercepted) {
            TolvanTest::RawClient client(port);
            client.send(method + " " + origin.url(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
            return client.readUntilClosed();
        }
        const std::string target = "127.0.0.1:" + std::to_string(tlsOrigin.port());
        TolvanTest::TlsTunnelClient client(port);
        client.connectThrough(target);
        if (!client.handshake({})) return "no handshake: " + client.error();
        client.send(method + " " + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        return client.readUntilClosed();
    };
    std::int64_t id = 0;
    for (const bool intercepted : {false, true}) {
        SCOPED_TRACE(intercepted ? "intercepted" : "plain");
        const auto& server = intercepted ? tlsOrigin : origin;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            store->setRules({c.rule});
            const auto answer = exchange(intercepted, c.method, c.path);
            ++id;
            const auto headEnd = answer.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos) << answer;
            EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << answer;
            EXPECT_EQ(answer.substr(headEnd + 4), "") << "nothing follows the head";
            const auto head = answer.substr(0, headEnd + 2);
            const auto lengthAt = head.find("\r\nContent-Length: ");
            const auto length = lengthAt == std::string::npos
                                    ? std::nullopt
                                    : std::optional<std::string>(head.substr(lengthAt + 18, head.find("\r\n", lengthAt + 2) - lengthAt - 18));
            EXPECT_EQ(length, c.length) << answer;

            ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
            const auto response = flow(id)->response();
            EXPECT_EQ(c.statusLine, "HTTP/1.1 " + std::to_string(response->statusCode()) + " " + response->reason());
            ASSERT_TRUE(response->body());
            EXPECT_EQ(response->body()->size(), 0) << "the flow records what the client got";
            EXPECT_EQ(response->headers().firstValue("Content-Length"), c.length);

            // The next request, without rules, goes on the upstream connection kept from this one
            // and gets its own answer.
            store->setRules({});
            const auto next = exchange(intercepted, "GET", "/text");
            ++id;
            EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
            EXPECT_TRUE(next.ends_with("\r\n\r\nhello world\n")) << next;
            ASSERT_FALSE(server.requests().empty());
            EXPECT_GT(server.requests().back().orderOnConnection, 0u) << "the upstream connection was not kept";
            ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
        }
    }
}
