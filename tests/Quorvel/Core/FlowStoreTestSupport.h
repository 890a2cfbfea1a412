/*
 * Plays the engine's part towards a FlowStore without any network. The fixture's send helpers call
 * the store's receive methods on its serial proxy queue, wait for the call to return and collect
 * what the completions are given. Work that goes on to the main loop waits until pump() runs it,
 * so a test sends, pumps and then looks at the store or at the recorded events. The rule makers
 * decide whether a request or response is answered at once, held or let through. A held one goes
 * on when a test calls the callback kept in the flow's editing state.
 */
#pragma once

// A store on a real proxy queue with a pumped main loop, an observer that records what it hears,
// and small rules made of lambdas.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowStoreObserver.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace FlowStoreTesting {

using namespace Quorvel;

// One notification, copied into plain values when it is heard. The Flow itself is shared and goes
// on changing, so a test that read it later would see its latest state and not the one reported.
// Which fields count depends on the kind.
struct ObservedEvent {
    enum class Kind { update, complete, remove };
    Kind kind;
    std::int64_t id = 0;
    Flow::Status status = Flow::Status::requestHeaders;
    // Filled from the notification for updates. Completions and removals put an empty value here,
    // so check the kind before comparing it.
    FlowStoreUpdateCause cause;
    bool onMainThread = false;
    // Set for removals and 0 for the other kinds.
    std::size_t removedCount = 0;
};

class RecordingObserver : public FlowStoreObserver {
public:
    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override {
        // Id and status are read here, during the call, which is what lets a test follow the order
        // of statuses one flow went through.
        events.push_back({ObservedEvent::Kind::update, flow->id(), flow->status(), cause,
                          CoreTolvan::MainQueue::isCurrent(), 0});
    }
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) override {
        events.push_back({ObservedEvent::Kind::complete, flow->id(), flow->status(), {},
                          CoreTolvan::MainQueue::isCurrent(), 0});
    }
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override {
        // A removal is told for a whole list at once, so it becomes a single event with id 0 and
        // the length of the list. An empty list is recorded too, with a count of 0.
        events.push_back({ObservedEvent::Kind::remove, 0, {}, {}, CoreTolvan::MainQueue::isCurrent(), flows.size()});
    }

    // The updates of one flow, in order.
    std::vector<ObservedEvent> updatesOf(std::int64_t id) const {
        std::vector<ObservedEvent> out;
        for (const auto& event : events) {
            // Both tests are needed, because the completion of an update carries the same flow id
            // as the update.
            if (event.kind == ObservedEvent::Kind::update && event.id == id) out.push_back(event);
        }
        return out;
    }

    std::vector<ObservedEvent> events;
};

// A rule made of lambdas; a hook without a lambda does not act.
class LambdaRule : public FlowRule {
public:
    // The hooks are public so that a test can assign them after make_shared. The overrides below
    // are const and just call them, so state that a hook changes must live in its captures.
    std::function<RequestHeadInterceptor(const std::shared_ptr<Flow>&, const CoreTolvan::HTTPRequestHead&)> requestHead;
    std::function<RequestInterceptor(const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&)> request;
    std::function<ResponseHeadInterceptor(const std::shared_ptr<Flow>&, const CoreTolvan::HTTPResponseHead&)> responseHead;
    std::function<ResponseInterceptor(const std::shared_ptr<Flow>&, const CoreTolvan::ResponseData&)> response;

    RequestHeadInterceptor interceptRequestHead(const std::shared_ptr<Flow>& flow,
                                                const CoreTolvan::HTTPRequestHead& head) const override {
        // Calling an empty std::function throws std::bad_function_call, so an unset hook gives
        // back a default interceptor instead. The three other overrides do the same.
        return requestHead ? requestHead(flow, head) : RequestHeadInterceptor{};
    }
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& data) const override {
        return request ? request(flow, data) : RequestInterceptor{};
    }
    ResponseHeadInterceptor interceptResponseHead(const std::shared_ptr<Flow>& flow,
                                                  const CoreTolvan::HTTPResponseHead& head) const override {
        return responseHead ? responseHead(flow, head) : ResponseHeadInterceptor{};
    }
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow,
                                          const CoreTolvan::ResponseData& data) const override {
        return response ? response(flow, data) : ResponseInterceptor{};
    }
};

