// The store as the delegate of the real proxy: requests from libcurl through the proxy to a
// local origin become flows.

#include "RecordingProxy.h"

#include "Quorvel/Core/FlowText.h"
#include "tests/Support/OriginServer.h"

#include <atomic>
#include <future>
#include <mutex>

using namespace FlowStoreTesting;
using namespace std::chrono_literals;

namespace {

// Acts only on requests whose path is `path`.
std::shared_ptr<LambdaRule> forPath(std::string path, std::shared_ptr<LambdaRule> rule) {
    // Wraps the request and response hooks of `rule`. Its two head hooks are not passed on, and a
    // hook assigned to `rule` after this call goes unnoticed if it was empty before.
    auto scoped = std::make_shared<LambdaRule>();
    // The whole path must be equal: "/held" does not match "/held/more".
    auto matches = [path](const std::shared_ptr<Flow>& flow) { return flow->request()->url()->pathName() == path; };
    if (rule->request) {
        scoped->request = [matches, rule](const std::shared_ptr<Flow>& flow, const CoreTolvan::RequestData& data) {
            // For other paths the default interceptor is returned, the same as from a rule without
            // this hook.
            return matches(flow) ? rule->request(flow, data) : FlowRule::RequestInterceptor{};
        };
    }
    if (rule->response) {
        scoped->response = [matches, rule](const std::shared_ptr<Flow>& flow, const CoreTolvan::ResponseData& data) {
            return matches(flow) ? rule->response(flow, data) : FlowRule::ResponseInterceptor{};
        };
    }
    return scoped;
}

} // namespace

// Google Test makes a new fixture object for every test, so flow ids can be written as fixed
// numbers, counted from 1 in each.
class FlowStoreThroughProxy : public ::testing::Test, protected RecordingProxy {};

// The calls to curl run one after the other, so the first is known to be flow 1 and the second
// flow 2.
TEST_F(FlowStoreThroughProxy, ExchangesBecomeNumberedFlows) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "answer to " + request.target, {{"Content-Type", "text/plain"}});
    });
    auto first = curl(origin.url("/a"));
    ASSERT_EQ(first.status, 200) << first.error;
    auto second = curl(origin.url("/b"), "POST", "hello", {"Content-Type: text/plain"});
    ASSERT_EQ(second.status, 200) << second.error;

    // The client having its answer does not mean that the flow has reached its end on the main
    // thread, so the test waits for the status before it reads the flow. The order of the two
    // waits does not matter.
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    auto a = flow(1);
    auto b = flow(2);
    EXPECT_EQ(a->request()->urlString(), origin.url("/a"));
    EXPECT_EQ(a->response()->statusCode(), 200u);
    EXPECT_EQ(FlowText::asText(a->response()->body()->data()), "answer to /a");
    EXPECT_EQ(FlowText::asText(b->request()->body()->data()), "hello");
    EXPECT_EQ(b->request()->method(), "POST");
    ASSERT_TRUE(a->connectionInfo());
    EXPECT_EQ(a->connectionInfo()->clientAddress, "127.0.0.1");
    // The system picks the client's port, so all that can be said is that it is known.
    EXPECT_NE(a->connectionInfo()->clientPort, 0);
    EXPECT_TRUE(a->request()->startDate() && a->request()->endDate());
    EXPECT_TRUE(a->response()->headDate() && a->response()->endDate());
    // Equal is allowed, since both moments may fall on the same clock reading.
    EXPECT_LE(*a->request()->startDate(), *a->response()->headDate());
    EXPECT_EQ(a->error(), std::nullopt);
    // The proxy works elsewhere, yet whatever observers hear must come on the main thread, over
    // the whole life of both flows.
    for (const auto& event : observer.events) EXPECT_TRUE(event.onMainThread);
}

