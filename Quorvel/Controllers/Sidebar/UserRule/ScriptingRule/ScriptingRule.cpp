#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"

#include "CoreTolvan/HTTP/HttpReasonPhrases.h"
#include "CoreTolvan/Proxy/ResponseData.h"
#include "CoreTolvan/Util/JSText.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/FlowJSWrapper.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/NameValueCollection.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptRunner.h"
#include "Quorvel/Core/Flow.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>

namespace Quorvel {

using CoreTolvan::JSText;

namespace {

constexpr std::string_view errorAnswerPrefix = "[Tolvan Scripting Rule Error] ";
constexpr std::string_view invalidJSONAnswer = "[Tolvan Scripting Rule Error] Invalid JSON Object";

// The text of an exception the script raised; nothing when it has none.
struct ScriptError {
    std::optional<std::string> text;
};

// What one call of onRequest or onResponse came to, read back while the context was locked.
template <typename Edits> struct CallOutcome {
    enum class Kind { discarded, aborted, failed, edited, interrupted };
    Kind kind = Kind::edited;
    std::optional<std::string> errorText; // failed: the exception's text, if it has one
    bool stoppedByLimits = false;         // failed: by the script limits, whose text comes after the sequence
    std::vector<std::string> logs;
    std::optional<std::string> restartLine; // after the call's own lines: its context was started afresh
    Edits edits;
};

// What a script kept and the bound it passed, in figures that show which is more: whole
// megabytes where those differ, otherwise tenths, what it kept rounded up and the bound down.
std::pair<std::string, std::string> keptAndBound(std::uintmax_t kept, std::uintmax_t bound) {
    using CoreTolvan::ScriptTimeLimit;
    std::pair texts{ScriptTimeLimit::megabytes(kept), ScriptTimeLimit::megabytes(bound)};
    if (texts.first == texts.second) {
        constexpr std::uintmax_t tenth = 100000;
        auto tenths = [](std::uintmax_t count) {
            return std::to_string(count / 10) + "." + std::to_string(count % 10) + " MB";
        };
        texts = {tenths((kept + tenth - 1) / tenth), tenths(bound / tenth)};
    }
    return texts;
}

// The head the script's changes make, and its body when it set one.
template <typename Head> struct Edits {
    Head head;
    std::optional<MessageBodyJSWrapper::BodyModification> body;
};

CoreTolvan::HttpHeaderCollection headersOf(JSContextRef ctx, const HTTPMessageJSWrapper* message,
                                           const CoreTolvan::HttpHeaderCollection& handed) {
    auto* headers = message ? message->theHeaders(ctx) : nullptr;
    return headers ? CoreTolvan::HttpHeaderCollection(headers->headerList()) : handed;
}

std::optional<MessageBodyJSWrapper::BodyModification> bodyOf(JSContextRef ctx, const HTTPMessageJSWrapper* message) {
    auto* body = message ? message->body(ctx) : nullptr;
    return body ? body->bodyModification(ctx) : std::nullopt;
}

bool isInvalidJSON(const std::optional<MessageBodyJSWrapper::BodyModification>& body) {
    return body && std::holds_alternative<MessageBodyJSWrapper::InvalidJSONObject>(*body);
}

std::optional<BodyContent> bodyContentOf(std::optional<MessageBodyJSWrapper::BodyModification> body) {
    if (!body || isInvalidJSON(body)) return std::nullopt;
    return std::get<BodyContent>(std::move(*body));
}

// What differs between the request and the response hook.
template <typename HeadType, typename InterceptionType, typename InterceptorType, typename ContinuationType>
struct HookSide {
    using Head = HeadType;
    using Interception = InterceptionType;
    using Interceptor = InterceptorType;
    using Continuation = ContinuationType;
    static Interception edit(Head head, std::optional<BodyContent> body) {
        return Interception::modify(std::move(head), std::move(body));
    }
    static Interception unchanged() { return Interception::modify(std::nullopt, std::nullopt); }
};

struct RequestSide : HookSide<CoreTolvan::HTTPRequestHead, RuleRequestInterception, FlowRule::RequestInterceptor,
                              FlowRule::RequestContinuation> {
    static constexpr std::string_view function = "onRequest";
    static constexpr std::string_view unknownError = "Unknown Error";
    // The client gets the answer; the request is not sent.
    static Interception answer(CoreTolvan::ResponseData answer) {
        return Interception::respondWithoutSending(std::move(answer.head), BodyContent::data(std::move(answer.body)));
    }
};

struct ResponseSide : HookSide<CoreTolvan::HTTPResponseHead, RuleResponseInterception, FlowRule::ResponseInterceptor,
                               FlowRule::ResponseContinuation> {
    static constexpr std::string_view function = "onResponse";
    static constexpr std::string_view unknownError = "Unknown";
    // The client gets the answer in place of the server's response.
    static Interception answer(CoreTolvan::ResponseData answer) {
        return Interception::modify(std::move(answer.head), BodyContent::data(std::move(answer.body)));
    }
};

// Answers what a call came to: when the script discarded its changes, the message goes on as if
// the rule had not acted; when a stop of the proxy interrupted it, nothing answers (the stop ends
// the exchange, which is cancelled with the others; nothing the script did not finish reaches
// the client or the server); otherwise the match is reported and the answer is the abort, the
// 500 text of an error or of a body that is not JSON, or the script's edits, with the call's log
// lines.
template <typename Side>
void answerWith(CallOutcome<Edits<typename Side::Head>> outcome, const std::weak_ptr<FilterRuleDelegate>& delegate,
                std::int64_t id, typename Side::Continuation& done) {
    using Kind = typename CallOutcome<Edits<typename Side::Head>>::Kind;
    std::optional<typename Side::Interception> interception;
    switch (outcome.kind) {
    case Kind::discarded: done(Side::unchanged(), {}); return;
    case Kind::interrupted: return;
    case Kind::aborted: interception = Side::Interception::abort(); break;
    case Kind::failed: {
        const std::string message = outcome.errorText.value_or(std::string(Side::unknownError));
        outcome.logs.push_back("[" + std::string(Side::function) + " Exeuction Error] " + message);
        interception = Side::answer(CoreTolvan::ResponseData::initWithText(500, std::string(errorAnswerPrefix) + message));
        break;
    }
    case Kind::edited:
        if (isInvalidJSON(outcome.edits.body)) {
            interception = Side::answer(CoreTolvan::ResponseData::initWithText(500, invalidJSONAnswer));
        } else {
            interception = Side::edit(std::move(outcome.edits.head), bodyContentOf(std::move(outcome.edits.body)));
        }
        break;
    }
    if (outcome.restartLine) outcome.logs.push_back(std::move(*outcome.restartLine));
    UserFlowRule::reportMatch(delegate, id);
    done(std::move(*interception), std::move(outcome.logs));
}

} // namespace

namespace {

// The rules of one content whose rows show that its script is stuck, told once it acts again.
class StuckListeners {
public:
    void add(const std::weak_ptr<FilterRuleDelegate>& delegate) {
        if (delegate.expired()) return;
        std::lock_guard lock(mutex_);
        std::erase_if(delegates_, [](const auto& known) { return known.expired(); });
        const auto same = [&](const auto& known) { return !known.owner_before(delegate) && !delegate.owner_before(known); };
        if (std::none_of(delegates_.begin(), delegates_.end(), same)) delegates_.push_back(delegate);
    }
    void tell() {
        std::vector<std::weak_ptr<FilterRuleDelegate>> delegates;
        {
            std::lock_guard lock(mutex_);
            delegates = delegates_;
        }
        for (const auto& delegate : delegates) {
            if (auto held = delegate.lock()) held->ruleStateDidChange();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<FilterRuleDelegate>> delegates_;
};

// One context with the code's top level run in it, on its runner's thread.
struct Engine final : ScriptRunner::Context {
    explicit Engine(const std::string& code) : code(code) {}
    ~Engine() override {
        std::lock_guard lock(env.mutex());
        letGoOfFunctions();
    }

    void letGoOfFunctions() {
        if (onRequest) JSValueUnprotect(env.context(), onRequest);
        if (onResponse) JSValueUnprotect(env.context(), onResponse);
        onRequest = onResponse = nullptr;
    }

    // The code's top level: its error, if any, is reported by the first call. `afterCall` weighs
    // what it keeps.
    void load() override {
        std::lock_guard lock(env.mutex());
        pendingError = runTopLevel();
        topLevelRan = true;
    }

    // Runs the code's top level in the context and looks its functions up, under the context's
    // lock; the error it came to, if any.
    std::optional<ScriptError> runTopLevel() {
        auto& limit = env.timeLimit();
        std::optional<ScriptError> error;
        JSWrapperEnvironment::Sequence sequence(env);
        JSValueRef exception = nullptr;
        env.evaluate(code, &exception);
        if (exception) error = ScriptError{JSText::ofValue(env.context(), exception)};
        // The jobs the top level queued run within its bounds too.
        env.runJobs(nullptr);
        // The script is ended, its promise jobs too (whose stop shows only here); the context is
        // made fit for the look-ups. The stop's text waits for what the heap keeps.
        if (limit.stop() != CoreTolvan::ScriptTimeLimit::Stop::none) {
            error = ScriptError{CoreTolvan::ScriptTimeLimit::terminatedText};
            limit.settle(env.context());
        }
        onRequest = lookUp("onRequest", error);
        onResponse = lookUp("onResponse", error);
        return error;
    }

    // After a top level, once collected: a stop says what the script keeps, and a top level that
    // keeps more than a script may hold leaves an empty context and says so.
    void weighTopLevel() {
        auto& limit = env.timeLimit();
        limit.collectAfterSequence(env.context());
        if (limit.stop() != CoreTolvan::ScriptTimeLimit::Stop::none) pendingError = ScriptError{limit.stopMessage()};
        if (limit.holdsTooMuch()) {
            const auto [kept, bound] = keptAndBound(limit.held(), limit.heldBound());
            letGoOfFunctions();
            env.restart();
            pendingError = ScriptError{"The script's top level kept " + kept + ", more than the " + bound + " a script may hold."};
        }
    }

    // With nothing of the call left on the stack: what it let go is collected, so that what the
    // script keeps is told and weighed as it is after the call. When that is more than it may
    // hold, only a new context gives the memory back: the runner runs the code's top level again
    // in it, and the line for the call's log says why.
    bool afterCall() override {
        std::lock_guard lock(env.mutex());
        if (std::exchange(topLevelRan, false)) {
            weighTopLevel();
            loadError = pendingError;
            return false;
        }
        if (!std::exchange(callRan, false)) return false;
        auto& limit = env.timeLimit();
        limit.collectAfterSequence(env.context());
        callStop = limit.stopMessage();
        callRefusals = limit.refusalsRestated();
        return restartIfHoldingTooMuch();
    }

    bool wantsIdle() const override { return env.timeLimit().owesCollection(); }

    // What the last calls left is given back; the next call's log tells of a restart it led to.
    bool idle() override {
        std::lock_guard lock(env.mutex());
        env.timeLimit().collectIfOwed(env.context());
        return restartIfHoldingTooMuch();
    }

    // Leaves an empty context for the runner to load; true then.
    bool restartIfHoldingTooMuch() {
        auto& limit = env.timeLimit();
        if (!limit.holdsTooMuch()) return false;
        const auto [kept, bound] = keptAndBound(limit.held(), limit.heldBound());
        restartLine = "[Scripting Rule Restarted] The script kept " + kept + " between calls, more than the " + bound +
                      " it may hold: its context was started afresh and its globals dropped.";
        letGoOfFunctions();
        env.restart();
        return true;
    }

    // The global function of that name when `typeof global.NAME` is "function"; null otherwise.
    // An exception on the way becomes the compile error when there is none yet.
    JSObjectRef lookUp(const char* name, std::optional<ScriptError>& error) {
        JSContextRef ctx = env.context();
        JSValueRef exception = nullptr;
        JSValueRef type = env.evaluate(std::string("typeof global.") + name, &exception);
        if (!exception && type && JSText::ofValue(ctx, type, &exception) == "function") {
            CoreTolvan::JSStringHolder property(name);
            JSValueRef value = JSObjectGetProperty(ctx, env.globalObject(), property.get(), &exception);
            if (!exception && value && JSValueIsObject(ctx, value)) {
                JSObjectRef function = JSValueToObject(ctx, value, nullptr);
                if (function && JSObjectIsFunction(ctx, function)) {
                    JSValueProtect(ctx, function);
                    return function;
                }
            }
        }
        if (exception && !error) error = ScriptError{JSText::ofValue(ctx, exception)};
        return nullptr;
    }

    // Calls the function with a flow object for the flow, runs the promise jobs it queued and
    // reads back what the script did, all under the context's lock and within one sequence of the
    // script limits. An exception from the call, a rejection of the promise it answered, an
    // exception from reading back, or one still pending from compiling makes the call fail; the
    // pending one is reported once. A stop of the limits fails the call with its own text, however
    // the script went on after it, and a stop of the proxy answers nothing.
    // The flow is let go once the flow object is made, and the bodies handed to it once the call
    // was read back (or left to a stuck step, by the watch).
    template <typename Edits>
    CallOutcome<Edits> call(JSObjectRef Engine::*function, std::shared_ptr<Flow> flow,
                            const std::shared_ptr<HandedBodies>& handed,
                            const std::function<Edits(JSContextRef, const FlowJSWrapper&)>& readBack,
                            std::uint64_t interruptionMark) {
        std::lock_guard lock(env.mutex());
        if (!(this->*function)) {
            // Gone with a context started afresh whose top level failed: that failure, once.
            CallOutcome<Edits> outcome;
            outcome.kind = CallOutcome<Edits>::Kind::discarded;
            if (auto pending = std::exchange(pendingError, std::nullopt)) {
                outcome.kind = CallOutcome<Edits>::Kind::failed;
                outcome.errorText = std::move(pending->text);
            }
            return outcome;
        }
        callRan = true;
        return callInSequence(this->*function, std::move(flow), handed, readBack, interruptionMark);
    }

    template <typename Edits>
    CallOutcome<Edits> callInSequence(JSObjectRef function, std::shared_ptr<Flow> flow,
                                      const std::shared_ptr<HandedBodies>& handed,
                                      const std::function<Edits(JSContextRef, const FlowJSWrapper&)>& readBack,
                                      std::uint64_t interruptionMark) {
        CallOutcome<Edits> outcome;
        JSWrapperEnvironment::Sequence sequence(env, CoreTolvan::ScriptTimeLimit::Interruptible::yes, interruptionMark);
        if (!sequence.started()) {
            outcome.kind = CallOutcome<Edits>::Kind::interrupted;
            return outcome;
        }
        auto& limit = env.timeLimit();
        JSContextRef ctx = env.context();
        // Let go before the sequence ends, whose collection then finds what the call made.
        JSObjectRef flowObject = FlowJSWrapper::make(ctx, env, *flow, handed);
        flow.reset();
        JSValueProtect(ctx, flowObject);
        struct Release {
            JSContextRef ctx;
            JSObjectRef object;
            ~Release() { JSValueUnprotect(ctx, object); }
        } release{ctx, flowObject};
        const FlowJSWrapper& wrapper = *JSWrapperObject::of<FlowJSWrapper>(ctx, flowObject);
        // Whatever the call came to, the objects the engine collects when it will hold nothing of
        // the program's: a body goes with its flow.
        struct LetGo {
            JSContextRef ctx;
            const FlowJSWrapper& wrapper;
            HandedBodies& handed;
            ~LetGo() {
                wrapper.callEnded(ctx);
                handed.letGo();
            }
        } letGo{ctx, wrapper, *handed};

        auto failed = [&](std::optional<std::string> text) {
            outcome.kind = CallOutcome<Edits>::Kind::failed;
            outcome.errorText = std::move(text);
            outcome.logs = wrapper.logs();
            return std::move(outcome);
        };
        // Before anything else touches the context: what the engine kept of the stop is cleared
        // there, and nothing of the script is read back.
        auto stopped = [&]() -> std::optional<CallOutcome<Edits>> {
            using Stop = CoreTolvan::ScriptTimeLimit::Stop;
            if (limit.stop() == Stop::none) return std::nullopt;
            limit.settle(ctx);
            if (limit.interrupted()) {
                outcome.kind = CallOutcome<Edits>::Kind::interrupted;
                return std::move(outcome);
            }
            outcome.stoppedByLimits = true;
            return failed(std::nullopt);
        };

        JSValueRef exception = nullptr;
        JSValueRef result = env.call(function, flowObject, &exception);
        if (auto stop = stopped()) return std::move(*stop);
        const auto pending = std::exchange(pendingError, std::nullopt);

        if (exception) return failed(JSText::ofValue(ctx, exception));
        if (pending) return failed(pending->text);
        if (result && JSValueIsString(ctx, result)) {
            const auto answer = JSText::ofValue(ctx, result);
            if (answer == "discard") {
                outcome.kind = CallOutcome<Edits>::Kind::discarded;
                return outcome;
            }
            if (answer == "abort") {
                outcome.kind = CallOutcome<Edits>::Kind::aborted;
                outcome.logs = wrapper.logs();
                return outcome;
            }
        }
        try {
            outcome.edits = readBack(ctx, wrapper);
        } catch (const JSExceptionThrown& thrown) {
            if (auto stop = stopped()) return std::move(*stop);
            return failed(JSText::ofValue(ctx, thrown.value));
        }
        // What reading back queued (a getter's or toJSON's jobs) is the call's too.
        env.runJobs(nullptr);
        if (auto stop = stopped()) return std::move(*stop);
        outcome.logs = wrapper.logs();
        return outcome;
    }

    std::string code;
    JSWrapperEnvironment env;
    JSObjectRef onRequest = nullptr;  // protected; found by the top level, and again in a context started afresh
    JSObjectRef onResponse = nullptr; // protected; the same
    bool topLevelRan = false;
    bool callRan = false;
    std::optional<ScriptError> loadError;    // what the last top level came to
    std::optional<ScriptError> pendingError; // reported by the next call
    // What the last call's own texts say once what it let go was collected: a stop's, and each
    // refusal of a step for memory as it was given and as it reads now.
    std::string callStop;
    std::vector<std::pair<std::string, std::string>> callRefusals;
    std::optional<std::string> restartLine; // for the call after which the context was started afresh
};

// One call of a hook, run on the rule's thread: the flow object made from the flow as it stands
// when the chain asks, the call, and the answer through the chain's continuation.
template <typename Side> class HookCall final : public ScriptRunner::Call {
public:
    using HookEdits = Edits<typename Side::Head>;
    using ReadBack = std::function<HookEdits(JSContextRef, const FlowJSWrapper&, const typename Side::Head&)>;

    HookCall(JSObjectRef Engine::*function, std::shared_ptr<Flow> flow, typename Side::Head head,
             std::weak_ptr<FilterRuleDelegate> delegate, std::shared_ptr<StuckListeners> listeners,
             typename Side::Continuation done, ReadBack readBack)
        : function_(function), id_(flow->id()), flow_(std::move(flow)), head_(std::move(head)),
          delegate_(std::move(delegate)), listeners_(std::move(listeners)), done_(std::move(done)),
          readBack_(std::move(readBack)) {}

    void run(ScriptRunner::Context& context) override {
        auto& engine = static_cast<Engine&>(context);
        outcome_ = engine.call<HookEdits>(
            function_, std::move(flow_), handed_,
            [this](JSContextRef ctx, const FlowJSWrapper& wrapper) { return readBack_(ctx, wrapper, head_); },
            interruptionMark());
    }

    void answer(ScriptRunner::Context& context) override {
        auto& engine = static_cast<Engine&>(context);
        // A stop or a refusal for memory tells what the script keeps after the call.
        if (outcome_.stoppedByLimits) outcome_.errorText = engine.callStop;
        if (outcome_.errorText) {
            for (const auto& [given, now] : engine.callRefusals) {
                if (const auto at = outcome_.errorText->find(given); at != std::string::npos) {
                    outcome_.errorText->replace(at, given.size(), now);
                }
            }
        }
        outcome_.restartLine = std::exchange(engine.restartLine, std::nullopt);
        answerWith<Side>(std::move(outcome_), delegate_, id_, done_);
    }

    // The call did not come back: it is answered as stopped, and the next runs in a new context,
    // or no call runs any more once the script has left too many stuck.
    void overran(const std::optional<std::string>& stoppedBecause) override {
        // The thread left to the step keeps this call as long as the step runs: nothing of the
        // flow stays with it (the continuation holds the message the chain goes on with).
        handed_->letGo();
        auto done = std::exchange(done_, nullptr);
        if (stoppedBecause) tellDelegateOfStuck();
        // A stop of the proxy ended its exchange: nobody waits for the answer.
        if (CoreTolvan::ScriptTimeLimit::interruptedSince(interruptionMark())) return;
        CallOutcome<HookEdits> outcome;
        outcome.kind = CallOutcome<HookEdits>::Kind::failed;
        outcome.errorText = CoreTolvan::ScriptTimeLimit::terminatedText;
        outcome.restartLine = stoppedBecause ? "[Scripting Rule Stuck] " + *stoppedBecause
                                             : "[Scripting Rule Restarted] The script did not come back from a step of the "
                                               "engine that its time limit cannot stop (a regular expression's match, most "
                                               "likely): its context was started afresh and its globals dropped.";
        answerWith<Side>(std::move(outcome), delegate_, id_, done);
    }

    // No context can run it: a call that is told why fails with it, the others pass as if the rule
    // had not acted, as when a context started afresh has lost its functions.
    void unserved(const std::optional<std::string>& reason) override {
        if (reason) tellDelegateOfStuck();
        CallOutcome<HookEdits> outcome;
        outcome.kind = reason ? CallOutcome<HookEdits>::Kind::failed : CallOutcome<HookEdits>::Kind::discarded;
        outcome.errorText = reason;
        answerWith<Side>(std::move(outcome), delegate_, id_, done_);
    }

private:
    // The window shows a rule whose script is stuck, and is told again once it acts again.
    void tellDelegateOfStuck() {
        listeners_->add(delegate_);
        if (auto delegate = delegate_.lock()) delegate->ruleStateDidChange();
    }

    JSObjectRef Engine::*function_;
    std::int64_t id_;
    std::shared_ptr<Flow> flow_; // until the flow object is made
    // Made with the call, so that the watch can let go of them whatever the call's thread does.
    const std::shared_ptr<HandedBodies> handed_ = std::make_shared<HandedBodies>();
    typename Side::Head head_;
    std::weak_ptr<FilterRuleDelegate> delegate_;
    std::shared_ptr<StuckListeners> listeners_;
    typename Side::Continuation done_;
    ReadBack readBack_;
    CallOutcome<HookEdits> outcome_;
};

} // namespace

namespace {

// Why a script runs no more, as its calls and the window say it.
std::string stuckText(const ScriptRunner::Stuck& stuck) {
    if (stuck.kind == ScriptRunner::Stuck::Kind::topLevel) {
        return "The script's top level never came back from a step of the engine that its time limit cannot stop (a "
               "regular expression's match, most likely). The rule does not act until it is edited.";
    }
    if (stuck.threads == 0) {
        return "The script is not run: " + std::to_string(stuck.othersInProgram) +
               " calls of other scripts never came back from a match in their regular expressions, which nothing can "
               "stop, as many as the program lets stay. Until one of them ends, every call of the rule is answered "
               "with this error.";
    }
    const std::string calls = stuck.threads == 1 ? "one of its calls" : std::to_string(stuck.threads) + " of its calls";
    std::string text = "The script is stuck in its regular expressions: " + calls +
                       " never came back from a match, which nothing can stop";
    if (stuck.threads < ScriptRunner::stuckPerRunner) {
        text += ", beside " + std::to_string(stuck.othersInProgram) + " such calls of other scripts";
    }
    return text + ". Until " + (stuck.threads == 1 ? "it ends" : "they end") +
           " or the rule is edited, every call of it is answered with this error.";
}

} // namespace

struct ScriptingRule::Content::Runtime {
    explicit Runtime(const std::string& code)
        : runner([code] { return std::make_unique<Engine>(code); }, stuckText,
                 [weak = std::weak_ptr<StuckListeners>(listeners)] {
                     if (auto held = weak.lock()) held->tell();
                 }) {}

