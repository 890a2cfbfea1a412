/*
 * Runs exchanges through the store by making the engine's calls on the proxy queue, then compares
 * the answers the engine gets, the flow the window shows and the updates the observer hears. An
 * exchange goes request head, request, response head, response, with byte progress, streaming,
 * WebSocket traffic or a failure put in where a test needs it. The window works on its own copy of
 * a flow and catches up later than the proxy side, so tests normally call pump() before they read
 * windowFlow() or the observer. Rules are lambdas that change, hold, answer or abort a stage.
 */
#include "FlowStoreTestSupport.h"

#include "Quorvel/Core/FlowText.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace FlowStoreTesting;
using CoreTolvan::HTTPRequestHead;
using CoreTolvan::HttpHeaderCollection;
using CoreTolvan::RequestData;
using CoreTolvan::RequestInterception;
using CoreTolvan::ResponseHeadInterception;
using CoreTolvan::ResponseInterception;
using Kind = ObservedEvent::Kind;

namespace {

// Throws std::bad_variant_access when the answer is of another kind, so a wrong answer ends the
// test there. The reference points into the answer given, which has to outlive it; tests pass an
// element of answers, not a temporary.
const RequestInterception::Proceed& proceedOf(const RequestInterception& answer) {
    return std::get<RequestInterception::Proceed>(answer.value);
}

// Asks without throwing, unlike proceedOf(), so it serves tests that expect an abort and tests
// that expect none.
bool isAbort(const RequestInterception& answer) {
    return std::holds_alternative<RequestInterception::Abort>(answer.value);
}

// Lets bodies be compared with string literals and printed readably on failure. Built from the
// range, not from a C string, so a zero byte would not cut it short.
std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Keeps the order and any duplicates, so one comparison with a list checks which lines were
// logged, how many and in what order.
std::vector<std::string> logContents(const Flow& flow) {
    std::vector<std::string> out;
    for (const auto& log : flow.logs()) out.push_back(log.content);
    return out;
}

// Waits until the clock has moved past `time`, so that later dates differ from earlier ones.
void letTimePass(FlowDate time) {
    while (std::chrono::system_clock::now() <= time) std::this_thread::yield();
}

// Reads the same clock as letTimePass(). Two readings may be equal when little time lies between
// them, which is why date bounds below are mostly inclusive; a strict comparison needs
// letTimePass() first.
FlowDate clockNow() {
    return std::chrono::system_clock::now();
}

} // namespace

// Adds to the shared fixture only what the event stream tests need: an exchange left in the middle
// of its response body.
class FlowStoreProxySide : public FlowStoreFixture {
protected:
    // An event stream whose first bytes the exchange keeps, shown receiving in the window.
    struct ReceivingStream {
        // The id the proxy side's later reports must name, so a test can end or fail the stream
        // itself.
        std::int64_t id;
        // The very object handed to the store, not a copy: a test that takes the bytes out of it
        // here takes them from the store as well, as the end of an exchange would.
        std::shared_ptr<CoreTolvan::ArrivingBody> kept;
        // Fetched after the window has caught up, so the response and its receiving state are
        // already on it.
        std::shared_ptr<Flow> flow;
    };
    // Stops short of the end: neither didFinishStreamingResponse() nor didFail() is called, so the
    // response stays in the receiving state and each test chooses how it ends.
    ReceivingStream receivingEventStream(const std::string& events) {
        auto id = sendHead(requestHead("http://origin.test/events"));
        sendRequest(*id);
        sendResponseHead(*id, responseHead(200, "OK", {{"Content-Type", "text/event-stream"}}));
        auto kept = std::make_shared<CoreTolvan::ArrivingBody>();
        // The string holds char and the body wants unsigned bytes, hence the cast; the length goes
        // along because nothing here relies on a closing zero.
        kept->append({reinterpret_cast<const std::uint8_t*>(events.data()), events.size()});
        onProxy([&] {
            // The kept body is handed over before streaming starts, and both in one block on the
            // proxy queue, so the stream has its bytes from the first moment it is reported as
            // streaming.
            store->didKeepResponseBody(*id, kept);
            store->didStartStreamingResponse(*id, FlowStore::StreamReason::eventStream);
        });
        // Without this the window would not yet know of the response, and the flow returned below
        // could not be relied on to show it.
        pump();
        return {*id, kept, windowFlow(*id)};
    }
};

// Two rounds on one store: the second shows that ids count up from 1 and that nothing of the first
// exchange leaks into the next one's dates, bodies or reports.
TEST_F(FlowStoreProxySide, PlainExchangesAreNumberedAndMirroredStageByStage) {
    for (std::int64_t expectedId = 1; expectedId <= 2; ++expectedId) {
        const FlowDate before = clockNow();
        auto id = sendHead(requestHead("http://origin.test/a?x=1", "POST", {{"Content-Type", "text/plain"}}));
        ASSERT_EQ(id, expectedId);
        auto request = sendRequest(*id, bytesOf("hello"));
        // All 5 bytes of "hello" are sent, and sent equal to total is what ends the request. The
        // end date is therefore set here, before the response head comes.
        onProxy([&] { store->didSendRequestBytes(5, 5, *id); });
        const FlowDate afterRequest = clockNow();
        // The response head must get a date later than afterRequest. On a coarse clock both could
        // otherwise fall on the same reading, and the strict comparison of headDate below would
        // fail now and then.
        letTimePass(afterRequest);
        auto headAnswer = sendResponseHead(*id, responseHead(200, "OK", {{"Content-Type", "text/html"}}));
        // The 4 of 4 bytes of "body" are reported before the body itself is handed over, so the
        // count comes from this call and the text from the next.
        onProxy([&] { store->didReceiveResponseBytes(4, 4, *id); });
        auto response = sendResponse(*id, bytesOf("body"));
        const FlowDate after = clockNow();
        pump();

        ASSERT_EQ(request->answers.size(), 1u);
        EXPECT_TRUE(request->calledOnProxyQueue);
        const auto& proceed = proceedOf(request->answers[0]);
        EXPECT_EQ(text(proceed.requestData.body), "hello");
        EXPECT_EQ(proceed.requestData.head.url, "http://origin.test/a?x=1");
        // No rule named another target, so the engine is told of none and connects where the head
        // says.
        EXPECT_FALSE(proceed.overridedTarget.hasParts());
        ASSERT_TRUE(std::holds_alternative<ResponseHeadInterception::Proceed>(headAnswer.value));
        ASSERT_EQ(response->answers.size(), 1u);
        EXPECT_EQ(text(std::get<ResponseInterception::Proceed>(response->answers[0].value).responseData.body), "body");
        // The store forgets the exchange on its proxy side once the response is answered; the
        // window's flow lives on.
        EXPECT_FALSE(store->isProcessing(*id));

        auto flow = windowFlow(*id);
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
        ASSERT_TRUE(flow->connectionInfo());
        EXPECT_EQ(flow->connectionInfo()->clientAddress, "127.0.0.1");
        EXPECT_EQ(flow->connectionInfo()->clientPort, 50000);
        EXPECT_EQ(text(flow->request()->body()->data()), "hello");
        EXPECT_EQ(flow->request()->countOfTransmittedBodyBytes(), 5);
        EXPECT_EQ(flow->response()->countOfTransmittedBodyBytes(), 4);
        EXPECT_EQ(text(flow->response()->body()->data()), "body");
        EXPECT_EQ(flow->response()->mime(), "text/html");
        ASSERT_TRUE(flow->request()->startDate() && flow->request()->endDate());
        EXPECT_GE(*flow->request()->startDate(), before);
        EXPECT_LE(*flow->request()->endDate(), afterRequest) << "set by the upload progress, not the head";
        ASSERT_TRUE(flow->response()->headDate() && flow->response()->endDate());
        EXPECT_GT(*flow->response()->headDate(), afterRequest);
        EXPECT_LE(*flow->response()->endDate(), after);
        EXPECT_EQ(flow->error(), std::nullopt);

        // One report per stage, in order, each heard by every observer on the main thread.
        auto updates = observer.updatesOf(*id);
        // Six calls were made on the proxy side but four statuses are expected: the two progress
        // calls change counts and dates without a report of their own.
        std::vector<Flow::Status> statuses;
        for (const auto& update : updates) statuses.push_back(update.status);
        EXPECT_EQ(statuses, (std::vector<Flow::Status>{Flow::Status::requestHeaders, Flow::Status::requestEnd,
                                                       Flow::Status::responseHeaders, Flow::Status::responseEnd}));
        ASSERT_FALSE(updates.empty());
        // The flag is true for the report that brings the flow into the window and false for the
        // later one, which only changes a flow already there.
        EXPECT_EQ(updates[0].cause, FlowStoreUpdateCause::network(true));
        EXPECT_EQ(updates[1].cause, FlowStoreUpdateCause::network(false));
    }
    for (std::size_t i = 0; i < observer.events.size(); ++i) {
        EXPECT_TRUE(observer.events[i].onMainThread);
        if (observer.events[i].kind == Kind::complete) {
            // Guards the index below: i is unsigned, so i - 1 at 0 would wrap round to a huge
            // index. It also states the rule that a completion is never the first event; it comes
            // directly after an update of the same flow.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(observer.events[i - 1].kind, Kind::update);
            EXPECT_EQ(observer.events[i - 1].id, observer.events[i].id);
        }
    }
    // With no filter set by the test, both flows are listed.
    EXPECT_EQ(store->filteredFlows().count(), 2u);
}

