// Header modification: the merge of each behaviour, and the rule through the real proxy.

#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;
using Content = HeaderModificationRule::Content;
using Behaviour = Content::NameConflictBehaviour;
using Items = std::vector<CoreTolvan::HttpHeaderItem>;

namespace {

std::string text(const std::optional<Items>& items) {
    if (!items) return "no change";
    std::string out;
    for (const auto& item : *items) out += "(" + item.field + ": " + item.value + ")";
    return out;
}

} // namespace

TEST(HeaderModificationRule, MergesByBehaviour) {
    struct Case {
        const char* what;
        Items message;
        std::vector<Content::Header> headers;
        Behaviour behaviour;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no headers", {{"A", "1"}}, {}, Behaviour::override, "no change"},
        {"override at the first occurrence", {{"X-A", "1"}, {"Accept", "*/*"}, {"x-a", "2"}}, {{"X-A", "new"}},
         Behaviour::override, "(X-A: new)(Accept: */*)"},
        {"override appends what is new, in order", {{"B", "1"}}, {{"X-A", "1"}, {"x-a", "2"}}, Behaviour::override,
         "(B: 1)(X-A: 1)(x-a: 2)"},
        {"override with two of one name keeps the first", {{"X-A", "0"}}, {{"X-A", "1"}, {"x-a", "2"}}, Behaviour::override,
         "(X-A: 1)"},
        {"override with the same value still answers", {{"X-A", "1"}}, {{"X-A", "1"}}, Behaviour::override, "(X-A: 1)"},
        {"override takes the rule's spelling", {{"content-type", "a"}}, {{"Content-Type", "b"}}, Behaviour::override,
         "(Content-Type: b)"},
        {"append keeps both", {{"Accept", "y"}}, {{"Accept", "x"}}, Behaviour::append, "(Accept: y)(Accept: x)"},
        {"ignore adds only new names", {{"Accept", "y"}}, {{"Accept", "x"}, {"X-New", "1"}}, Behaviour::ignore,
         "(Accept: y)(X-New: 1)"},
        {"a removal in any case", {{"x-old", "1"}, {"A", "2"}, {"X-OLD", "3"}}, {{"X-Old", ""}}, Behaviour::override, "(A: 2)"},
        {"nothing to remove under override", {{"A", "1"}}, {{"X-Old", ""}}, Behaviour::override, "no change"},
        {"nothing to remove under append", {{"A", "1"}}, {{"X-Old", ""}}, Behaviour::append, "no change"},
        {"ignore collects a removal and takes it out again", {{"A", "1"}}, {{"X-Old", ""}}, Behaviour::ignore, "(A: 1)"},
        {"a removal wins over an addition", {{"X-A", "0"}}, {{"X-A", "1"}, {"X-A", ""}}, Behaviour::append, ""},
        {"a blank is a value", {}, {{"X-A", " "}}, Behaviour::override, "(X-A:  )"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(HeaderModificationRule::applyModification(c.message, c.headers, c.behaviour)), c.expected) << c.what;
    }
    // With X-A removed as well as set, every behaviour ends with no X-A; only the answer differs.
    for (auto behaviour : {Behaviour::override, Behaviour::append, Behaviour::ignore}) {
        const auto items = HeaderModificationRule::applyModification({{"x-a", "0"}, {"B", "1"}}, {{"X-A", "1"}, {"X-A", ""}}, behaviour);
        EXPECT_EQ(text(items), "(B: 1)");
    }
}

class HeaderModificationRuleThroughProxy : public RulesThroughProxy {};

TEST_F(HeaderModificationRuleThroughProxy, ChangesRequestsAndResponsesOnTheWire) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, "ok", {{"Content-Type", "text/plain"}, {"X-Server", "origin"}});
    });
    auto matches = std::make_shared<MatchRecorder>();
    const Content content({{"X-Server", "rule"}, {"User-Agent", ""}, {"X-Added", "1"}}, Behaviour::override, {true, true});
    store->setRules({ruleFrom(content, UserFlowRuleFilter::all(), matches)});
    auto result = curl(origin.url("/h"), "GET", std::nullopt, {"User-Agent: tester", "X-Server: client"});
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.header("X-Server"), "rule");
    EXPECT_EQ(result.header("X-Added"), "1");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].header("User-Agent"), std::nullopt);
    EXPECT_EQ(origin.requests()[0].header("X-Server"), "rule");
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    EXPECT_EQ(logTexts(*flow(1)), (std::vector<std::string>{"[Headers Modified]", "[Headers Modified]"}));
    EXPECT_EQ(matches->ids(), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(HeaderModificationRuleThroughProxy, AValueHoldingALineBreakReachesNoOrigin) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    const Content content({{"X-Injected", "a\r\nX-Smuggled: 1"}}, Behaviour::override, {true, false});
    store->setRules({ruleFrom(content, UserFlowRuleFilter::all())});
    auto result = curl(origin.url("/h"));
    EXPECT_EQ(result.status, 502);
    EXPECT_NE(result.body.find("line break"), std::string::npos) << result.body;
    EXPECT_TRUE(origin.requests().empty());
    EXPECT_EQ(origin.connectionCount(), 0u) << "nothing was sent";
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.error().has_value(); }));
    EXPECT_NE(flow(1)->error()->find("line break"), std::string::npos) << *flow(1)->error();
}

TEST(HeaderModificationRuleContent, Json) {
    const Content content({{"A", "1"}, {"B", ""}}, Behaviour::append, {false, true});
    const auto json = content.encode();
    EXPECT_EQ(json, nlohmann::json::parse(R"({"headers":[{"name":"A","value":"1"},{"name":"B","value":""}],
        "nameConflictBehaviour":"append","messageTypes":{"includesRequest":false,"includesResponse":true}})"));
    EXPECT_EQ(Content::decode(JSONValueReader(json)), content);
    const auto error = decodingError<Content>(
        R"({"headers":[],"nameConflictBehaviour":"replace","messageTypes":{"includesRequest":true,"includesResponse":true}})");
    EXPECT_EQ(error.description(), "Cannot initialize NameConflictBehaviour from invalid String value replace");
    EXPECT_EQ(decodingError<Content>(R"({"headers":[{"name":"A"}],"nameConflictBehaviour":"append",
        "messageTypes":{"includesRequest":true,"includesResponse":true}})").kind(), DecodingError::Kind::keyNotFound);
}
