// URL rewrite rules through the real proxy: where the request goes, its Host field, the log
// line; and the content's JSON.

#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;
using Target = URLRewriteRule::Content::RewriteTarget;

namespace {

TolvanTest::Reply echoTarget(const TolvanTest::ReceivedRequest& request) {
    return TolvanTest::Reply::fixed(200, request.target, {{"Content-Type", "text/plain"}});
}

StringModification regex(std::string pattern, std::string replacementTemplate) {
    return StringModification::regex(*RegularExpression::make(std::move(pattern)), std::move(replacementTemplate));
}

} // namespace

class URLRewriteRuleThroughProxy : public RulesThroughProxy {
protected:
    TolvanTest::OriginServer origin{echoTarget};
    TolvanTest::OriginServer other{echoTarget};
};

TEST_F(URLRewriteRuleThroughProxy, RewritesThePartItTargets) {
    const std::string port = std::to_string(origin.port());
    const std::string otherPort = std::to_string(other.port());
    struct Case {
        const char* what;
        Target target;
        StringModification modification;
        std::string path;
        bool reachesOther;
        std::string expectedTarget;                   // what the origin that answers receives
        std::optional<std::string> expectedHost;      // its Host field; none: the original one
        std::optional<std::string> expectedLog;       // none: the rule does not act
    };
    const std::vector<Case> cases = {
        {"path with its query", Target::urlPath, StringModification::keyword("a", "b", false), "/a?x=a", false, "/b?x=b",
         std::nullopt, R"([URL Rewrite] Rewrite path: replace "a" with "b")"},
        {"path name only", Target::urlPathName, StringModification::keyword("a", "b", false), "/a?x=a", false, "/b?x=a",
         std::nullopt, R"([URL Rewrite] Rewrite path name: replace "a" with "b")"},
        {"query", Target::urlSearch, regex("x=(\\w+)", "y=$1"), "/p?x=1", false, "/p?y=1", std::nullopt,
         R"log([URL Rewrite] Rewrite query string: replace matches of regex "x=(\w+)" with template "y=$1")log"},
        {"host with port", Target::urlHost, StringModification::keyword(":" + port, ":" + otherPort, false), "/h", true,
         "/h", "127.0.0.1:" + otherPort,
         "[URL Rewrite] Rewrite host: replace \":" + port + "\" with \":" + otherPort + "\""},
        {"host name keeps the port", Target::urlHostName, StringModification::keyword("127.0.0.1", "localhost", false),
         "/n?q", false, "/n?q", "localhost:" + port,
         R"([URL Rewrite] Rewrite host name: replace "127.0.0.1" with "localhost")"},
        {"whole URL", Target::url, StringModification::arbitrary(other.url("/z")), "/u", true, "/z", "127.0.0.1:" + otherPort,
         "[URL Rewrite] Rewrite URL: set to arbitrary value"},
        {"keyword that does not occur", Target::urlPath, StringModification::keyword("zzz", "b", false), "/a", false, "/a",
         std::nullopt, std::nullopt},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        auto matches = std::make_shared<MatchRecorder>();
        store->setRules({ruleFrom(URLRewriteRule::Content(c.target, c.modification), UserFlowRuleFilter::all(), matches)});
        const auto before = (c.reachesOther ? other : origin).requests().size();
        auto result = curl(origin.url(c.path));
        ++id;
        EXPECT_EQ(result.status, 200) << c.what << ": " << result.error;
        EXPECT_EQ(result.body, c.expectedTarget) << c.what;
        const auto received = (c.reachesOther ? other : origin).requests();
        ASSERT_EQ(received.size(), before + 1) << c.what;
        EXPECT_EQ(received.back().headerCount("Host"), 1u) << c.what;
        EXPECT_EQ(received.back().header("Host"), c.expectedHost.value_or("127.0.0.1:" + port)) << c.what;
        ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; })) << c.what;
        EXPECT_EQ(logTexts(*flow(id)), c.expectedLog ? std::vector<std::string>{*c.expectedLog} : std::vector<std::string>{})
            << c.what;
        EXPECT_EQ(matches->ids().size(), c.expectedLog ? 1u : 0u) << c.what;
    }
}

TEST_F(URLRewriteRuleThroughProxy, LeavesOneHostFieldLastAndLaterRulesSeeTheNewURL) {
    store->setRules({ruleFrom(URLRewriteRule::Content(Target::urlPathName, StringModification::keyword("old", "new", false)),
                              UserFlowRuleFilter::all()),
                     taggingRule("sees the new path", pathIs("/new"))});
    TolvanTest::RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send("GET " + origin.url("/old") + " HTTP/1.1\r\nhost: first\r\nX-Keep: 1\r\nHOST: second\r\nAccept: */*\r\n\r\n");
    const std::string answer = client.readUntilClosed();
    EXPECT_NE(answer.find("\r\n\r\n/new"), std::string::npos) << answer;

    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].headerCount("Host"), 1u);
    EXPECT_EQ(origin.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(origin.port()));
    EXPECT_EQ(origin.requests()[0].header("X-Tag"), "sees the new path");
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    const auto& items = flow(1)->request()->headers().items;
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().field, "X-Tag");
    EXPECT_EQ(items[items.size() - 2].field, "Host") << "the rewrite puts one Host field last";
    EXPECT_EQ(flow(1)->request()->urlString(), origin.url("/new"));
}

TEST(URLRewriteRuleContent, Json) {
    const URLRewriteRule::Content content(Target::urlHostName, StringModification::keyword("a", "b", true));
    const auto json = content.encode();
    EXPECT_EQ(json.at("target"), "urlHostName");
    EXPECT_EQ(URLRewriteRule::Content::decode(JSONValueReader(json)), content);
    const auto error = decodingError<URLRewriteRule::Content>(
        R"({"target":"x","modification":{"type":"arbitrary","replacement":""}})");
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.description(), "Cannot initialize RewriteTarget from invalid String value x");
    EXPECT_EQ(error.codingPathString(), "target");
    const auto inner = decodingError<URLRewriteRule::Content>(R"({"target":"url","modification":{"type":"keyword"}})");
    EXPECT_EQ(inner.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(decodingError<URLRewriteRule::Content>(R"({"target":"url"})").kind(), DecodingError::Kind::keyNotFound);
}