// Bodies are read with their own message's MIME type and charset, the response's taken from the
// URL when it has no Content-Type, alike whether rules look at the exchange or not.
TEST_F(FlowStoreProxySide, WindowBodiesReadTheSameWithAndWithoutRules) {
    // Answers with an empty interceptor, which means it was asked and takes no part. Its mere
    // presence makes the store consult the rules, so the second round covers the path with rules
    // without changing anything.
    auto onlooker = std::make_shared<LambdaRule>();
    onlooker->request = [](const std::shared_ptr<Flow>&, const RequestData&) { return FlowRule::RequestInterceptor{}; };
    for (bool withRule : {false, true}) {
        SCOPED_TRACE(withRule ? "with a rule" : "without rules");
        setRules(withRule ? FlowRules{onlooker} : FlowRules{});
        auto id = sendHead(requestHead("http://origin.test/data.json", "POST",
                                       {{"Content-Type", "text/plain; charset=gbk"}}));
        ASSERT_TRUE(id);
        // Six bytes, two of which form one character in the charset the head names. Read as text
        // they become seven bytes of UTF-8, as that character takes three there. In this loop the
        // name hides the helper text().
        const std::vector<std::uint8_t> text = {'[', '"', 0xD6, 0xD0, '"', ']'}; // GB 18030
        auto request = sendRequest(*id, text);
        sendResponseHead(*id, responseHead(200, "OK"));
        auto response = sendResponse(*id, bytesOf(R"({"a":[1,2]})"));
        pump();

        ASSERT_EQ(request->answers.size(), 1u);
        // Only the reading for the window is converted. The engine gets the bytes exactly as they
        // came, since the server expects the charset the head announces.
        EXPECT_EQ(proceedOf(request->answers[0]).requestData.body, text);
        ASSERT_EQ(response->answers.size(), 1u);
        auto flow = windowFlow(*id);
        ASSERT_TRUE(flow && flow->response());
        const auto& requestBody = flow->request()->body();
        ASSERT_TRUE(requestBody && requestBody->string());
        EXPECT_EQ(*requestBody->string(), "[\"\xE4\xB8\xAD\"]");
        // The response head was given no Content-Type, so the type follows from the ending of
        // /data.json in the request's URL. Without it the json() check below would have no type to
        // go by.
        EXPECT_EQ(flow->response()->mime(), "application/json");
        ASSERT_TRUE(flow->response()->body());
        EXPECT_EQ(flow->response()->body()->json(), nlohmann::json::parse(R"({"a":[1,2]})"));
        EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
        EXPECT_FALSE(store->isProcessing(*id));
    }
}

// The engine and the recorded flow hold a body once; a buffer grown well past its bytes is
// recorded tight instead.
TEST_F(FlowStoreProxySide, BodiesAreSharedWithTheEngineUnlessTheirBufferIsLoose) {
    auto onlooker = std::make_shared<LambdaRule>();
    onlooker->request = [](const std::shared_ptr<Flow>&, const RequestData&) { return FlowRule::RequestInterceptor{}; };
    // Four combinations, since a body passes the store by another way when rules are asked, and
    // sharing or tightening must come out the same on both.
    for (bool withRule : {false, true}) {
        for (bool loose : {false, true}) {
            SCOPED_TRACE(std::string(withRule ? "with a rule" : "without rules") + (loose ? ", loose" : ", tight"));
            setRules(withRule ? FlowRules{onlooker} : FlowRules{});
            auto id = sendHead(requestHead("http://origin.test/a"));
            ASSERT_TRUE(id);
            sendRequest(*id);
            sendResponseHead(*id, responseHead(200, "OK"));
            // Made at its full size in one step, so the buffer has no spare room: capacity and
            // size are both 65,536 bytes.
            std::vector<std::uint8_t> body(64 * 1024, 'x');
            // Makes room for 262,144 bytes while 65,536 are used, so a recorded flow that shared
            // this buffer would hold four times what it needs for as long as it is listed.
            if (loose) body.reserve(4 * body.size());
            // Moved and not copied: a copy of a vector need not keep its spare capacity, and the
            // loose case would then quietly test a tight buffer.
            auto response = sendResponse(*id, std::move(body));
            pump();

            ASSERT_EQ(response->answers.size(), 1u);
            const auto& sent = std::get<ResponseInterception::Proceed>(response->answers[0].value).responseData.body;
            auto flow = windowFlow(*id);
            ASSERT_TRUE(flow && flow->response() && flow->response()->body());
            const auto& recorded = flow->response()->body()->data();
            EXPECT_EQ(recorded, sent.bytes());
            // Compares addresses, not contents: a tight body is the same vector on both sides, a
            // loose one is recorded as a separate vector with equal bytes, as the line above has
            // checked.
            EXPECT_EQ(&recorded == sent.shared().get(), !loose);
            // Holds in both cases: the shared buffer was tight to begin with, and the copy made of
            // a loose one is cut to size.
            EXPECT_EQ(recorded.capacity(), recorded.size());
        }
    }
}

