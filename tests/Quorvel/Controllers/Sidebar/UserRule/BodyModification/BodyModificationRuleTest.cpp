// Body modification rules through the real proxy: which bodies change, what crosses the wire,
// the log lines; and the content's JSON.

#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;

class BodyModificationRuleThroughProxy : public RulesThroughProxy {
protected:
    // Answers the request body it got, and the fixed text "a response" for an empty one.
    TolvanTest::OriginServer origin{[](const TolvanTest::ReceivedRequest& request) {
        if (request.target == "/binary") {
            return TolvanTest::Reply::fixed(200, std::string("a\xFF\xFE" "a", 4), {{"Content-Type", "application/octet-stream"}});
        }
        return TolvanTest::Reply::fixed(200, request.body.empty() ? "a response" : request.body,
                                        {{"Content-Type", "text/plain; charset=utf-8"}});
    }};
};

TEST_F(BodyModificationRuleThroughProxy, ChangesTheTextOfTheChosenMessages) {
    const auto aToB = StringModification::keyword("a", "b", false);
    struct Case {
        const char* what;
        HTTPMessageTypes types;
        StringModification modification;
        std::string path;
        std::string requestBody;
        std::string expectedAtOrigin;
        std::string expectedAtClient;
        std::vector<std::string> expectedLogs;
    };
    const std::vector<Case> cases = {
        {"requests only", {true, false}, aToB, "/echo", "a cat", "b cbt", "b cbt",
         {R"([Request body modified] replace "a" with "b".)"}},
        {"responses only", {false, true}, aToB, "/echo", "a cat", "a cat", "b cbt",
         {R"([Response body modified] replace "a" with "b".)"}},
        {"both, one line each", {true, true}, StringModification::keyword("c", "cd", false), "/echo", "c", "cd", "cdd",
         {R"([Request body modified] replace "c" with "cd".)", R"([Response body modified] replace "c" with "cd".)"}},
        {"neither", {false, false}, aToB, "/echo", "a", "a", "a", {}},
        {"a keyword that does not occur", {true, true}, StringModification::keyword("zz", "y", false), "/echo", "a", "a", "a", {}},
        {"arbitrary sets an empty request body too", {true, false}, StringModification::arbitrary("set"), "/empty", "", "set",
         "set", {"[Request body modified] set to arbitrary value."}},
        {"a binary body is left alone", {false, true}, StringModification::arbitrary("set"), "/binary", "", "",
         std::string("a\xFF\xFE" "a", 4), {}},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        auto matches = std::make_shared<MatchRecorder>();
        store->setRules({ruleFrom(BodyModificationRule::Content(c.modification, c.types), UserFlowRuleFilter::all(), matches)});
        auto result = c.requestBody.empty() ? curl(origin.url(c.path))
                                            : curl(origin.url(c.path), "POST", c.requestBody, {"Content-Type: text/plain"});
        ++id;
        EXPECT_EQ(result.status, 200) << c.what << ": " << result.error;
        EXPECT_EQ(origin.requests().back().body, c.expectedAtOrigin) << c.what;
        EXPECT_EQ(result.body, c.expectedAtClient) << c.what;
        ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; })) << c.what;
        EXPECT_EQ(logTexts(*flow(id)), c.expectedLogs) << c.what;
        EXPECT_EQ(matches->ids().size(), c.expectedLogs.size()) << c.what;
    }
}

TEST(BodyModificationRuleContent, Json) {
    const BodyModificationRule::Content content(StringModification::keyword("a", "b", false), HTTPMessageTypes{true, false});
    const auto json = content.encode();
    EXPECT_EQ(json.at("messageTypes"), nlohmann::json::parse(R"({"includesRequest":true,"includesResponse":false})"));
    EXPECT_EQ(BodyModificationRule::Content::decode(JSONValueReader(json)), content);
    EXPECT_EQ(decodingError<BodyModificationRule::Content>(
                  R"({"bodyStringModification":{"type":"arbitrary","replacement":""},"messageTypes":{"includesRequest":true}})")
                  .kind(),
              DecodingError::Kind::keyNotFound);
    EXPECT_EQ(decodingError<BodyModificationRule::Content>(R"({"messageTypes":{"includesRequest":true,"includesResponse":true}})")
                  .kind(),
              DecodingError::Kind::keyNotFound);
}
