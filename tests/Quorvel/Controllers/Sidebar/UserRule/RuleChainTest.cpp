// User rules under their conditions in the store's active list, through the real proxy: which
// rule is asked at which point, what later rules see, and which list a flow keeps.

#include "RuleTestSupport.h"

#include "tests/Support/OriginServer.h"

#include <future>

using namespace FlowStoreTesting;
using namespace RuleTesting;

namespace {

// Puts lists of small rules into the store, sends requests through the proxy to an origin that
// answers with the target it received, and reads the effect in three places: the fields the client
// gets, the requests the origin recorded, and the flow's logs. The tag field shows which rule
// acted, and comparing both sides shows at which point it did. Each proxy test sets its rules
// before the request whose flow should use them, and reads logs after finishedFlow has waited. The
// last test applies filters directly to a flow, without a proxy.
TolvanTest::OriginServer::Handler plainAnswer(int status = 200) {
    return [status](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(status, "answer to " + request.target, {{"Content-Type", "text/plain"}});
    };
}

} // namespace

class RuleChain : public RulesThroughProxy {
protected:
    // An error ends the wait as well as a complete response, so a failed exchange shows up in the
    // checks that follow instead of running into the timeout. If the wait itself fails, the test
    // is marked failed and the flow is returned as it stands.
    std::shared_ptr<Flow> finishedFlow(std::int64_t id) {
        EXPECT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd || f.error(); }));
        return flow(id);
    }
};

TEST_F(RuleChain, AConditionIsEvaluatedAtEachPointOnTheFlowAsItStands) {
    TolvanTest::OriginServer origin(plainAnswer(200));
    auto matches = std::make_shared<MatchRecorder>();
    const auto status200 = condition("response.statusCode", Predicate::OperatorType::equalTo, PredicateValue::integer(200));
    store->setRules({taggingRule("on-200", status200, matches)});

    auto result = curl(origin.url("/x"));
    ASSERT_EQ(result.status, 200) << result.error;
    EXPECT_EQ(result.header("X-Tag"), "on-200") << "the response point sees the status";
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].header("X-Tag"), std::nullopt) << "the request point has no response yet";
    EXPECT_EQ(logTexts(*finishedFlow(1)), std::vector<std::string>{"[Tag] response on-200"});
    // The condition was tried at both points but is reported once, since the request point
    // rejected it.
    EXPECT_EQ(matches->ids(), std::vector<std::int64_t>{1});
}

TEST_F(RuleChain, ALaterConditionSeesWhatAnEarlierRuleChanged) {
    TolvanTest::OriginServer origin(plainAnswer());
    auto rewrite = answeringRule([](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData& data) {
        auto head = data.head;
        // The 7 is the length of "/before". The search has to succeed, as replace throws when
        // given npos; the condition around this rule lets in just the flows with that path.
        head.url.replace(head.url.find("/before"), 7, "/after");
        return RuleRequestInterception::modify(head);
    });
    // The order matters: the rewrite comes first, so "later" meets "/after" and "never" no longer
    // finds "/before". The new path stays on the flow, which is why "later" also tags the
    // response.
    store->setRules({underCondition(pathIs("/before"), rewrite), taggingRule("later", pathIs("/after")),
                     taggingRule("never", pathIs("/before"))});

    ASSERT_EQ(curl(origin.url("/before")).status, 200);
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].target, "/after");
    EXPECT_EQ(origin.requests()[0].header("X-Tag"), "later");
    EXPECT_EQ(logTexts(*finishedFlow(1)), (std::vector<std::string>{"[Tag] request later", "[Tag] response later"}));
}

TEST_F(RuleChain, AnAnswerWithoutSendingEndsTheRequestChain) {
    TolvanTest::OriginServer origin(plainAnswer());
    auto matches = std::make_shared<MatchRecorder>();
    auto answer = answeringRule(
        [](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&) {
            return RuleRequestInterception::respondWithoutSending(responseHead(418, "Teapot"), BodyContent::string("made here"));
        },
        {"[Answered]"});
    store->setRules({underCondition(UserFlowRuleFilter::all(), answer), taggingRule("after", UserFlowRuleFilter::all(), matches)});

    auto result = curl(origin.url("/x"));
    EXPECT_EQ(result.status, 418);
    EXPECT_EQ(result.body, "made here");
    // The status 418 and the body were made by the first rule. The second one left no "[Tag]
    // request after" in the log, so the chain stopped before reaching it.
    EXPECT_TRUE(origin.requests().empty());
    auto recorded = finishedFlow(1);
    // The later rule is still asked about the rule-made response, at the response point.
    EXPECT_EQ(logTexts(*recorded), (std::vector<std::string>{"[Answered]", "[Tag] response after"}));
    EXPECT_EQ(result.header("X-Tag"), "after");
}

