// A status without content that a script sets, and a body a rule gives the answer to HEAD, through
// the real proxy and flow store: the client reads the head alone, and the flow records the answer
// it got, without a body.

#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;

class ScriptedStatusWithoutContent : public RulesThroughProxy {};

TEST_F(ScriptedStatusWithoutContent, TheClientGetsTheHeadAloneAndTheFlowRecordsNoBody) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        if (request.method == "HEAD") {
            return TolvanTest::Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", TolvanTest::Reply::End::keepAlive);
        }
        return TolvanTest::Reply::fixed(200, "hello world\n");
    });
    struct Case {
        const char* what;
        std::string method;
        std::shared_ptr<const FlowRule> rule;
        std::string statusLine;
        std::optional<std::string> length; // the Content-Length the client and the flow see
    };
    auto script = [](const std::string& code) {
        return ruleFrom(ScriptingRule::Content::compile(code), UserFlowRuleFilter::all());
    };
    const std::vector<Case> cases = {
        {"204", "GET", script("function onResponse(f) { f.response.statusCode = 204; }"), "HTTP/1.1 204 No Content", {}},
        {"304", "GET", script("function onResponse(f) { f.response.statusCode = 304; }"), "HTTP/1.1 304 Not Modified",
         "12"},
        {"HEAD given a body by a script", "HEAD", script("function onResponse(f) { f.response.body.text = 'made'; }"),
         "HTTP/1.1 200 OK", "12"},
        {"HEAD answered by a blocking rule", "HEAD",
         ruleFrom(BlockingRule::Content(BlockingRule::Content::BlockingBehaviour::status403), UserFlowRuleFilter::all()),
         "HTTP/1.1 403 Forbidden", {}},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->setRules({c.rule});
        TolvanTest::RawClient client(port);
        client.send(c.method + " " + origin.url("/text") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto answer = client.readUntilClosed();
        ++id;
        const auto headEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << answer;
        EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << answer;
        EXPECT_EQ(answer.substr(headEnd + 4), "") << "nothing follows the head";
        const bool statesLength = answer.substr(0, headEnd).find("\r\nContent-Length: ") != std::string::npos;
        EXPECT_EQ(statesLength, c.length.has_value()) << answer;

        ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
        const auto response = flow(id)->response();
        EXPECT_EQ(c.statusLine, "HTTP/1.1 " + std::to_string(response->statusCode()) + " " + response->reason());
        ASSERT_TRUE(response->body());
        EXPECT_EQ(response->body()->size(), 0) << "the flow records what the client got";
        EXPECT_EQ(response->headers().firstValue("Content-Length"), c.length);
    }
}
