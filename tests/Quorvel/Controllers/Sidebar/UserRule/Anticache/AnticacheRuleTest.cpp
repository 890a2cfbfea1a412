// Anticache rules through the real proxy: the fields removed and added on the wire, the log
// lines; and the content's JSON.

#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;
using Content = AnticacheRule::Content;

namespace {

// The field names of a raw head after its first line, in order, with their values.
std::string fieldsOf(const std::string& rawHead, const std::vector<std::string>& names) {
    std::string out;
    std::size_t start = rawHead.find("\r\n") + 2;
    while (start < rawHead.size()) {
        const auto end = rawHead.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        const std::string line = rawHead.substr(start, end - start);
        const std::string name = line.substr(0, line.find(':'));
        for (const auto& wanted : names) {
            if (FlowText::asciiLowercase(name) == FlowText::asciiLowercase(wanted)) out += "(" + line + ")";
        }
        start = end + 2;
    }
    return out;
}

const std::vector<std::string> cacheFields = {"If-None-Match", "If-Modified-Since", "Pragma", "Cache-Control",
                                              "Expires", "Last-Modified", "ETag", "If-Match"};

} // namespace

class AnticacheRuleThroughProxy : public RulesThroughProxy {
protected:
    TolvanTest::OriginServer origin{[](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, "ok",
                                        {{"ETag", "\"v1\""}, {"Content-Type", "text/plain"},
                                         {"expires", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Last-Modified", "x"}});
    }};
};

TEST_F(AnticacheRuleThroughProxy, StripsAndAddsTheChosenFields) {
    const std::vector<std::string> clientFields = {"if-none-match: x", "IF-MODIFIED-SINCE: y", "cache-control: max-age=0",
                                                   "If-Match: z"};
    struct Case {
        const char* what;
        Content content;
        std::string atOrigin;
        std::string atClient;
        std::vector<std::string> logs;
    };
    const std::string untouchedRequest = "(if-none-match: x)(IF-MODIFIED-SINCE: y)(cache-control: max-age=0)(If-Match: z)";
    const std::string untouchedResponse = "(ETag: \"v1\")(expires: Mon, 01 Jan 2024 00:00:00 GMT)(Last-Modified: x)";
    const std::vector<Case> cases = {
        {"all off", Content(false, false, false, false), untouchedRequest, untouchedResponse, {}},
        {"request removal", Content(true, false, false, false), "(cache-control: max-age=0)(If-Match: z)", untouchedResponse,
         {"[Disabling Cache] Request Caching Info Removed"}},
        {"request addition", Content(false, true, false, false),
         "(if-none-match: x)(IF-MODIFIED-SINCE: y)(If-Match: z)(Pragma: no-cache)(Cache-Control: no-cache)",
         untouchedResponse, {"[Disabling Cache] Request Caching Info Removed"}},
        {"response removal", Content(false, false, true, false), untouchedRequest, "",
         {"[Disabling Cache] Response Caching Info Removed"}},
        {"everything", Content(true, true, true, true),
         "(If-Match: z)(Pragma: no-cache)(Cache-Control: no-cache)", "(Expires: 0)(Cache-Control: no-cache)",
         {"[Disabling Cache] Request Caching Info Removed", "[Disabling Cache] Response Caching Info Removed"}},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        auto matches = std::make_shared<MatchRecorder>();
        store->setRules({ruleFrom(c.content, UserFlowRuleFilter::all(), matches)});
        auto result = curl(origin.url("/a"), "GET", std::nullopt, clientFields);
        ++id;
        EXPECT_EQ(result.status, 200) << c.what;
        EXPECT_EQ(fieldsOf(origin.requests().back().rawHead, cacheFields), c.atOrigin) << c.what;
        EXPECT_EQ(fieldsOf(result.headers, cacheFields), c.atClient) << c.what;
        ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
        EXPECT_EQ(logTexts(*flow(id)), c.logs) << c.what;
        EXPECT_EQ(matches->ids().size(), c.logs.size()) << c.what;
    }

    // A request without any of the fields still acts and logs.
    store->setRules({ruleFrom(Content(true, false, false, false), UserFlowRuleFilter::all())});
    EXPECT_EQ(curl(origin.url("/plain")).status, 200);
    ASSERT_TRUE(waitForFlow(++id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    EXPECT_EQ(logTexts(*flow(id)), std::vector<std::string>{"[Disabling Cache] Request Caching Info Removed"});
}

TEST(AnticacheRuleContent, Json) {
    const Content content(true, false, true, false);
    EXPECT_EQ(content.encode(), nlohmann::json::parse(R"({"removesRequestHeaders":true,"addsRequestHeaders":false,
        "removesResponseHeaders":true,"addsResponseHeaders":false})"));
    EXPECT_EQ(Content::decode(JSONValueReader(content.encode())), content);
    EXPECT_EQ(decodingError<Content>(R"({"removesRequestHeaders":true,"addsRequestHeaders":false,
        "removesResponseHeaders":true})").kind(), DecodingError::Kind::keyNotFound);
}
