// Breakpoint rules through the real proxy: a held request and a held response are continued
// from the main thread as edited, or aborted; a second answer to one pause sends nothing.

#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

#include <future>

using namespace FlowStoreTesting;
using namespace RuleTesting;

namespace {

bool heldAt(const Flow& flow, bool request) {
    if (!flow.editing()) return false;
    return request ? std::holds_alternative<FlowEditing::BreakOnRequest>(flow.editing()->type())
                   : std::holds_alternative<FlowEditing::BreakOnResponse>(flow.editing()->type());
}

} // namespace

class BreakpointRuleThroughProxy : public RulesThroughProxy {
protected:
    TolvanTest::OriginServer origin{[](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "origin got " + request.body, {{"Content-Type", "text/plain"}});
    }};
};

TEST_F(BreakpointRuleThroughProxy, BothFlagsPauseTwiceAndContinueAsEdited) {
    auto matches = std::make_shared<MatchRecorder>();
    store->setRules({ruleFrom(BreakpointRule::Content(true, true), pathIs("/held"), matches)});
    auto pending = std::async(std::launch::async, [&] {
        return curl(origin.url("/held"), "POST", "as sent", {"Content-Type: text/plain"});
    });

    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return heldAt(f, true); }));
    EXPECT_TRUE(origin.requests().empty()) << "nothing goes upstream while the request is held";
    auto held = flow(1);
    const auto requestCallback = std::get<FlowEditing::BreakOnRequest>(held->editing()->type()).callback;
    CoreTolvan::HTTPRequestHead edited{"POST", held->request()->urlString(), CoreTolvan::HttpVersion{1, 1},
                                       held->request()->headers()};
    edited.headers.setValue(std::string("yes"), "X-Edited");
    requestCallback(RuleRequestInterception::modify(edited, BodyContent::string("as edited")));
    requestCallback(RuleRequestInterception::abort()); // a second answer to the same pause

    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return heldAt(f, false); }));
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].body, "as edited");
    EXPECT_EQ(origin.requests()[0].header("X-Edited"), "yes");
    EXPECT_EQ(FlowText::asText(held->response()->body()->data()), "origin got as edited");

    const auto responseCallback = std::get<FlowEditing::BreakOnResponse>(held->editing()->type()).callback;
    CoreTolvan::HTTPResponseHead response{201, "Made", CoreTolvan::HttpVersion{1, 1}, held->response()->headers()};
    responseCallback(RuleResponseInterception::modify(response, BodyContent::string("edited answer")));
    responseCallback(RuleResponseInterception::modify(std::nullopt, BodyContent::string("second answer")));

    auto result = pending.get();
    EXPECT_EQ(result.status, 201) << result.error;
    EXPECT_EQ(result.body, "edited answer");
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.status() == Flow::Status::responseEnd && !f.editing(); }));
    EXPECT_EQ(FlowText::asText(held->response()->body()->data()), "edited answer");
    EXPECT_TRUE(held->logs().empty()) << "a breakpoint writes no log line";
    EXPECT_EQ(matches->ids(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(BreakpointRuleThroughProxy, AbortingAHeldRequestSendsNothing) {
    store->setRules({ruleFrom(BreakpointRule::Content(true, false), UserFlowRuleFilter::all())});
    auto pending = std::async(std::launch::async, [&] { return curl(origin.url("/abort")); });
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return heldAt(f, true); }));
    const auto callback = std::get<FlowEditing::BreakOnRequest>(flow(1)->editing()->type()).callback;
    callback(RuleRequestInterception::abort());
    callback(RuleRequestInterception::modify(std::nullopt)); // too late: dropped
    EXPECT_NE(pending.get().code, 0) << "the client's connection closes without an answer";
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.error().has_value(); }));
    EXPECT_EQ(flow(1)->error(), "Aborted by rules or scripts in Tolvan.");
    EXPECT_EQ(flow(1)->editing(), nullptr);
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(BreakpointRuleThroughProxy, NeitherFlagNeverPauses) {
    auto matches = std::make_shared<MatchRecorder>();
    store->setRules({ruleFrom(BreakpointRule::Content(false, false), UserFlowRuleFilter::all(), matches)});
    EXPECT_EQ(curl(origin.url("/x")).status, 200);
    EXPECT_TRUE(matches->ids().empty());
}

TEST(BreakpointRuleContent, Json) {
    const BreakpointRule::Content content(true, false);
    EXPECT_EQ(content.encode(), nlohmann::json::parse(R"({"breaksOnRequest":true,"breaksOnResponse":false})"));
    EXPECT_EQ(BreakpointRule::Content::decode(JSONValueReader(content.encode())), content);
    const auto missing = decodingError<BreakpointRule::Content>(R"({"breaksOnRequest":true})");
    EXPECT_EQ(missing.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(decodingError<BreakpointRule::Content>(R"({"breaksOnRequest":true,"breaksOnResponse":"no"})").kind(),
              DecodingError::Kind::typeMismatch);
}