TEST_F(FlowStoreProxySide, RulesSeeEarlierChangesAndTheEngineGetsAll) {
    HttpHeaderCollection seenBySecond;
    std::string bodySeenBySecond;
    // Changes all three things a request rule can: head, body and target. The head is copied first
    // because the rule is given it as const.
    auto first = answeringRule(
        [](const std::shared_ptr<Flow>&, const RequestData& data) {
            auto head = data.head;
            head.headers.setValue(std::string("1"), "X-First");
            return RuleRequestInterception::modify(head, BodyContent::string("changed"),
                                                   CoreTolvan::OverridedTarget{"first.test", 8080});
        },
        {"[First] one", "[First] two"});
    // Records what reaches it both ways, from the flow and from the data passed along, so a change
    // applied to only one of them is noticed. It changes nothing itself, yet its log line must
    // still be kept.
    auto second = answeringRule(
        [&](const std::shared_ptr<Flow>& flow, const RequestData& data) {
            seenBySecond = flow->request()->headers();
            bodySeenBySecond = text(data.body);
            return RuleRequestInterception::modify(std::nullopt, std::nullopt, std::nullopt);
        },
        {"[Second] three"});
    // Names a port but no host. The host "first.test" given by the first rule must not be combined
    // with it: the engine is to get no host and port 9090, not first.test:9090.
    auto third = answeringRule([](const std::shared_ptr<Flow>&, const RequestData&) {
        return RuleRequestInterception::modify(std::nullopt, std::nullopt, CoreTolvan::OverridedTarget{std::nullopt, 9090});
    });
    setRules({first, second, third});

    auto id = sendHead(requestHead("http://origin.test/", "POST", {{"Content-Type", "text/plain"}}));
    auto request = sendRequest(*id, bytesOf("original"));
    pump();

    ASSERT_EQ(request->answers.size(), 1u);
    const auto& proceed = proceedOf(request->answers[0]);
    EXPECT_EQ(proceed.requestData.head.headers.firstValue("X-First"), "1");
    EXPECT_EQ(text(proceed.requestData.body), "changed");
    EXPECT_EQ(proceed.overridedTarget, (CoreTolvan::OverridedTarget{std::nullopt, 9090}))
        << "a later target replaces an earlier one whole";
    EXPECT_EQ(seenBySecond.firstValue("X-First"), "1");
    EXPECT_EQ(bodySeenBySecond, "changed");

    // The window shows the request as it goes out after the rules, not as the client sent it.
    auto flow = windowFlow(*id);
    EXPECT_EQ(flow->request()->headers().firstValue("X-First"), "1");
    EXPECT_EQ(text(flow->request()->body()->data()), "changed");
    EXPECT_EQ(logContents(*flow), (std::vector<std::string>{"[First] one", "[First] two", "[Second] three"}));
    // Rules that answer at once give the window one report for the whole request.
    EXPECT_EQ(observer.updatesOf(*id).size(), 2u);
}

// A rule that changes only the body leaves the head as it was but for the length it states,
// which follows the new body as the wire does.
TEST_F(FlowStoreProxySide, ABodyOnlyChangeLeavesTheHeadButItsLength) {
    setRules({answeringRule([](const std::shared_ptr<Flow>&, const RequestData&) {
        return RuleRequestInterception::modify(std::nullopt, BodyContent::json({{"k", 1}}));
    })});
    // The stated length of 2 fits the "{}" sent. The rule's body is {"k":1}, 7 bytes, so only that
    // number may change: the type stays text/plain although the new body is JSON, and the order of
    // the headers stays too.
    HttpHeaderCollection headers{{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "2"}, {"X-A", "1"}};
    auto id = sendHead(requestHead("http://origin.test/", "POST", headers));
    // Lets the window take the head with the old length first, so that the new length has to reach
    // a request it already shows.
    pump();
    auto request = sendRequest(*id, bytesOf("{}"));
    pump();

    // at() throws if no answer came, where [] would read past the end of an empty list.
    const auto& proceed = proceedOf(request->answers.at(0));
    const std::string framed = "Content-Type: text/plain; charset=utf-8\nContent-Length: 7\nX-A: 1";
    EXPECT_EQ(proceed.requestData.head.headers.description(), framed);
    EXPECT_EQ(text(proceed.requestData.body), "{\"k\":1}");
    // Both sides are checked against the same text: a length corrected only for the engine would
    // leave the window showing 2 beside a body of 7 bytes.
    const auto windowRequest = windowFlow(*id)->request();
    EXPECT_EQ(windowRequest->headers().description(), framed);
    EXPECT_EQ(windowRequest->method(), "POST");
    EXPECT_EQ(text(windowRequest->body()->data()), "{\"k\":1}");
}

// Two chains meet here: the request chain stops at the rule that answers, while the response chain
// is still run in full for the answer it made.
TEST_F(FlowStoreProxySide, RespondWithoutSendingEndsTheChain) {
    bool secondAsked = false;
    bool responseRuleAsked = false;
    auto responder = answeringRule([](const std::shared_ptr<Flow>&, const RequestData&) {
        return RuleRequestInterception::respondWithoutSending(responseHead(200, "OK", {{"Content-Type", "text/plain"}}),
                                                              BodyContent::string("made here"));
    });
    // One rule with two parts: its request part must not be asked, as a rule before it has
    // answered, and its response part must be.
    auto second = std::make_shared<LambdaRule>();
    second->request = [&](const std::shared_ptr<Flow>&, const RequestData&) {
        secondAsked = true;
        return FlowRule::RequestInterceptor{};
    };
    second->response = [&](const std::shared_ptr<Flow>&, const CoreTolvan::ResponseData&) {
        responseRuleAsked = true;
        return FlowRule::ResponseInterceptor{};
    };
    setRules({responder, second});

    const FlowDate before = clockNow();
    auto id = sendHead(requestHead("http://origin.test/"));
    auto request = sendRequest(*id);
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    // Refers into request->answers, and is used again below to play the engine's part with the
    // very head and body the rule made.
    const auto& respond = std::get<RequestInterception::RespondWithoutSending>(request->answers[0].value);
    EXPECT_EQ(text(respond.responseData.body), "made here");
    EXPECT_EQ(respond.responseData.head.statusCode, 200u);
    EXPECT_FALSE(secondAsked);
    // Unlike after an abort, the exchange is not over: the engine still has to bring the made
    // response back under the same id, so the store must still know it.
    EXPECT_TRUE(store->isProcessing(*id));
    ASSERT_TRUE(windowFlow(*id)->request()->startDate()) << "a request a rule answers starts when it came";
    EXPECT_GE(*windowFlow(*id)->request()->startDate(), before);
    EXPECT_EQ(windowFlow(*id)->status(), Flow::Status::requestEnd);

    // The rule-made response comes back like a server's and meets the response rules.
    onProxy([&] { store->didReceiveResponseBytes(0, 0, *id); });
    sendResponseHead(*id, respond.responseData.head);
    onProxy([&] { store->didReceiveResponseBytes(0, 0, *id); });
    sendResponse(*id, respond.responseData.body);
    pump();
    EXPECT_TRUE(responseRuleAsked);
    EXPECT_EQ(windowFlow(*id)->status(), Flow::Status::responseEnd);
    EXPECT_TRUE(windowFlow(*id)->response()->endDate()) << "0 of 0 bytes ends at once";
}