// One list of three rules serves three requests. The path of each request picks the single rule
// that acts, and the requests are sent in order, so they are flows 1, 2 and 3.
TEST_F(FlowStoreThroughProxy, RulesModifyAnswerAndAbort) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, "from origin", {{"Content-Type", "text/plain"}});
    });

    auto modify = std::make_shared<LambdaRule>();
    modify->request = [](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData& data) {
        // The head is a copy owned by the lambda, and `mutable` is what allows the next line to
        // change it; the call operator would otherwise be const.
        return [head = data.head](FlowRule::RequestContinuation continuation) mutable {
            head.headers.setValue(std::string("1"), "X-Tolvan");
            continuation(RuleRequestInterception::modify(head), {"[Headers Modified]"});
        };
    };
    modify->response = [](const std::shared_ptr<Flow>&, const CoreTolvan::ResponseData&) {
        return [](FlowRule::ResponseContinuation continuation) {
            // No head is given, only a body, so this covers a change to one half of a response.
            // The request hook above covers the other half.
            continuation(RuleResponseInterception::modify(std::nullopt, BodyContent::string("changed by a rule")), {});
        };
    };
    auto answer = answeringRule([](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&) {
        return RuleRequestInterception::respondWithoutSending(responseHead(201, "Created", {{"Content-Type", "text/plain"}}),
                                                              BodyContent::string("made by a rule"));
    });
    auto abort = answeringRule([](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&) {
        return RuleRequestInterception::abort();
    });
    store->setRules({forPath("/modify", modify), forPath("/answer", answer), forPath("/abort", abort)});

    auto modified = curl(origin.url("/modify"));
    EXPECT_EQ(modified.body, "changed by a rule");
    auto answered = curl(origin.url("/answer"));
    EXPECT_EQ(answered.status, 201);
    EXPECT_EQ(answered.body, "made by a rule");
    auto aborted = curl(origin.url("/abort"));
    // A non-zero code from curl means that the transfer itself failed, which differs from an HTTP
    // error status.
    EXPECT_NE(aborted.code, 0) << "the connection ends without an answer";

    const auto received = origin.requests();
    ASSERT_EQ(received.size(), 1u) << "only the modified request reached the origin";
    EXPECT_EQ(received[0].header("X-Tolvan"), "1");

    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    // The flow shows the request as it went out, with the header the rule added, and below that
    // the response as the client got it, not the origin's "from origin".
    EXPECT_EQ(flow(1)->request()->headers().firstValue("X-Tolvan"), "1");
    EXPECT_EQ(FlowText::asText(flow(1)->response()->body()->data()), "changed by a rule");
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    EXPECT_EQ(flow(2)->response()->statusCode(), 201u);
    EXPECT_TRUE(flow(2)->request()->startDate()) << "never sent, but it came";
    // An aborted request gets no response, so waiting for responseEnd would not work here; the
    // error marks its end.
    ASSERT_TRUE(waitForFlow(3, [](const Flow& f) { return f.error().has_value(); }));
    EXPECT_EQ(flow(3)->error(), "Aborted by rules or scripts in Tolvan.");
}

// Three requests reach the origin for two calls of curl. The first call is answered on a new
// connection. The second goes out on the same connection, which the origin closes, and is then
// sent again on a fresh one.
TEST_F(FlowStoreThroughProxy, ARequestSentAgainOnAFreshConnectionIsOneFlowWithTheBodyTheRulesMade) {
    // Answers the first request on each connection and closes the connection, unanswered, on the next.
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        // The order counts from 0 within a connection, so 1 is the first reuse of a kept
        // connection.
        if (request.orderOnConnection > 0) return TolvanTest::Reply::closeWithoutAnswer();
        return TolvanTest::Reply::fixed(200, "got " + request.body, {{"Content-Type", "text/plain"}});
    });
    auto rewrite = std::make_shared<LambdaRule>();
    rewrite->request = [](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&) {
        return [](FlowRule::RequestContinuation continuation) {
            // The origin echoes the body it got. An answer of "got changed by a rule" therefore
            // shows that the rule's body went upstream and not "hello".
            continuation(RuleRequestInterception::modify(std::nullopt, BodyContent::string("changed by a rule")), {});
        };
    };
    store->setRules({rewrite});

    for (int i = 0; i < 2; ++i) {
        const auto result = curl(origin.url("/form"), "POST", "hello", {"Content-Type: text/plain"});
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.body, "got changed by a rule");
    }

    const auto received = origin.requests();
    // Index 0 is the first call, 1 the attempt that got no answer and 2 its repetition.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].orderOnConnection, 1u) << "the second request was not sent on the kept connection";
    // The repetition must carry the body the rule made, not the one the client sent.
    EXPECT_EQ(received[2].body, "changed by a rule");
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    // Three requests at the origin, two flows: the repetition belongs to flow 2 and makes no flow
    // of its own.
    EXPECT_EQ(store->flows().count(), 2u);
    const auto second = flow(2);
    EXPECT_EQ(FlowText::asText(second->request()->body()->data()), "changed by a rule");
    EXPECT_EQ(second->response()->statusCode(), 200u);
    EXPECT_EQ(FlowText::asText(second->response()->body()->data()), "got changed by a rule");
    // The lost attempt leaves no trace in a flow that ended well.
    EXPECT_EQ(second->error(), std::nullopt);
}