TEST_F(RuleChain, AFlowKeepsTheListItStartedWithWhileItIsHeld) {
    TolvanTest::OriginServer origin(plainAnswer());
    store->setRules({underCondition(UserFlowRuleFilter::all(), holdingRequestRule()),
                     taggingRule("old list", UserFlowRuleFilter::all())});

    // The call does not return while the request is held, so it runs on another thread and this
    // one stays free to change the rules and to continue the flow.
    auto pending = std::async(std::launch::async, [&] { return curl(origin.url("/held")); });
    // Flow 1 must have taken up the old list before the list is replaced. Without this wait it
    // could start under the new one, and would never be held.
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.editing() != nullptr; }));
    store->setRules({taggingRule("new list", UserFlowRuleFilter::all())});
    auto next = curl(origin.url("/next"));
    EXPECT_EQ(next.header("X-Tag"), "new list");

    FlowStoreFixture::continueRequest(*flow(1), FlowStoreFixture::continueRequestAnswer(*flow(1)));
    auto held = pending.get();
    EXPECT_EQ(held.status, 200) << held.error;
    EXPECT_EQ(held.header("X-Tag"), "old list");
    ASSERT_EQ(origin.requests().size(), 2u);
    // "/next" reached the origin first, while "/held" was waiting, so the held request is the
    // second one recorded.
    EXPECT_EQ(origin.requests()[1].header("X-Tag"), "old list");
}

TEST_F(RuleChain, ARuleWhoseDelegateIsGoneStillActsAndReportsNothing) {
    TolvanTest::OriginServer origin(plainAnswer());
    auto matches = std::make_shared<MatchRecorder>();
    std::weak_ptr<MatchRecorder> gone;
    {
        auto temporary = std::make_shared<MatchRecorder>();
        gone = temporary;
        // The rule gets a weak pointer, which does not keep the recorder alive. At the end of this
        // block the recorder is gone, before any request is made.
        store->setRules({taggingRule("orphan", UserFlowRuleFilter::all(), gone), taggingRule("kept", noFlow(), matches)});
    }
    ASSERT_EQ(curl(origin.url("/x")).status, 200);
    EXPECT_EQ(origin.requests()[0].header("X-Tag"), "orphan");
    EXPECT_EQ(logTexts(*finishedFlow(1)),
              (std::vector<std::string>{"[Tag] request orphan", "[Tag] response orphan"}));
    EXPECT_TRUE(matches->ids().empty()) << "a condition that rejects reports nothing";
}

TEST_F(RuleChain, AConditionNamingAnUnknownKeyPathNeverApplies) {
    TolvanTest::OriginServer origin(plainAnswer());
    store->setRules({taggingRule("unknown", condition("request.noSuchField", Predicate::OperatorType::equalTo,
                                                      PredicateValue::text("x")))});
    auto result = curl(origin.url("/x"));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.header("X-Tag"), std::nullopt);
    EXPECT_TRUE(logTexts(*finishedFlow(1)).empty());
}

TEST(UserFlowRuleFilter, OnlyACompoundPredicateIsACondition) {
    auto comparison = Predicate::comparison(Predicate::Expression::keyPath("request.method"),
                                            Predicate::OperatorType::equalTo,
                                            Predicate::Expression::constant(PredicateValue::text("GET")));
    EXPECT_FALSE(UserFlowRuleFilter::predicate(comparison));
    auto compound = UserFlowRuleFilter::predicate(Predicate::notPredicate({comparison}));
    ASSERT_TRUE(compound);
    EXPECT_EQ(compound->type(), UserFlowRuleFilter::RuleFilterType::predicate);
    EXPECT_EQ(UserFlowRuleFilter::all().type(), UserFlowRuleFilter::RuleFilterType::all);

    auto get = Flow::make(1, Flow::HttpRequest::make("http://h/", "GET", {}, "HTTP/1.1"), std::nullopt);
    // The compound says "not (method equals GET)". For this GET flow the comparison is true, so
    // the condition rejects it.
    EXPECT_FALSE(compound->accepts(*get));
    EXPECT_TRUE(UserFlowRuleFilter::all().accepts(*get));
}