// The rule that aborts still has its log line kept, while the one after it is never asked.
TEST_F(FlowStoreProxySide, AbortEndsTheChainWithTheAbortText) {
    bool laterAsked = false;
    auto aborting = answeringRule([](const std::shared_ptr<Flow>&, const RequestData&) { return RuleRequestInterception::abort(); },
                                  {"[Blocking] blocked"});
    auto later = std::make_shared<LambdaRule>();
    later->request = [&](const std::shared_ptr<Flow>&, const RequestData&) {
        laterAsked = true;
        return FlowRule::RequestInterceptor{};
    };
    setRules({aborting, later});
    auto id = sendHead(requestHead("http://origin.test/"));
    auto request = sendRequest(*id);
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    EXPECT_TRUE(isAbort(request->answers[0]));
    EXPECT_FALSE(laterAsked);
    // The abort alone ends the exchange on the proxy side; the engine reports no failure for it
    // here.
    EXPECT_FALSE(store->isProcessing(*id));
    auto flow = windowFlow(*id);
    EXPECT_EQ(flow->error(), "Aborted by rules or scripts in Tolvan.");
    EXPECT_EQ(logContents(*flow), std::vector<std::string>{"[Blocking] blocked"});
}

TEST_F(FlowStoreProxySide, RequestHeadRulesChangeOrRefuseTheHead) {
    auto rewrite = std::make_shared<LambdaRule>();
    // A head rule gives back the work to do, not its result. The work may run after this call has
    // returned, so it captures the head by value: the parameter is a reference that might no
    // longer be valid then.
    rewrite->requestHead = [](const std::shared_ptr<Flow>&, const HTTPRequestHead& head) {
        return [head]() {
            auto changed = head;
            changed.url = "http://rewritten.test/";
            return std::make_pair(RuleRequestHeadInterception::modify(changed), FlowRule::LogLines{"[Head] rewritten"});
        };
    };
    std::string seenByRequestRule;
    auto spy = std::make_shared<LambdaRule>();
    spy->request = [&](const std::shared_ptr<Flow>& flow, const RequestData&) {
        seenByRequestRule = flow->request()->urlString();
        return FlowRule::RequestInterceptor{};
    };
    setRules({rewrite, spy});
    auto head = requestHead("http://origin.test/");
    // Calls the store directly, not through sendHead(), because the test must see its own head
    // variable change: the store writes the rules' result into the argument. The nullopt stands
    // for no connection info, which the window's flow is checked for below.
    auto answer = onProxy([&] { return store->didReceiveRequestHead(head, std::nullopt); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(head.url, "http://rewritten.test/") << "the engine goes on with the changed head";
    // sendHead() was passed by, so the fixture's last head is set by hand to the one the engine
    // would go on with.
    lastHead = head;
    sendRequest(answer->id);
    pump();
    EXPECT_EQ(seenByRequestRule, "http://rewritten.test/");
    EXPECT_EQ(windowFlow(answer->id)->request()->urlString(), "http://rewritten.test/");
    EXPECT_EQ(windowFlow(answer->id)->connectionInfo(), std::nullopt);

    // Placed after the rewriting rule in the next list, so the refusal comes with a change already
    // made and both log lines must be there.
    auto refuse = std::make_shared<LambdaRule>();
    refuse->requestHead = [](const std::shared_ptr<Flow>&, const HTTPRequestHead&) {
        return []() { return std::make_pair(RuleRequestHeadInterception::abort(), FlowRule::LogLines{"[Head] refused"}); };
    };
    setRules({rewrite, refuse});
    auto refused = sendHead(requestHead("http://origin.test/"));
    pump();
    // A refused head gives the engine no id, so the test cannot look the flow up by one and takes
    // the second in the list instead. The flow was still given id 2 and is shown with its error.
    EXPECT_EQ(refused, std::nullopt);
    ASSERT_EQ(store->flows().count(), 2u);
    auto flow = store->flows().valueAt(1);
    EXPECT_EQ(flow->id(), 2);
    EXPECT_FALSE(store->isProcessing(2));
    EXPECT_EQ(flow->error(), "Aborted by rules or scripts in Tolvan.");
    EXPECT_EQ(logContents(*flow), (std::vector<std::string>{"[Head] rewritten", "[Head] refused"}));
    EXPECT_EQ(flow->response(), nullptr);
}

// Whether an exchange is recorded is settled when its head comes. Switching recording on halfway,
// as here before the response, must not make a flow appear without its request.
TEST_F(FlowStoreProxySide, WithRecordingOffTheWindowGetsNothing) {
    store->setRecording(false);
    auto id = sendHead(requestHead("http://origin.test/"));
    auto request = sendRequest(*id, bytesOf("x"));
    pump();
    store->setRecording(true);
    // These reports are for a flow the window never had. They must pass without an update, so the
    // observer is checked for no event whatever.
    sendResponseHead(*id, responseHead());
    sendResponse(*id, bytesOf("y"));
    pump();
    EXPECT_EQ(id, 1);
    EXPECT_EQ(request->answers.size(), 1u) << "the exchange goes on";
    EXPECT_EQ(store->flows().count(), 0u);
    EXPECT_TRUE(observer.events.empty());

    EXPECT_EQ(sendHead(requestHead("http://origin.test/")), 2) << "the unrecorded flow used up its id";
    pump();
    EXPECT_EQ(store->flows().count(), 1u);
}

TEST_F(FlowStoreProxySide, ABreakpointContinuedFromTheMainThreadResumesOnTheProxyQueue) {
    // The rule runs on the proxy queue and the test reads from the main thread, hence atomics.
    std::atomic<bool> laterRuleOnProxyQueue{false};
    std::atomic<int> laterRuleCalls{0};
    // Answers with a change of nothing, so its only trace is the log line, which must already be
    // shown while the next rule holds the request.
    auto before = answeringRule(
        [](const std::shared_ptr<Flow>&, const RequestData&) { return RuleRequestInterception::modify(std::nullopt); },
        {"[Before] seen"});
    auto later = std::make_shared<LambdaRule>();
    // Takes its own copy of the queue to ask whether it is the current one at the moment of the
    // call. That is the point of the test: the answer is given on the main thread, but the rest of
    // the chain must not run there.
    later->request = [&, q = queue](const std::shared_ptr<Flow>&, const RequestData&) {
        laterRuleOnProxyQueue = q->isCurrent();
        ++laterRuleCalls;
        return FlowRule::RequestInterceptor{};
    };
    setRules({before, holdingRequestRule(), later});

    // JSON as a client wrote it, with blanks and key order that writing it anew would lose.
    const std::string original = "{ \"b\" : 2,\n  \"a\" : [1, 2.50] }";
    auto id = sendHead(requestHead("http://origin.test/", "POST", {{"Content-Type", "application/json"}}));
    auto request = sendRequest(*id, bytesOf(original));
    pump();

    auto flow = windowFlow(*id);
    ASSERT_TRUE(flow->editing());
    EXPECT_TRUE(std::holds_alternative<FlowEditing::BreakOnRequest>(flow->editing()->type()));
    EXPECT_EQ(logContents(*flow), std::vector<std::string>{"[Before] seen"});
    EXPECT_EQ(text(flow->request()->body()->data()), original);
    // No answer may go out while the request is held: the engine would send the request before the
    // user had decided.
    EXPECT_TRUE(request->answers.empty());
    EXPECT_EQ(laterRuleCalls, 0);

    // Continue without edits, as the inspector does, on the main thread.
    continueRequest(*flow, continueRequestAnswer(*flow));
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    EXPECT_TRUE(request->calledOnProxyQueue);
    EXPECT_EQ(laterRuleCalls, 1);
    EXPECT_TRUE(laterRuleOnProxyQueue);
    EXPECT_EQ(text(proceedOf(request->answers[0]).requestData.body), original) << "unedited bodies keep their bytes";
    EXPECT_EQ(flow->editing(), nullptr);
    EXPECT_TRUE(flow->request()->startDate());
    EXPECT_EQ(text(flow->request()->body()->data()), original);

    // An edited body is written anew.
    auto editedId = sendHead(requestHead("http://origin.test/", "POST", {{"Content-Type", "application/json"}}));
    auto edited = sendRequest(*editedId, bytesOf(original));
    pump();
    auto editedFlow = windowFlow(*editedId);
    // Starts from the answer an unedited continue would give and replaces the body alone, so
    // anything else in it stays as the window offered it.
    auto answer = continueRequestAnswer(*editedFlow);
    std::get<RuleRequestInterception::Modify>(answer.value).bodyContent = BodyContent::json({{"a", 3}});
    continueRequest(*editedFlow, std::move(answer));
    pump();
    ASSERT_EQ(edited->answers.size(), 1u);
    EXPECT_EQ(text(proceedOf(edited->answers[0]).requestData.body), "{\"a\":3}");
    EXPECT_EQ(text(editedFlow->request()->body()->data()), "{\"a\":3}");
}

// Continuing one hold may run straight into the next rule's hold. The window must drop the first
// and offer the second, or the exchange could never be continued.
TEST_F(FlowStoreProxySide, ASecondHoldInTheSameChainReachesTheWindow) {
    setRules({holdingRequestRule(), holdingRequestRule()});
    auto id = sendHead(requestHead("http://origin.test/", "POST"));
    auto request = sendRequest(*id, bytesOf("x"));
    pump();
    auto flow = windowFlow(*id);
    // Remembered for comparison: a first hold left in place would also pass the check that the
    // flow has one, and only the inequality below tells them apart.
    auto firstHold = flow->editing();
    ASSERT_TRUE(firstHold);

    continueRequest(*flow, continueRequestAnswer(*flow));
    pump();
    EXPECT_TRUE(request->answers.empty());
    ASSERT_TRUE(flow->editing()) << "the second hold is offered like the first";
    EXPECT_NE(flow->editing(), firstHold);

    // The answer is built from the flow again for this hold; the one used above belonged to the
    // first.
    continueRequest(*flow, continueRequestAnswer(*flow));
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    EXPECT_EQ(text(proceedOf(request->answers[0]).requestData.body), "x");
    EXPECT_EQ(flow->editing(), nullptr);
}

// The abort is decided in the window but must reach the engine on the proxy queue, end the
// exchange there and take the hold off the flow.
TEST_F(FlowStoreProxySide, ABreakpointAbortedFromTheMainThread) {
    setRules({holdingRequestRule()});
    auto id = sendHead(requestHead("http://origin.test/"));
    auto request = sendRequest(*id);
    pump();
    auto flow = windowFlow(*id);
    continueRequest(*flow, RuleRequestInterception::abort());
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    EXPECT_TRUE(isAbort(request->answers[0]));
    EXPECT_TRUE(request->calledOnProxyQueue);
    EXPECT_FALSE(store->isProcessing(*id));
    EXPECT_EQ(flow->error(), "Aborted by rules or scripts in Tolvan.");
    EXPECT_EQ(flow->editing(), nullptr);
}

TEST_F(FlowStoreProxySide, AnswersAreUsedOnce) {
    // A rule that answers twice, the second time from another thread.
    auto twice = std::make_shared<LambdaRule>();
    // The first answer counts. The second differs in kind and in log line, so it would show
    // whether it replaced the answer, added a second one or only left its line. The join makes
    // certain it has been given before the test goes on; a continuation that waited for the
    // calling thread would hang here.
    twice->request = [](const std::shared_ptr<Flow>&, const RequestData&) {
        return [](FlowRule::RequestContinuation continuation) {
            continuation(RuleRequestInterception::modify(std::nullopt), {"[Twice] first"});
            std::thread([continuation] { continuation(RuleRequestInterception::abort(), {"[Twice] second"}); }).join();
        };
    };
    setRules({twice});
    auto id = sendHead(requestHead("http://origin.test/"));
    auto request = sendRequest(*id);
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    EXPECT_FALSE(isAbort(request->answers[0]));
    EXPECT_EQ(logContents(*windowFlow(*id)), std::vector<std::string>{"[Twice] first"});

    // A breakpoint continued twice from the window.
    setRules({holdingRequestRule()});
    auto heldId = sendHead(requestHead("http://origin.test/"));
    auto held = sendRequest(*heldId);
    pump();
    auto flow = windowFlow(*heldId);
    auto editing = flow->editing();
    ASSERT_TRUE(editing);
    // Copied out of the hold, since the hold is gone from the flow once it has been answered and
    // the test wants to call it a second time.
    auto callback = std::get<FlowEditing::BreakOnRequest>(editing->type()).callback;
    callback(continueRequestAnswer(*flow));
    // Comes with no pump() in between, as a double click might: the first answer must already
    // count before the window has heard of its effect.
    callback(RuleRequestInterception::abort());
    pump();
    ASSERT_EQ(held->answers.size(), 1u);
    EXPECT_FALSE(isAbort(held->answers[0]));
    EXPECT_EQ(flow->error(), std::nullopt);
}

TEST_F(FlowStoreProxySide, RulesInFlightKeepTheirList) {
    std::vector<std::string> asked;
    // The name is captured by value because it is gone when this helper returns; the list is
    // captured by reference and outlives the rules' calls, as the test pumps before it ends.
    auto named = [&](std::string name) {
        auto rule = std::make_shared<LambdaRule>();
        rule->request = [&asked, name](const std::shared_ptr<Flow>&, const RequestData&) {
            asked.push_back(name);
            return FlowRule::RequestInterceptor{};
        };
        return rule;
    };
    setRules({named("old")});
    // The head is taken under the old list, so this exchange is tied to it. Its request comes
    // after the new list is set and must still ask the old rule; only the next exchange asks the
    // new one.
    auto id = sendHead(requestHead("http://origin.test/"));
    store->setRules({named("new")}); // from the main thread: takes effect on the proxy queue
    sendRequest(*id);
    auto next = sendHead(requestHead("http://origin.test/"));
    sendRequest(*next);
    pump();
    EXPECT_EQ(asked, (std::vector<std::string>{"old", "new"}));
}

TEST_F(FlowStoreProxySide, ResponseHeadRules) {
    auto recode = std::make_shared<LambdaRule>();
    // Captures a copy of the head for the work it returns, as a request head rule does, and
    // changes both the code and the phrase.
    recode->responseHead = [](const std::shared_ptr<Flow>&, const CoreTolvan::HTTPResponseHead& head) {
        return [head]() {
            auto changed = head;
            changed.statusCode = 201;
            changed.reasonPhrase = "Created";
            return std::make_pair(RuleResponseHeadInterception::modify(changed), FlowRule::LogLines{"[Head] 201"});
        };
    };
    // Leaves the head alone and comes after the change to 201: "no change" must mean the head as
    // it stands by then, not the server's 200.
    auto keep = std::make_shared<LambdaRule>();
    keep->responseHead = [](const std::shared_ptr<Flow>&, const CoreTolvan::HTTPResponseHead&) {
        return []() { return std::make_pair(RuleResponseHeadInterception::modify(std::nullopt), FlowRule::LogLines{}); };
    };
    // Stays 0 if the response rule is never asked, so the check for 201 also shows that it was.
    std::uint32_t seenByResponseRule = 0;
    auto spy = std::make_shared<LambdaRule>();
    spy->response = [&](const std::shared_ptr<Flow>& flow, const CoreTolvan::ResponseData&) {
        seenByResponseRule = flow->response()->statusCode();
        return FlowRule::ResponseInterceptor{};
    };
    setRules({recode, keep, spy});
    auto id = sendHead(requestHead("http://origin.test/"));
    sendRequest(*id);
    // These two readings bracket the head's arrival, so its date must be taken while the report is
    // handled and not when the window gets to it.
    const FlowDate beforeHead = clockNow();
    auto answer = sendResponseHead(*id, responseHead(200, "OK"));
    const FlowDate afterHead = clockNow();
    sendResponse(*id, bytesOf("x"));
    pump();
    const auto& proceed = std::get<ResponseHeadInterception::Proceed>(answer.value);
    EXPECT_EQ(proceed.responseHead.statusCode, 201u);
    EXPECT_EQ(seenByResponseRule, 201u);
    auto flow = windowFlow(*id);
    EXPECT_EQ(flow->response()->statusCode(), 201u);
    EXPECT_EQ(flow->response()->reason(), "Created");
    ASSERT_TRUE(flow->response()->headDate());
    EXPECT_GE(*flow->response()->headDate(), beforeHead);
    EXPECT_LE(*flow->response()->headDate(), afterHead);
    // When no progress told that all was sent, the arrival of the response head is the latest
    // moment the request can have ended, and that date is used for both.
    EXPECT_EQ(flow->request()->endDate(), flow->response()->headDate()) << "no upload progress came";
    EXPECT_EQ(logContents(*flow), std::vector<std::string>{"[Head] 201"});

    auto aborting = std::make_shared<LambdaRule>();
    aborting->responseHead = [](const std::shared_ptr<Flow>&, const CoreTolvan::HTTPResponseHead&) {
        return []() { return std::make_pair(RuleResponseHeadInterception::abort(), FlowRule::LogLines{}); };
    };
    // The changing rule runs before the aborting one, so the flow must show 201 beside the error.
    setRules({recode, aborting});
    auto abortedId = sendHead(requestHead("http://origin.test/"));
    sendRequest(*abortedId);
    auto aborted = sendResponseHead(*abortedId, responseHead(200, "OK"));
    pump();
    EXPECT_TRUE(std::holds_alternative<ResponseHeadInterception::Abort>(aborted.value));
    EXPECT_FALSE(store->isProcessing(*abortedId));
    auto abortedFlow = windowFlow(*abortedId);
    EXPECT_EQ(abortedFlow->response()->statusCode(), 201u) << "the head as the rules left it";
    EXPECT_EQ(abortedFlow->error(), "Aborted by rules or scripts in Tolvan.");
    // No body was ever reported, so the status stays at the head and does not pretend the response
    // ended.
    EXPECT_EQ(abortedFlow->status(), Flow::Status::responseHeaders);
}

TEST_F(FlowStoreProxySide, AResponseBreakpointKeepsTheReportTime) {
    std::atomic<bool> laterOnProxyQueue{false};
    auto later = std::make_shared<LambdaRule>();
    later->response = [&, q = queue](const std::shared_ptr<Flow>&, const CoreTolvan::ResponseData&) {
        laterOnProxyQueue = q->isCurrent();
        return [](FlowRule::ResponseContinuation continuation) {
            continuation(RuleResponseInterception::modify(std::nullopt), {"[Later] done"});
        };
    };
    setRules({holdingResponseRule(), later});
    auto id = sendHead(requestHead("http://origin.test/"));
    sendRequest(*id);
    sendResponseHead(*id, responseHead(200, "OK", {{"Content-Type", "application/json"}}));
    // The readings before and after the report are the bounds for the response's end date, however
    // long the breakpoint then holds it.
    const FlowDate beforeReport = clockNow();
    const std::string original = "[1,  2]";
    auto response = sendResponse(*id, bytesOf(original));
    const FlowDate afterReport = clockNow();
    pump();

    auto flow = windowFlow(*id);
    ASSERT_TRUE(flow->editing());
    EXPECT_TRUE(std::holds_alternative<FlowEditing::BreakOnResponse>(flow->editing()->type()));
    EXPECT_EQ(text(flow->response()->body()->data()), original) << "the held body is shown";
    // The server's part is over though the client has nothing yet: the status tells of the first,
    // the hold of the second.
    EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
    EXPECT_TRUE(response->answers.empty());

    // Makes the moment of continuing strictly later than afterReport. An end date wrongly taken at
    // the continue would then break the upper bound below, where without the wait it might happen
    // to equal it.
    letTimePass(afterReport);
    continueResponse(*flow, continueResponseAnswer(*flow));
    pump();
    ASSERT_EQ(response->answers.size(), 1u);
    EXPECT_TRUE(response->calledOnProxyQueue);
    EXPECT_TRUE(laterOnProxyQueue);
    EXPECT_EQ(text(std::get<ResponseInterception::Proceed>(response->answers[0].value).responseData.body), original);
    ASSERT_TRUE(flow->response()->endDate());
    EXPECT_GE(*flow->response()->endDate(), beforeReport);
    EXPECT_LE(*flow->response()->endDate(), afterReport);
    EXPECT_EQ(flow->editing(), nullptr);
    EXPECT_EQ(logContents(*flow), std::vector<std::string>{"[Later] done"});

    // Aborted: the body as far as the rules changed it, and the abort text.
    auto change = std::make_shared<LambdaRule>();
    change->response = [](const std::shared_ptr<Flow>&, const CoreTolvan::ResponseData&) {
        return [](FlowRule::ResponseContinuation continuation) {
            continuation(RuleResponseInterception::modify(std::nullopt, BodyContent::string("changed")), {});
        };
    };
    // The body is changed first and held second, so at the abort there are two versions of it,
    // "original" and "changed", and the flow must be left with the later one.
    setRules({change, holdingResponseRule()});
    auto abortedId = sendHead(requestHead("http://origin.test/"));
    sendRequest(*abortedId);
    sendResponseHead(*abortedId, responseHead());
    auto aborted = sendResponse(*abortedId, bytesOf("original"));
    pump();
    auto abortedFlow = windowFlow(*abortedId);
    continueResponse(*abortedFlow, RuleResponseInterception::abort());
    pump();
    ASSERT_EQ(aborted->answers.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ResponseInterception::Abort>(aborted->answers[0].value));
    EXPECT_EQ(text(abortedFlow->response()->body()->data()), "changed");
    EXPECT_EQ(abortedFlow->error(), "Aborted by rules or scripts in Tolvan.");
}

// A response that streams passes the client piece by piece, so there is never a whole body for a
// response rule to act on; the rule here is set only to show it is not asked.
TEST_F(FlowStoreProxySide, StreamedResponses) {
    bool responseRuleAsked = false;
    auto spy = std::make_shared<LambdaRule>();
    spy->response = [&](const std::shared_ptr<Flow>&, const CoreTolvan::ResponseData&) {
        responseRuleAsked = true;
        return FlowRule::ResponseInterceptor{};
    };
    setRules({spy});
    auto id = sendHead(requestHead("http://origin.test/video.mp4"));
    sendRequest(*id);
    sendResponseHead(*id, responseHead(200, "OK", {{"Content-Type", "video/mp4"}}));
    onProxy([&] { store->didStartStreamingResponse(*id, FlowStore::StreamReason::settings); });
    pump();
    auto flow = windowFlow(*id);
    EXPECT_TRUE(flow->response()->streaming());
    EXPECT_EQ(flow->status(), Flow::Status::responseHeaders);
    // The store's part as a gate is over as soon as streaming starts, though the end and a failure
    // are still reported under the same id.
    EXPECT_FALSE(store->isProcessing(*id));

    onProxy([&] { store->didFinishStreamingResponse(*id); });
    pump();
    // No kept body was handed over for this response, unlike in receivingEventStream(), so the
    // flow can only say that it was streamed.
    EXPECT_TRUE(flow->response()->body()->isStreamedMarker());
    EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
    EXPECT_FALSE(responseRuleAsked);

    // A failure may still come after the end. Its text is taken, but the status stays at
    // responseEnd and is not turned back.
    onProxy([&] { store->didFail(CoreTolvan::ProxyError{"HTTPLayer", 1, "The client closed the connection."}, *id); });
    pump();
    EXPECT_EQ(flow->error(), "The client closed the connection.");
    EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
}

// The stop cancels a stream whose end the proxy queue has just taken (a stuck script held that
// queue past the stop's wait, and let it go meanwhile): its report has not come, but the flow
// keeps what had arrived all the same, as the session saved at quit does. Before, it kept
// nothing and read as streamed.
TEST_F(FlowStoreProxySide, AStreamCanceledAsItsExchangeEndsKeepsWhatArrived) {
    // Two whole events, each closed by its blank line, so that a flow keeping only the last piece
    // would be noticed.
    const std::string events = "data: 1\n\ndata: 2\n\n";
    const auto [id, kept, flow] = receivingEventStream(events);
    ASSERT_TRUE(flow->response()->isReceivingBody());

    // What the end of the exchange does on the proxy queue before it reports.
    ASSERT_TRUE(kept->take());
    // Checked below with no pump() after it: what was kept must be on the flow when this call
    // returns, since a program that is stopping may not run its queues again.
    store->cancelUnfinishedFlows();
    ASSERT_TRUE(flow->response()->body());
    const auto& data = flow->response()->body()->data();
    EXPECT_EQ(std::string(data.begin(), data.end()), events);
    EXPECT_FALSE(flow->response()->isReceivingBody());
    EXPECT_EQ(flow->error(), std::string(FlowStore::canceledText));
}

TEST_F(FlowStoreProxySide, AStreamsEndReportedAfterItsCancelKeepsWhatArrived) {
    // The late report may be a regular end or a failure. Either would normally settle what the
    // body is, and neither may replace the bytes the cancel has put there.
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "ended by a failure" : "ended whole");
        const std::string events = "data: 1\n\n";
        // The id is a structured binding that the lambda below captures by reference, which the
        // language allows from C++20 on.
        const auto [id, kept, flow] = receivingEventStream(events);

        // The stop takes the bytes first; the exchange's own end comes to the proxy queue after.
        store->cancelUnfinishedFlows();
        onProxy([&] {
            if (failed) {
                store->didFail(CoreTolvan::ProxyError{"test", 1, "The client went away."}, id);
            } else {
                store->didFinishStreamingResponse(id);
            }
        });
        pump();
        ASSERT_TRUE(flow->response()->body());
        // A regular end without kept bytes leaves the streamed marker, as in StreamedResponses.
        // Here the bytes were taken earlier by the cancel, and the marker must not overwrite them.
        EXPECT_FALSE(flow->response()->body()->isStreamedMarker());
        const auto& data = flow->response()->body()->data();
        EXPECT_EQ(std::string(data.begin(), data.end()), events);
    }
}