TEST_F(FlowStoreThroughProxy, APausedRequestContinuesOrAbortsFromTheMainThread) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "got " + request.body, {{"Content-Type", "text/plain"}});
    });
    store->setRules({holdingRequestRule()});
    // The blanks are placed as no usual JSON writer would place them. If the body were parsed and
    // written anew on its way through the editing state, the comparison below would fail.
    const std::string json = "{ \"keep\" : \"these blanks\" }";

    // curl blocks until the answer comes, and the answer depends on the callback this thread calls
    // further down. On the same thread the two would wait for each other for good.
    auto pending = std::async(std::launch::async, [&] {
        return curl(origin.url("/held"), "POST", json, {"Content-Type: application/json"});
    });
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.editing() != nullptr; }));
    auto held = flow(1);
    // Continue without edits, as the inspector does.
    std::get<FlowEditing::BreakOnRequest>(held->editing()->type())
        .callback(RuleRequestInterception::modify(
            CoreTolvan::HTTPRequestHead{held->request()->method(), held->request()->urlString(),
                                        CoreTolvan::HttpVersion{1, 1}, held->request()->headers()},
            held->request()->body()->bodyContent()));
    auto result = pending.get();
    EXPECT_EQ(result.status, 200) << result.error;
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].body, json) << "the unedited body goes out byte for byte";
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    // `held` is the flow fetched while it was paused, so this also shows that the same object was
    // carried on and its editing state cleared.
    EXPECT_EQ(held->editing(), nullptr);

    // The rule is still in place, so the second request stops as well. It is given up instead of
    // continued.
    auto abortedCall = std::async(std::launch::async, [&] { return curl(origin.url("/held")); });
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.editing() != nullptr; }));
    std::get<FlowEditing::BreakOnRequest>(flow(2)->editing()->type()).callback(RuleRequestInterception::abort());
    EXPECT_NE(abortedCall.get().code, 0);
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.error().has_value(); }));
    EXPECT_EQ(flow(2)->error(), "Aborted by rules or scripts in Tolvan.");
    // Still the one request from before: the aborted one did not reach the origin.
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(FlowStoreThroughProxy, WebSocketUpgradesEndTheirFlowsWhenARuleAnswersOrTheClientLeaves) {
    auto answer = answeringRule([](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&) {
        return RuleRequestInterception::respondWithoutSending(responseHead(403, "Forbidden", {{"Content-Type", "text/plain"}}),
                                                              BodyContent::string("not here"));
    });
    // Holds every upgrade it sees until the test ends.
    struct Held {
        // The rule adds continuations while the test thread looks on, hence the lock. The count is
        // atomic so that the wait below can poll it without taking the lock.
        std::mutex mutex;
        std::vector<FlowRule::RequestContinuation> continuations;
        std::atomic<int> count{0};
    };
    auto held = std::make_shared<Held>();
    auto hold = std::make_shared<LambdaRule>();
    hold->request = [held](const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&) {
        return [held](FlowRule::RequestContinuation continuation) {
            std::lock_guard lock(held->mutex);
            held->continuations.push_back(std::move(continuation));
            // Raised after the continuation is stored, so whoever sees 1 knows that the request is
            // held.
            ++held->count;
        };
    };
    store->setRules({forPath("/answered", answer), forPath("/held", hold)});
    auto upgrade = [](const std::string& path) {
        // Nothing has to listen at this address: one path is answered by its rule and the other is
        // held, so neither request is sent on.
        return "GET ws://127.0.0.1:9" + path +
               " HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    };

    TolvanTest::RawClient answered(port);
    ASSERT_TRUE(answered.send(upgrade("/answered")));
    // Returns when the proxy closes the connection, so the test also needs the proxy to close it
    // after refusing the upgrade.
    const auto reply = answered.readUntilClosed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
    // The body has to follow the blank line directly and end the reply, without chunk sizes around
    // it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\nnot here")) << reply;
    ASSERT_TRUE(waitForFlow(1, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    EXPECT_EQ(flow(1)->response()->statusCode(), 403u);
    EXPECT_EQ(flow(1)->error(), std::nullopt);

    {
        // Lives in this block only. Its end closes the connection while the upgrade is still
        // unanswered.
        TolvanTest::RawClient leaving(port);
        ASSERT_TRUE(leaving.send(upgrade("/held")));
        // Without this wait the client could be gone before the rule has seen the request, and
        // another case would be tested.
        ASSERT_TRUE(loop->runUntil([&] { return held->count == 1; }, 20s)) << "held by the rule";
    }
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.error().has_value(); }));
    EXPECT_EQ(flow(2)->error(), "WebSocket: Connection aborted by client");
    // The held answer would keep the rule, and the rule it, alive.
    std::lock_guard lock(held->mutex);
    held->continuations.clear();
}