// A rule whose request hook answers at once with what `answer` makes of the request.
inline std::shared_ptr<LambdaRule> answeringRule(
    std::function<RuleRequestInterception(const std::shared_ptr<Flow>&, const CoreTolvan::RequestData&)> answer,
    FlowRule::LogLines lines = {}) {
    auto rule = std::make_shared<LambdaRule>();
    // A hook works in two steps: it returns an interceptor, and that is run later with the
    // continuation. Everything is captured by copy, because the references passed to the hook need
    // not live until the second step.
    rule->request = [answer, lines](const std::shared_ptr<Flow>& flow, const CoreTolvan::RequestData& data) {
        return [answer, lines, flow, data](FlowRule::RequestContinuation continuation) {
            // `answer` runs here, in the second step, and the continuation is called before the
            // interceptor returns, so nothing is left pending.
            continuation(answer(flow, data), lines);
        };
    };
    return rule;
}

// A rule that holds requests as a breakpoint does: it puts the continuation in the flow's
// editing state and returns without answering.
inline std::shared_ptr<LambdaRule> holdingRequestRule() {
    auto rule = std::make_shared<LambdaRule>();
    rule->request = [](const std::shared_ptr<Flow>& flow, const CoreTolvan::RequestData&) {
        return [flow](FlowRule::RequestContinuation continuation) {
            // The continuation now lives in the callback inside the flow's editing state. A test
            // takes it out with continueRequest() and answers when it likes; until then the
            // request has no answer. The empty braces mean that the answer brings no log lines.
            flow->setEditing(FlowEditing::breakOnRequest(
                [continuation](RuleRequestInterception answer) { continuation(std::move(answer), {}); }));
        };
    };
    return rule;
}

// A rule that does not act and keeps the proxy-side flow of the last request it saw in `flow`.
inline std::shared_ptr<LambdaRule> capturingRule(std::shared_ptr<Flow>& flow) {
    auto rule = std::make_shared<LambdaRule>();
    // `flow` is the caller's own variable, captured by reference, so it must outlive the rule. A
    // later request overwrites it.
    rule->request = [&flow](const std::shared_ptr<Flow>& seen, const CoreTolvan::RequestData&) {
        flow = seen;
        return FlowRule::RequestInterceptor{};
    };
    return rule;
}

// Holds responses in the same way as holdingRequestRule() holds requests. The request hook stays
// unset, so the request passes and the flow stops once its response is there.
inline std::shared_ptr<LambdaRule> holdingResponseRule() {
    auto rule = std::make_shared<LambdaRule>();
    rule->response = [](const std::shared_ptr<Flow>& flow, const CoreTolvan::ResponseData&) {
        return [flow](FlowRule::ResponseContinuation continuation) {
            flow->setEditing(FlowEditing::breakOnResponse(
                [continuation](RuleResponseInterception answer) { continuation(std::move(answer), {}); }));
        };
    };
    return rule;
}

// The answers the engine got through one completion.
template <typename Answer>
struct CompletionRecord {
    // A list and not a single value, so that a test can tell no answer yet (a held request) from
    // one answer and from a completion called twice.
    std::vector<Answer> answers;
    // Describes the latest call, and is false as long as there was none.
    bool calledOnProxyQueue = false;
};

inline CoreTolvan::HTTPRequestHead requestHead(std::string url, std::string method = "GET",
                                              CoreTolvan::HttpHeaderCollection headers = {}) {
    return CoreTolvan::HTTPRequestHead{std::move(method), std::move(url), CoreTolvan::HttpVersion{1, 1},
                                       std::move(headers)};
}