TEST_F(FlowStoreProxySide, WebSocketMessagesAndClose) {
    // Filled in by the capturing rule with the proxy side's flow, so that the test can compare the
    // two copies of one exchange.
    std::shared_ptr<Flow> proxySide;
    setRules({capturingRule(proxySide)});
    const std::optional<std::int64_t> id = upgradedFlow("ws://origin.test/chat");
    using Content = CoreTolvan::ProxyServerDelegate::WebSocketMessageContent;
    using Sender = CoreTolvan::ProxyServerDelegate::WebSocketSender;
    Content hello = Content::text("hello");
    Content binary = Content::binary({1, 2, 3});
    // One message from each side, one text and one binary, in a single turn on the proxy queue, so
    // their order is settled before the window hears of them.
    onProxy([&] {
        store->didReceiveWebSocketMessage(Sender::client, hello, *id);
        store->didReceiveWebSocketMessage(Sender::server, binary, *id);
    });
    pump();
    EXPECT_TRUE(hello.isText()) << "the store leaves the content as it came";

    auto flow = windowFlow(*id);
    ASSERT_TRUE(proxySide);
    auto windowSocket = flow->response()->webSocket();
    auto proxySocket = proxySide->response()->webSocket();
    ASSERT_TRUE(windowSocket && proxySocket);
    // Each side has its own socket object with its own list, so a change on one thread does not
    // touch a list read on the other. The messages in the lists are shared, which spares a second
    // copy of their contents.
    EXPECT_NE(windowSocket, proxySocket);
    ASSERT_EQ(windowSocket->messages().size(), 2u);
    ASSERT_EQ(proxySocket->messages().size(), 2u);
    EXPECT_EQ(windowSocket->messages()[0], proxySocket->messages()[0]) << "the same message object";
    EXPECT_EQ(windowSocket->messages()[1]->sender, Sender::server);
    EXPECT_EQ(flow->status(), Flow::Status::webSocket);

    // The client's answer below repeats the code 1001 but has no reason. The code alone would not
    // show which close was kept, so the sender and the reason are checked too.
    CoreTolvan::ProxyServerDelegate::WebSocketCloseContent close{1001, std::string("going away")};
    onProxy([&] { store->didReceiveWebSocketClose(Sender::server, close, *id); });
    // The client's answer to the server's close does not replace it.
    CoreTolvan::ProxyServerDelegate::WebSocketCloseContent answer{1001, std::nullopt};
    onProxy([&] { store->didReceiveWebSocketClose(Sender::client, answer, *id); });
    Content late = Content::text("late");
    onProxy([&] { store->didReceiveWebSocketMessage(Sender::server, late, *id); });
    pump();
    ASSERT_TRUE(windowSocket->closeMessage());
    EXPECT_EQ(windowSocket->closeMessage()->sender, Sender::server);
    EXPECT_EQ(windowSocket->closeMessage()->content.code, 1001);
    EXPECT_EQ(windowSocket->closeMessage()->content.reason, "going away");
    // The close is put on the window's copy only; on the proxy side it ends the processing of the
    // flow instead.
    EXPECT_EQ(proxySocket->closeMessage(), nullptr);
    EXPECT_FALSE(store->isProcessing(*id));
    EXPECT_EQ(flow->status(), Flow::Status::webSocketClose);
    EXPECT_EQ(windowSocket->messages().size(), 3u) << "a message after the close is still shown";
}

