// Blocking rules through the real proxy: the answer on the wire, the log line, and the content's
// JSON.

#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;
using Behaviour = BlockingRule::Content::BlockingBehaviour;

class BlockingRuleThroughProxy : public RulesThroughProxy {};

TEST_F(BlockingRuleThroughProxy, BlocksAsItsBehaviourSays) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "origin"); });
    struct Case {
        Behaviour behaviour;
        long status; // 0: the connection closes without an answer
        std::string statusLine;
        std::string log;
    };
    const std::vector<Case> cases = {
        {Behaviour::abort, 0, "", "[Request Blocked] by aborting the connection"},
        {Behaviour::status403, 403, "HTTP/1.1 403 Forbidden", "[Request Blocked] by responding HTTP 403"},
        {Behaviour::status503, 503, "HTTP/1.1 503 Service Unavailable", "[Request Blocked] by responding HTTP 503"},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        auto matches = std::make_shared<MatchRecorder>();
        // A later rule is never asked about a blocked request.
        store->setRules({ruleFrom(BlockingRule::Content(c.behaviour), pathIs("/blocked"), matches),
                         taggingRule("later", UserFlowRuleFilter::all())});
        auto result = curl(origin.url("/blocked"));
        ++id;
        if (c.status == 0) {
            EXPECT_NE(result.code, 0);
            ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.error().has_value(); }));
            EXPECT_EQ(flow(id)->error(), "Aborted by rules or scripts in Tolvan.");
        } else {
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.headers.substr(0, c.statusLine.size()), c.statusLine);
            EXPECT_EQ(result.header("Content-Type"), "text/plain;charset=UTF-8");
            EXPECT_EQ(result.body, "Tolvan: Access Denied by a Blocking Rule");
            EXPECT_EQ(result.body.size(), 40u);
            ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
            EXPECT_EQ(flow(id)->response()->statusCode(), static_cast<std::uint32_t>(c.status));
        }
        std::vector<std::string> expectedLogs{c.log};
        if (c.status != 0) expectedLogs.push_back("[Tag] response later");
        EXPECT_EQ(logTexts(*flow(id)), expectedLogs);
        EXPECT_EQ(matches->ids(), std::vector<std::int64_t>{id});
    }
    EXPECT_TRUE(origin.requests().empty());

    auto passing = curl(origin.url("/other"));
    EXPECT_EQ(passing.status, 200) << "the condition decides which requests are blocked";
}

TEST(BlockingRuleContent, Json) {
    for (auto behaviour : {Behaviour::abort, Behaviour::status403, Behaviour::status503}) {
        const BlockingRule::Content content(behaviour);
        const auto json = content.encode();
        EXPECT_EQ(BlockingRule::Content::decode(JSONValueReader(json)), content);
    }
    EXPECT_EQ(BlockingRule::Content(Behaviour::status403).encode(), nlohmann::json::parse(R"({"blockingBehaviour":"status403"})"));
    const auto error = decodingError<BlockingRule::Content>(R"({"blockingBehaviour":"status404"})");
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.description(), "Cannot initialize BlockingBehaviour from invalid String value status404");
    EXPECT_EQ(decodingError<BlockingRule::Content>("{}").kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(decodingError<BlockingRule::Content>(R"({"blockingBehaviour":403})").kind(), DecodingError::Kind::typeMismatch);
}