inline CoreTolvan::HTTPResponseHead responseHead(std::uint32_t status = 200, std::string reason = "OK",
                                                 CoreTolvan::HttpHeaderCollection headers = {}) {
    return CoreTolvan::HTTPResponseHead{status, std::move(reason), CoreTolvan::HttpVersion{1, 1}, std::move(headers)};
}

// Copies the characters without a terminating zero: bytesOf("done") has 4 bytes.
inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// The store, its proxy queue and the main loop of one test, with helpers that play the engine.
class FlowStoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        loop = std::make_shared<CoreTolvan::PumpedMainLoop>();
        // Installed before the store is made, so that whatever the store sends to the main queue
        // from then on lands in this test's loop.
        CoreTolvan::MainQueue::install(loop);
        queue = std::make_shared<CoreTolvan::SerialQueue>("test.proxy");
        store = FlowStore::make(queue);
        store->setRecording(true);
        store->addObserver(&observer);
    }

    void TearDown() override {
        // Work still waiting is run first, while the store, the queue and the loop all exist.
        // After that the store goes before the queue it was made on, and the main queue is cleared
        // last, so the next test starts without this loop.
        pump();
        store.reset();
        queue.reset();
        CoreTolvan::MainQueue::install(nullptr);
    }

    // Runs `work` on the proxy queue and answers what it returns.
    template <typename Work>
    auto onProxy(Work&& work) {
        using Result = std::invoke_result_t<Work>;
        if constexpr (std::is_void_v<Result>) {
            queue->sync(std::forward<Work>(work));
        } else {
            // std::optional lets `work` return a type that has no default constructor. The block
            // may use local variables by reference because sync() comes back after it has run.
            std::optional<Result> result;
            queue->sync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // Lets everything posted so far run: the proxy queue, then the main loop.
    void pump() {
        // On a serial queue an empty sync() returns once the blocks posted before it are done.
        // Work on one side may post to the other, so a single round could leave something behind;
        // three rounds follow a few such hops, and a longer chain needs another pump().
        for (int i = 0; i < 3; ++i) {
            queue->sync([] {});
            loop->drain();
        }
    }

    void setRules(FlowRules rules) {
        // The new rules are in place when this returns, so a test can change them between two
        // requests.
        onProxy([&] { store->setRules(std::move(rules)); });
    }

    std::optional<std::int64_t> sendHead(CoreTolvan::HTTPRequestHead head,
                                         std::optional<CoreTolvan::LayerContext::ConnectionInfo> info =
                                             CoreTolvan::LayerContext::ConnectionInfo{"127.0.0.1", 50000}) {
        auto answer = onProxy([&] { return store->didReceiveRequestHead(head, info); });
        // Kept for sendRequest(), which pairs it with the body. It is the head sent last, whatever
        // the flow: after heads for flows 1 and 2, a request for flow 1 has to pass its own head.
        lastHead = head;
        return answer ? std::optional<std::int64_t>(answer->id) : std::nullopt;
    }

    std::shared_ptr<CompletionRecord<CoreTolvan::RequestInterception>> sendRequest(std::int64_t id,
                                                                                   std::vector<std::uint8_t> body = {},
                                                                                   std::optional<CoreTolvan::HTTPRequestHead> head = std::nullopt) {
        // Shared with the completion, since a held request is answered long after this method has
        // returned. The caller gets the record at once and finds `answers` empty until then.
        auto record = std::make_shared<CompletionRecord<CoreTolvan::RequestInterception>>();
        CoreTolvan::RequestData data{head ? *head : lastHead, std::move(body)};
        onProxy([&] {
            store->didReceiveRequest(std::move(data), id, [record, q = queue](CoreTolvan::RequestInterception answer) {
                record->calledOnProxyQueue = q->isCurrent();
                record->answers.push_back(std::move(answer));
            });
        });
        return record;
    }

    CoreTolvan::ResponseHeadInterception sendResponseHead(std::int64_t id, CoreTolvan::HTTPResponseHead head,
                                                          bool isWebSocket = false) {
        // Kept for sendResponse(), which has no head parameter, so the response head has to be
        // sent before the body. Unlike the two body helpers, this one gets its answer directly as
        // a return value.
        lastResponseHead = head;
        return onProxy([&] { return store->didReceiveResponseHead(head, isWebSocket, id); });
    }

    std::shared_ptr<CompletionRecord<CoreTolvan::ResponseInterception>> sendResponse(std::int64_t id,
                                                                                     std::vector<std::uint8_t> body) {
        auto record = std::make_shared<CompletionRecord<CoreTolvan::ResponseInterception>>();
        CoreTolvan::ResponseData data{lastResponseHead, std::move(body)};
        onProxy([&] {
            store->didReceiveResponse(std::move(data), id, [record, q = queue](CoreTolvan::ResponseInterception answer) {
                record->calledOnProxyQueue = q->isCurrent();
                record->answers.push_back(std::move(answer));
            });
        });
        return record;
    }

    // A request to `url` upgraded to WebSocket; answers its id.
    std::int64_t upgradedFlow(std::string url) {
        auto id = sendHead(requestHead(std::move(url), "GET", {{"Upgrade", "websocket"}}));
        // The ASSERT macros can be used only in functions that return void. So a missing id is
        // reported here and the remaining steps go on with id 0.
        EXPECT_TRUE(id);
        sendRequest(id.value_or(0));
        sendResponseHead(id.value_or(0), responseHead(101, "Switching Protocols"), true);
        return id.value_or(0);
    }

    std::shared_ptr<Flow> windowFlow(std::int64_t id) {
        auto flow = store->flows().valueForKey(id);
        // Null when the store lists no flow with this id. Flows sent through the engine helpers
        // are looked up after a pump().
        return flow ? *flow : nullptr;
    }

public:
    // What the inspector's continue command answers for a request held at a breakpoint.
    static RuleRequestInterception continueRequestAnswer(const Flow& flow) {
        // Repeats the whole request as the flow shows it, head and body, so that nothing is
        // edited. The body is dereferenced, so the flow must already have one. A version string
        // that can't be parsed becomes 1.1.
        const auto& request = flow.request();
        CoreTolvan::HTTPRequestHead head{request->method(), request->urlString(),
                                         CoreTolvan::HttpVersion::initWithString(request->httpVersion())
                                             .value_or(CoreTolvan::HttpVersion{1, 1}),
                                         request->headers()};
        return RuleRequestInterception::modify(std::move(head), request->body()->bodyContent());
    }

    static RuleResponseInterception continueResponseAnswer(const Flow& flow) {
        // The flow must have its response and the response its body, as is the case for one held
        // by holdingResponseRule().
        const auto& response = flow.response();
        CoreTolvan::HTTPResponseHead head{response->statusCode(), response->reason(),
                                          CoreTolvan::HttpVersion::initWithString(response->httpVersion())
                                              .value_or(CoreTolvan::HttpVersion{1, 1}),
                                          response->headers()};
        return RuleResponseInterception::modify(std::move(head), response->body()->bodyContent());
    }

    static void continueRequest(const Flow& flow, RuleRequestInterception answer) {
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(flow.editing());
        // Throws if the flow is held at a response instead. The callback runs on the caller's
        // thread, so calledOnProxyQueue in the record tells whether the answer was brought back to
        // the proxy queue.
        std::get<FlowEditing::BreakOnRequest>(flow.editing()->type()).callback(std::move(answer));
    }

    static void continueResponse(const Flow& flow, RuleResponseInterception answer) {
        ASSERT_TRUE(flow.editing());
        std::get<FlowEditing::BreakOnResponse>(flow.editing()->type()).callback(std::move(answer));
    }

protected:

    // Declared first and so destroyed last: the store is given its address in SetUp() and is gone
    // by the time the observer is.
    RecordingObserver observer;
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<CoreTolvan::SerialQueue> queue;
    std::shared_ptr<FlowStore> store;
    CoreTolvan::HTTPRequestHead lastHead;
    CoreTolvan::HTTPResponseHead lastResponseHead;
};

} // namespace FlowStoreTesting