TEST_F(FlowStoreProxySide, FailuresCarryTheErrorText) {
    // The response is held so that the failure comes in the middle of a breakpoint, with an answer
    // still owed.
    setRules({holdingResponseRule()});
    auto id = sendHead(requestHead("http://origin.test/"));
    sendRequest(*id);
    sendResponseHead(*id, responseHead());
    sendResponse(*id, bytesOf("x"));
    pump();
    auto flow = windowFlow(*id);
    ASSERT_TRUE(flow->editing());
    // The exchange is gone for the engine, so a hold left on the flow would offer a continue that
    // could no longer lead anywhere.
    onProxy([&] { store->didFail(CoreTolvan::ProxyError{"HTTPRequest", 7, "Couldn't connect to server"}, *id); });
    pump();
    EXPECT_EQ(flow->error(), "Couldn't connect to server");
    EXPECT_EQ(flow->editing(), nullptr) << "the window no longer offers the hold";

    // A report for a flow that is gone from the window does nothing.
    store->removeFlows({flow});
    // The test still holds the removed flow, so it can see that neither late report reached it:
    // the first error text has to stand, not "late".
    onProxy([&] { store->didReceiveResponseBytes(1, 2, *id); });
    onProxy([&] { store->didFail(CoreTolvan::ProxyError{"x", 1, "late"}, *id); });
    pump();
    EXPECT_EQ(flow->error(), "Couldn't connect to server");
}