    // Before the runner, whose threads may tell them until it goes.
    const std::shared_ptr<StuckListeners> listeners = std::make_shared<StuckListeners>();
    ScriptRunner runner;
    std::optional<std::string> jsError;
    // Which functions the code defined at compile; the rule acts with them from then on.
    bool definesOnRequest = false;
    bool definesOnResponse = false;
    // Its top level never came back, or was not run for the threads the program had left to
    // stuck steps: which functions the code defines is not known, and the first call of either
    // reports it (or, once the program has room, runs the top level first).
    bool topLevelUnknown = false;
    bool actsOnRequest() const { return definesOnRequest || topLevelUnknown; }
    bool actsOnResponse() const { return definesOnResponse || topLevelUnknown; }
};

ScriptingRule::Content ScriptingRule::Content::compile(std::string code) {
    auto runtime = std::make_shared<Runtime>(code);
    auto failure = runtime->runner.start([&runtime = *runtime](ScriptRunner::Context& context) {
        auto& engine = static_cast<Engine&>(context);
        runtime.definesOnRequest = engine.onRequest != nullptr;
        runtime.definesOnResponse = engine.onResponse != nullptr;
        if (engine.loadError) runtime.jsError = engine.loadError->text.value_or("Unknown Error");
    });
    if (failure) {
        runtime->jsError = std::move(failure);
        runtime->topLevelUnknown = runtime->runner.stuck().has_value();
    }
    return Content(std::move(code), std::move(runtime));
}

bool ScriptingRule::Content::hasOnRequest() const {
    return runtime_->definesOnRequest;
}

bool ScriptingRule::Content::hasOnResponse() const {
    return runtime_->definesOnResponse;
}

const std::optional<std::string>& ScriptingRule::Content::jsError() const {
    return runtime_->jsError;
}

std::optional<std::string> ScriptingRule::Content::stuck() const {
    const auto stuck = runtime_->runner.stuck();
    return stuck ? std::optional<std::string>(stuckText(*stuck)) : std::nullopt;
}

std::shared_ptr<const UserFlowRule> ScriptingRule::Content::makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const {
    // A script not run at its compile shows as stuck before any call is told so.
    runtime_->listeners->add(delegate);
    return std::make_shared<const ScriptingRule>(std::move(delegate), *this);
}

nlohmann::json ScriptingRule::Content::encode() const {
    return {{"code", code_}};
}

ScriptingRule::Content ScriptingRule::Content::decode(const JSONValueReader& reader) {
    return compile(reader.required("code").string());
}

UserFlowRule::Hooks ScriptingRule::actingHooks() const {
    return (content_.runtime_->actsOnRequest() ? requestHook : 0u) | (content_.runtime_->actsOnResponse() ? responseHook : 0u);
}

FlowRule::RequestInterceptor ScriptingRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                             const CoreTolvan::RequestData& request) const {
    if (!content_.runtime_->actsOnRequest()) return {};
    return [runtime = content_.runtime_, flow, head = request.head, delegate = delegate()](RequestContinuation done) mutable {
        using Call = HookCall<RequestSide>;
        runtime->runner.post(std::make_shared<Call>(
            &Engine::onRequest, std::move(flow), std::move(head), std::move(delegate), runtime->listeners, std::move(done),
            [](JSContextRef ctx, const FlowJSWrapper& wrapper, const CoreTolvan::HTTPRequestHead& handed) {
                const HTTPRequestJSWrapper* script = wrapper.request(ctx);
                Call::HookEdits edits;
                edits.head.method = script ? script->method() : handed.method;
                auto urlText = script ? script->urlText(ctx) : std::nullopt;
                edits.head.url = urlText ? std::move(*urlText) : handed.url;
                edits.head.httpVersion = handed.httpVersion;
                edits.head.headers = headersOf(ctx, script, handed.headers);
                edits.body = bodyOf(ctx, script);
                return edits;
            }));
    };
}

FlowRule::ResponseInterceptor ScriptingRule::interceptResponse(const std::shared_ptr<Flow>& flow,
                                                               const CoreTolvan::ResponseData& response) const {
    if (!content_.runtime_->actsOnResponse()) return {};
    return [runtime = content_.runtime_, flow, head = response.head, delegate = delegate()](ResponseContinuation done) mutable {
        using Call = HookCall<ResponseSide>;
        runtime->runner.post(std::make_shared<Call>(
            &Engine::onResponse, std::move(flow), std::move(head), std::move(delegate), runtime->listeners, std::move(done),
            [](JSContextRef ctx, const FlowJSWrapper& wrapper, const CoreTolvan::HTTPResponseHead& handed) {
                const HTTPResponseJSWrapper* script = wrapper.response(ctx);
                Call::HookEdits edits;
                edits.head.statusCode = script ? script->statusCode() : handed.statusCode;
                edits.head.reasonPhrase = edits.head.statusCode == handed.statusCode
                                              ? handed.reasonPhrase
                                              : std::string(CoreTolvan::httpReasonPhrase(edits.head.statusCode).value_or("Unknown"));
                edits.head.httpVersion = handed.httpVersion;
                edits.head.headers = headersOf(ctx, script, handed.headers);
                edits.body = bodyOf(ctx, script);
                return edits;
            }));
    };
}

} // namespace Quorvel