TEST_F(FlowStoreProxySide, ReportsForUnknownFlowsAreAnsweredOnce) {
    // No flow was ever given the id 99. The store still has to answer, as an engine that got
    // nothing back would wait without end; it answers each stage with an abort and tells the
    // window nothing.
    auto request = sendRequest(99);
    auto head = sendResponseHead(99, responseHead());
    auto response = sendResponse(99, bytesOf("x"));
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    EXPECT_TRUE(isAbort(request->answers[0]));
    EXPECT_TRUE(std::holds_alternative<ResponseHeadInterception::Abort>(head.value));
    ASSERT_EQ(response->answers.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ResponseInterception::Abort>(response->answers[0].value));
    EXPECT_TRUE(observer.events.empty());
}

TEST_F(FlowStoreProxySide, ProgressEndsTheRequestOnceAllIsSent) {
    auto id = sendHead(requestHead("http://origin.test/", "POST"));
    sendRequest(*id, bytesOf("0123456789"));
    // With 4 of 10 bytes sent the count must show in the window while the request is still without
    // an end date.
    onProxy([&] { store->didSendRequestBytes(4, 10, *id); });
    pump();
    auto flow = windowFlow(*id);
    // Taken after the first progress report, so the later comparison covers the one that ends the
    // request: even that is not announced, and the window has to read the new count from the flow.
    const auto updates = observer.updatesOf(*id).size();
    EXPECT_EQ(flow->request()->countOfTransmittedBodyBytes(), 4);
    EXPECT_EQ(flow->request()->endDate(), std::nullopt);
    onProxy([&] { store->didSendRequestBytes(10, 10, *id); });
    pump();
    EXPECT_EQ(flow->request()->countOfTransmittedBodyBytes(), 10);
    EXPECT_TRUE(flow->request()->endDate());
    EXPECT_EQ(observer.updatesOf(*id).size(), updates) << "progress is not announced";
}

TEST_F(FlowStoreProxySide, ABodyThatCannotBeWrittenLeavesTheBodyAsItWas) {
    setRules({answeringRule([](const std::shared_ptr<Flow>&, const RequestData&) {
        // JSON has no way to write a number that is not one, so the content gives no bytes. The
        // change is then dropped: engine and window both keep "[1]", not an empty body.
        return RuleRequestInterception::modify(std::nullopt, BodyContent::json(std::nan("")));
    })});
    auto id = sendHead(requestHead("http://origin.test/", "POST", {{"Content-Type", "application/json"}}));
    auto request = sendRequest(*id, bytesOf("[1]"));
    pump();
    ASSERT_EQ(request->answers.size(), 1u);
    EXPECT_EQ(text(proceedOf(request->answers[0]).requestData.body), "[1]");
    EXPECT_EQ(text(windowFlow(*id)->request()->body()->data()), "[1]");
}
