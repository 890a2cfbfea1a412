// Rules at their limits, through the real proxy core with a local origin and libcurl clients,
// and the session the quit writes: a script that never ends is stopped at every call, however
// many calls came before and however many run at once, while the proxy serves on; a quit during
// such a call, or while a breakpoint holds a request or a response, ends at once and saves what
// never reached its client as cancelled; and a head a rule changed records the length that went
// on the wire.

#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptRunner.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Session/TolvanSession.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Quorvel/App/CoreTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <sys/resource.h>

using namespace Quorvel;
using namespace std::chrono_literals;
using RuleTesting::ruleFrom;
using TolvanTest::CurlResult;
using TolvanTest::OriginServer;
using TolvanTest::Reply;

namespace {

// The script of a user whose loop never ends, for every URL holding "loop".
constexpr const char* runawayOnRequest =
    "function onRequest(flow) { if (String(flow.request.url).indexOf('loop') >= 0) { while (true) {} } }";
constexpr const char* runawayOnResponse =
    "function onResponse(flow) { if (String(flow.request.url).indexOf('late') >= 0) { while (true) {} } }";
const std::string errorPrefix = "[Tolvan Scripting Rule Error] ";
const std::string terminatedAnswer = errorPrefix + "JavaScript execution terminated.";

std::shared_ptr<const FlowRule> scriptRule(const char* code) {
    return ruleFrom(ScriptingRule::Content::compile(code), UserFlowRuleFilter::all());
}

// Rules made from the scripts with the URL library the scripts read already loaded, under the
// default limit: loading it takes a good part of a short limit on a slow machine (under the
// sanitizers, beside other work), and the tests below time only the calls.
FlowRules preparedScriptRules(const std::vector<const char*>& codes) {
    CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds);
    FlowRules rules;
    for (const char* code : codes) rules.push_back(scriptRule((std::string("whatwgURL.URL;\n") + code).c_str()));
    return rules;
}

std::shared_ptr<const FlowRule> breakpointRule(bool onRequest, bool onResponse) {
    return ruleFrom(BreakpointRule::Content(onRequest, onResponse), UserFlowRuleFilter::all());
}

std::vector<std::string> logTexts(const TolvanSessionFlow& flow) {
    std::vector<std::string> texts;
    for (const auto& log : flow.logs) texts.push_back(log.content);
    return texts;
}

std::optional<std::string> headerOf(const TolvanSessionFlow::HttpMessage& message, std::string_view name) {
    for (const auto& item : message.headers) {
        if (CoreTolvan::HttpHeaderCollection::fieldNamesMatch(item.field, name)) return item.value;
    }
    return std::nullopt;
}

std::string bodyOf(const TolvanSessionFlow::HttpMessage& message) {
    if (!message.body) return {};
    const auto& bytes = message.body->data.bytes();
    return {bytes.begin(), bytes.end()};
}

// The processor time this process (the proxy, its scripts and the test's own side) has taken.
std::chrono::microseconds processorTime() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

bool heldAt(const Flow& flow, bool request) {
    if (!flow.editing()) return false;
    return request ? std::holds_alternative<FlowEditing::BreakOnRequest>(flow.editing()->type())
                   : std::holds_alternative<FlowEditing::BreakOnResponse>(flow.editing()->type());
}

// The quit is the application's: stop, cancel, save the session with its flows.
class RulesAtTheirLimits : public CoreTesting::CoreInAHome {
protected:
    void SetUp() override {
        CoreInAHome::SetUp();
        interceptWithTheTestRoot();
    }

    void TearDown() override {
        CoreInAHome::TearDown();
        CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds);
        CoreTolvan::ScriptTimeLimit::setCheckPeriod(CoreTolvan::ScriptTimeLimit::defaultCheckPeriod);
    }

    void start(FlowRules rules) {
        makeCore();
        core->store().setRules(std::move(rules));
        ASSERT_NE(startListening(), 0);
    }

    // The answer, the main loop pumped meanwhile: stuck scripts take their bound first.
    CurlResult await(std::future<CurlResult>& pending) { return CoreInAHome::await(pending, TolvanTest::eventTimeout + 10s); }

    // The requests of `inTurn` one after the other, then those of `atOnce` together, then one to
    // `last`: each path with its answer, in that order.
    std::vector<std::pair<std::string, CurlResult>> sendInTurnThenAtOnce(const OriginServer& origin,
                                                                         const std::vector<std::string>& inTurn,
                                                                         const std::vector<std::string>& atOnce,
                                                                         const std::string& last) {
        std::vector<std::pair<std::string, CurlResult>> results;
        for (const auto& path : inTurn) {
            auto pending = send(through(origin.url(path)));
            results.emplace_back(path, await(pending));
        }
        std::vector<std::pair<std::string, std::future<CurlResult>>> pendings;
        for (const auto& path : atOnce) pendings.emplace_back(path, send(through(origin.url(path))));
        for (auto& [path, pending] : pendings) results.emplace_back(path, await(pending));
        auto after = send(through(origin.url(last)));
        results.emplace_back(last, await(after));
        return results;
    }

    const std::vector<std::shared_ptr<Flow>>& flows() { return core->store().flows().values(); }

    std::size_t countFlows(const std::function<bool(const Flow&)>& test) {
        std::size_t count = 0;
        for (const auto& flow : flows()) count += test(*flow) ? 1 : 0;
        return count;
    }

    // Until a script's call runs on its rule's thread.
    bool waitUntilAScriptRuns() {
        return loop->runUntil([] { return ScriptRunner::callsRunning() > 0; }, 20s);
    }

    // Stops, cancels and saves as the application's quit does; answers the session written.
    TolvanSession quit() {
        SessionAutosave autosave(home.path() / "session.tlvs");
        autosave.saveAtQuit(*core, true);
        return TolvanSession::initFromFile(autosave.file());
    }

    static const TolvanSessionFlow* savedFlow(const TolvanSession& session, const std::string& url) {
        if (!session.flows) return nullptr;
        for (const auto& flow : *session.flows) {
            if (flow.request.path == url) return &flow;
        }
        return nullptr;
    }

};

} // namespace

// Each call of each script is cut off at the limit: from the third call on in one context, an
// endless loop used to run for good, holding the proxy queue and every other request with it.
TEST_F(RulesAtTheirLimits, ARunawayScriptIsStoppedAtEveryCallAndTheProxyServesOn) {
    struct Case {
        std::string name;
        std::vector<std::string> sequence; // sent one after the other
        std::vector<std::string> together; // then sent at once
    };
    const std::vector<Case> cases = {
        {"runaway calls in sequence", {"/loop/1", "/loop/2", "/loop/3", "/loop/4", "/loop/5", "/loop/6"}, {}},
        {"runaway calls at once, an ordinary request among them", {},
         {"/loop/1", "/loop/2", "/plain/during", "/loop/3", "/loop/4", "/late/1"}},
        {"two scripts, each stopped at every call", {"/loop/1", "/late/1", "/loop/2", "/late/2", "/loop/3", "/late/3"},
         {"/late/4", "/loop/4", "/late/5", "/loop/5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
            return Reply::fixed(200, "origin " + request.target, {{"Content-Type", "text/plain"}});
        });
        // Two scripts, each in a context of its own: one loops on requests, one on responses.
        auto rules = preparedScriptRules({runawayOnRequest, runawayOnResponse});
        CoreTolvan::ScriptTimeLimit::setSeconds(0.3);
        start(std::move(rules));
        // And an ordinary request after them.
        const auto results = sendInTurnThenAtOnce(origin, c.sequence, c.together, "/plain/after");

        const auto session = quit();
        std::size_t sentOn = 0;
        for (const auto& [path, result] : results) {
            SCOPED_TRACE(path);
            const auto* saved = savedFlow(session, origin.url(path));
            ASSERT_NE(saved, nullptr);
            ASSERT_TRUE(saved->response);
            EXPECT_FALSE(saved->error);
            if (path.starts_with("/plain")) {
                ++sentOn;
                EXPECT_EQ(result.status, 200) << result.error;
                EXPECT_EQ(result.body, "origin " + path);
                EXPECT_EQ(saved->response->status, 200u);
                EXPECT_TRUE(saved->logs.empty());
                continue;
            }
            // Stopped on its request, it never left; stopped on its response, it did.
            const bool onRequest = path.starts_with("/loop");
            if (!onRequest) ++sentOn;
            EXPECT_EQ(result.status, 500) << result.error;
            EXPECT_EQ(result.body, terminatedAnswer);
            EXPECT_EQ(saved->response->status, 500u);
            EXPECT_EQ(bodyOf(saved->response->message), terminatedAnswer);
            EXPECT_EQ(logTexts(*saved), std::vector<std::string>{std::string(onRequest ? "[onRequest" : "[onResponse") +
                                                                  " Exeuction Error] JavaScript execution terminated."});
        }
        EXPECT_EQ(origin.requests().size(), sentOn);
    }
}

// A regular expression's match that backtracks for some 20 s of processor time, which no look
// at the script's bounds reaches: its call is answered as stopped a grace past its bound, the
// next call of the rule runs in a context started afresh, and meanwhile traffic the rule does
// not take (a plain request, an HTTPS tunnel) passes at once. The match held the proxy queue,
// every connection with it, until it ended, and its flow was answered only then.
TEST_F(RulesAtTheirLimits, AStuckMatchIsAnsweredNearItsBoundAndHoldsNothingElse) {
    auto answer = [](const TolvanTest::ReceivedRequest& request) {
        return Reply::fixed(200, "origin " + request.target + " " + request.header("X-Calls").value_or("none"),
                            {{"Content-Type", "text/plain"}});
    };
    OriginServer plain(answer);
    OriginServer secure(answer, true);
    CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds);
    // Only requests whose path begins with /script meet the script.
    auto rule = RuleTesting::ruleFrom(
        ScriptingRule::Content::compile("var calls = 0;\n"
                                        "function onRequest(flow) {\n"
                                        "  calls += 1;\n"
                                        "  if (String(flow.request.url).indexOf('stuck') >= 0) {\n"
                                        "    flow.log('matching'); /a*a*a*a*a*a*b/.test('a'.repeat(90));\n"
                                        "  }\n"
                                        "  flow.request.headers.set('X-Calls', String(calls));\n"
                                        "}"),
        RuleTesting::condition("request.url.path", Predicate::OperatorType::beginsWith, PredicateValue::text("/script")));
    CoreTolvan::ScriptTimeLimit::setSeconds(1);
    start({rule});

    auto stuck = send(through(plain.url("/script/stuck")));
    ASSERT_TRUE(waitUntilAScriptRuns());
    auto queued = send(through(plain.url("/script/queued")));
    auto tunnelled = through(secure.url("/other/secure"));
    tunnelled.tunnel = true;
    tunnelled.insecure = true;
    for (auto request : {through(plain.url("/other/plain")), tunnelled}) {
        SCOPED_TRACE(request.url);
        auto other = send(std::move(request));
        const auto result = await(other);
        EXPECT_EQ(result.status, 200) << result.error;
        EXPECT_EQ(result.body.substr(0, 12), "origin /othe");
        EXPECT_NE(stuck.wait_for(0ms), std::future_status::ready) << "it waited for the stuck call";
    }

    const auto stopped = await(stuck);
    EXPECT_EQ(stopped.status, 500) << stopped.error;
    EXPECT_EQ(stopped.body, terminatedAnswer);
    // The stuck call's context is gone with its globals; the next call ran in a new one, and the
    // one after it in the same.
    const auto next = await(queued);
    EXPECT_EQ(next.status, 200) << next.error;
    EXPECT_EQ(next.body, "origin /script/queued 1");
    auto after = send(through(plain.url("/script/after")));
    EXPECT_EQ(await(after).body, "origin /script/after 2");
    EXPECT_EQ(plain.requests().size(), 3u) << "the stuck call's request never left";

    const auto session = quit();
    const auto* saved = savedFlow(session, plain.url("/script/stuck"));
    ASSERT_NE(saved, nullptr);
    const auto logs = logTexts(*saved);
    ASSERT_EQ(logs.size(), 2u) << ::testing::PrintToString(logs);
    EXPECT_EQ(logs[0], "[onRequest Exeuction Error] JavaScript execution terminated.");
    EXPECT_TRUE(logs[1].starts_with("[Scripting Rule Restarted] ")) << logs[1];
}

// Twenty calls of one rule stuck in a regular expression's match, sent at once with ordinary
// requests through the same rule and through none: every request is answered, those the rule does
// not take as they come. The rule leaves a few threads to its stuck matches, then answers each call
// at once, saying that its script is stuck, until it is edited. Each stuck call left a thread
// spinning for good and held the rule's other calls for its bound: twenty threads, and the last
// call answered long after.
TEST_F(RulesAtTheirLimits, TwentyStuckCallsOfOneRuleLeaveAFewThreadsAndEveryCallIsAnswered) {
    OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return Reply::fixed(200, "origin " + request.target + " " + request.header("X-Seen").value_or("unseen"),
                            {{"Content-Type", "text/plain"}});
    });
    // Only requests whose path begins with /script meet the script, whose matches outlast the test.
    const auto makeRule = [] {
        return RuleTesting::ruleFrom(
            ScriptingRule::Content::compile("function onRequest(flow) {\n"
                                            "  if (String(flow.request.url).indexOf('stuck') >= 0) /a*a*a*a*a*a*b/.test('a'.repeat(300));\n"
                                            "  flow.request.headers.set('X-Seen', 'yes');\n"
                                            "}"),
            RuleTesting::condition("request.url.path", Predicate::OperatorType::beginsWith, PredicateValue::text("/script")));
    };
    // Those of earlier tests may end meanwhile, never begin.
    const auto threadsBefore = static_cast<long>(ScriptRunner::threadsAlive());
    CoreTolvan::ScriptTimeLimit::setSeconds(1);
    start({makeRule()});

    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        paths.push_back("/script/stuck/" + std::to_string(i));
        if (i % 4 == 0) paths.push_back("/script/plain/" + std::to_string(i));
        if (i % 4 == 2) paths.push_back("/other/" + std::to_string(i));
    }
    std::vector<TolvanTest::CurlRequest> requests;
    for (const auto& path : paths) requests.push_back(through(origin.url(path)));
    auto pending = std::async(std::launch::async, [&] { return TolvanTest::performCurlAtOnce(requests, requests.size()); });
    ASSERT_TRUE(loop->runUntil([&] { return pending.wait_for(0ms) == std::future_status::ready; }, 300s));
    const auto results = pending.get();

    const std::string stuckAnswer = errorPrefix + "The script is stuck in its regular expressions: ";
    std::size_t stoppedOne = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const auto& result = results[i];
        if (paths[i].starts_with("/other")) {
            EXPECT_EQ(result.status, 200) << result.error;
            EXPECT_EQ(result.body, "origin " + paths[i] + " unseen");
            continue;
        }
        if (result.status == 200) {
            EXPECT_TRUE(paths[i].starts_with("/script/plain")) << result.body;
            EXPECT_EQ(result.body, "origin " + paths[i] + " yes");
            continue;
        }
        EXPECT_EQ(result.status, 500) << result.error;
        if (result.body == terminatedAnswer) {
            ++stoppedOne;
        } else {
            EXPECT_TRUE(result.body.starts_with(stuckAnswer)) << result.body;
            EXPECT_TRUE(result.body.ends_with(" or the rule is edited, every call of it is answered with this error."))
                << result.body;
        }
    }
    EXPECT_GE(stoppedOne, 1u);
    EXPECT_LE(stoppedOne, ScriptRunner::stuckPerRunner);
    EXPECT_LE(static_cast<long>(ScriptRunner::threadsAlive()) - threadsBefore, long(ScriptRunner::stuckPerRunner))
        << "threads left to stuck matches";

    // From now on the rule answers at once, whatever the call; traffic it does not take passes.
    const auto calledAt = std::chrono::steady_clock::now();
    auto plain = send(through(origin.url("/script/plain/after")));
    const auto refused = await(plain);
    EXPECT_LT(std::chrono::steady_clock::now() - calledAt, 10s);
    EXPECT_EQ(refused.status, 500) << refused.error;
    EXPECT_TRUE(refused.body.starts_with(stuckAnswer)) << refused.body;
    auto other = send(through(origin.url("/other/after")));
    EXPECT_EQ(await(other).status, 200);

    // Edited, the rule runs its script again.
    CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds);
    core->store().setRules({makeRule()});
    auto edited = send(through(origin.url("/script/plain/edited")));
    const auto served = await(edited);
    EXPECT_EQ(served.status, 200) << served.error;
    EXPECT_EQ(served.body, "origin /script/plain/edited yes");

    // The call whose match stopped the rule says so after its own line; the calls answered at once
    // say why.
    const auto session = quit();
    std::size_t toldStuck = 0;
    for (const auto& path : paths) {
        const auto* saved = savedFlow(session, origin.url(path));
        ASSERT_NE(saved, nullptr) << path;
        const auto logs = logTexts(*saved);
        if (logs.size() == 2 && logs[1].starts_with("[Scripting Rule Stuck] The script is stuck in its regular expressions: ")) {
            EXPECT_EQ(logs[0], "[onRequest Exeuction Error] JavaScript execution terminated.");
            ++toldStuck;
        }
    }
    EXPECT_EQ(toldStuck, 1u);
    const auto* after = savedFlow(session, origin.url("/script/plain/after"));
    ASSERT_NE(after, nullptr);
    ASSERT_EQ(logTexts(*after).size(), 1u);
    EXPECT_EQ(logTexts(*after)[0], "[onRequest Exeuction Error] " + refused.body.substr(errorPrefix.size()));
}

// Four rules stuck one after another: two leave their few threads each, the third two more, and
// the program then holds as many as it may in all. From then on no script runs: the third rule
// answers at once, the fourth answers its first call (one that would get stuck) without running
// it, and a rule compiled then is not run either, each saying why; traffic no rule takes passes,
// and no ninth thread is left. Each rule could leave one more once the program held its 8: four
// rules left 10.
TEST_F(RulesAtTheirLimits, TheProgramNeverHoldsMoreStuckThreadsThanItsBound) {
    if (const auto earlier = ScriptRunner::threadsStuck(); earlier > 0) {
        GTEST_SKIP() << earlier << " threads of earlier tests are still left to their stuck matches";
    }
    OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return Reply::fixed(200, "origin " + request.target, {{"Content-Type", "text/plain"}});
    });
    const std::string code = "function onRequest(flow) {\n"
                             "  if (String(flow.request.url).indexOf('stuck') >= 0) /a*a*a*a*a*a*b/.test('a'.repeat(300));\n"
                             "}";
    // Rule N takes the paths that begin with /N/.
    FlowRules rules;
    for (int rule = 0; rule < 4; ++rule) {
        rules.push_back(RuleTesting::ruleFrom(ScriptingRule::Content::compile(code),
                                              RuleTesting::condition("request.url.path", Predicate::OperatorType::beginsWith,
                                                                     PredicateValue::text("/" + std::to_string(rule) + "/"))));
    }
    CoreTolvan::ScriptTimeLimit::setSeconds(1);
    start(std::move(rules));
    const auto answer = [&](int rule, const std::string& what) {
        auto pending = send(through(origin.url("/" + std::to_string(rule) + "/" + what)));
        return await(pending);
    };
    const std::string stuckAnswer = errorPrefix + "The script is stuck in its regular expressions: ";
    const std::string notRun = errorPrefix + "The script is not run: 8 calls of other scripts never came back from a "
                                             "match in their regular expressions, which nothing can stop, as many as the "
                                             "program lets stay. Until one of them ends, every call of the rule is "
                                             "answered with this error.";
    for (const auto& [rule, stuckCalls] : std::vector<std::pair<int, std::size_t>>{{0, 3}, {1, 3}, {2, 2}}) {
        SCOPED_TRACE("rule " + std::to_string(rule));
        for (std::size_t call = 0; call < stuckCalls; ++call) {
            EXPECT_EQ(answer(rule, "stuck/" + std::to_string(call)).body, terminatedAnswer);
            if (call + 1 < stuckCalls) {
                EXPECT_EQ(answer(rule, "plain").status, 200);
            }
        }
        const auto after = answer(rule, "plain");
        EXPECT_EQ(after.status, 500) << after.error;
        EXPECT_TRUE(after.body.starts_with(stuckAnswer + std::to_string(stuckCalls) + " of its calls never came back"))
            << after.body;
    }
    EXPECT_NE(answer(2, "plain").body.find("2 of its calls never came back from a match, which nothing can stop, beside 6 "
                                          "such calls of other scripts. Until they end or the rule is edited"),
              std::string::npos);
    EXPECT_EQ(ScriptRunner::threadsStuck(), ScriptRunner::stuckInAll);

    const auto fourth = answer(3, "stuck/0");
    EXPECT_EQ(fourth.status, 500) << fourth.error;
    EXPECT_EQ(fourth.body, notRun);
    EXPECT_EQ(answer(3, "plain").body, notRun);
    const auto compiled = ScriptingRule::Content::compile(code);
    EXPECT_EQ(compiled.jsError(), notRun.substr(errorPrefix.size()));
    EXPECT_EQ(compiled.stuck(), notRun.substr(errorPrefix.size()));
    auto other = send(through(origin.url("/other")));
    EXPECT_EQ(await(other).status, 200);
    EXPECT_EQ(ScriptRunner::threadsStuck(), ScriptRunner::stuckInAll) << "no call of the fourth rule ran";
    EXPECT_EQ(origin.requests().size(), 6u) << "the plain calls that ran, and the other";
}

// A rule whose matches got stuck three times answers each call at once while they run; once they
// have all ended, it acts again on its next call, in a fresh context, and says no longer that it
// is stuck: the window is told. It answered "3 of its calls never came back" until it was edited.
TEST_F(RulesAtTheirLimits, ARuleWhoseStuckMatchesAllEndedActsAgain) {
    if (const auto earlier = ScriptRunner::threadsStuck(); earlier > 0) {
        GTEST_SKIP() << earlier << " threads of earlier tests are still left to their stuck matches";
    }
    OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return Reply::fixed(200, "origin " + request.target + " " + request.header("X-Calls").value_or("unseen"),
                            {{"Content-Type", "text/plain"}});
    });
    struct StateRecorder final : FilterRuleDelegate {
        void ruleDidMatch(std::int64_t) override {}
        void ruleStateDidChange() override { ++changes; }
        std::atomic<int> changes{0};
    };
    const auto recorder = std::make_shared<StateRecorder>();
    // A match of some seconds of processor time: past its bound and the grace, and then over.
    const auto content = ScriptingRule::Content::compile(
        "var calls = 0;\n"
        "function onRequest(flow) {\n"
        "  calls += 1;\n"
        "  if (String(flow.request.url).indexOf('stuck') >= 0) /a*a*a*a*a*a*b/.test('a'.repeat(80));\n"
        "  flow.request.headers.set('X-Calls', String(calls));\n"
        "}");
    CoreTolvan::ScriptTimeLimit::setSeconds(1);
    start({RuleTesting::ruleFrom(content, UserFlowRuleFilter::all(), recorder)});
    for (int call = 0; call < 3; ++call) {
        auto stuck = send(through(origin.url("/stuck/" + std::to_string(call))));
        EXPECT_EQ(await(stuck).body, terminatedAnswer);
    }
    auto refused = send(through(origin.url("/plain")));
    EXPECT_TRUE(await(refused).body.starts_with(errorPrefix + "The script is stuck in its regular expressions: "));
    ASSERT_TRUE(content.stuck());
    const int toldStuck = recorder->changes;
    EXPECT_GE(toldStuck, 1);

    // Their matches end in their own time, at idle priority.
    EXPECT_TRUE(loop->runUntil([&] { return !content.stuck(); }, 600s)) << *content.stuck();
    EXPECT_TRUE(loop->runUntil([&] { return recorder->changes > toldStuck; }, 20s)) << "the window was not told";
    auto served = send(through(origin.url("/plain/again")));
    const auto result = await(served);
    EXPECT_EQ(result.status, 200) << result.error;
    EXPECT_EQ(result.body, "origin /plain/again 1") << "a fresh context";
    EXPECT_EQ(ScriptRunner::threadsStuck(), 0u);
}

// Every shape of a script that never ends, each from several clients at once: stopped at every
// call, and the rule serves on. A tail call in strict mode and a recursion that catches its stack
// overflow are stopped where function entries look at the traps, which the engine's own stop
// steps take care of: an engine whose steps change under the program shows here. A regular
// expression's match, which nothing stops, keeps a thread for each call it holds: once it holds a
// few at once, the rule answers the rest at once, and serves on once it is edited.
TEST_F(RulesAtTheirLimits, EveryRunawayShapeIsStoppedFromManyClientsAtOnce) {
    const std::vector<std::pair<const char*, std::string>> shapes = {
        {"a loop", "while (true) {}"},
        {"a loop the optimizer empties", "for (var i = 0; ; i++) { var unused = i * 2; }"},
        {"a tail call in strict mode", "(function () { 'use strict'; function f(n) { return f(n + 1); } return f(0); })();"},
        {"a recursion that catches its overflow and recurses again",
         "(function r() { try { r(); } catch (e) { r(); } })();"},
        {"an await loop", "return (async function () { for (;;) await null; })();"},
        {"a backtracking regular expression", "/a*a*a*a*a*a*b/.test('a'.repeat(70));"},
    };
    for (const auto& [name, runaway] : shapes) {
        SCOPED_TRACE(name);
        OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
            return Reply::fixed(200, "origin " + request.target, {{"Content-Type", "text/plain"}});
        });
        const std::string code =
            "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') < 0) return; " + runaway + " }";
        auto rules = preparedScriptRules({code.c_str()});
        CoreTolvan::ScriptTimeLimit::setSeconds(0.3);
        start(std::move(rules));
        std::vector<TolvanTest::CurlRequest> requests;
        for (int i = 0; i < 6; ++i) requests.push_back(through(origin.url("/bad/" + std::to_string(i))));
        auto pending = std::async(std::launch::async, [&] { return TolvanTest::performCurlAtOnce(requests, 6); });
        ASSERT_TRUE(loop->runUntil([&] { return pending.wait_for(0ms) == std::future_status::ready; }, 120s));
        std::size_t answeredAtOnce = 0;
        for (const auto& result : pending.get()) {
            EXPECT_EQ(result.status, 500) << result.error;
            if (result.body == terminatedAnswer) continue;
            EXPECT_TRUE(result.body.starts_with(errorPrefix + "The script is stuck in its regular expressions: ")) << result.body;
            ++answeredAtOnce;
        }
        if (runaway.find("test(") == std::string::npos) {
            EXPECT_EQ(answeredAtOnce, 0u);
        }
        // After a stuck match the next call runs in a fresh context, whose top level reads the
        // library again: some 40 ms, which the runaways' short bound does not always cover under
        // a sanitizer on a loaded machine. The ordinary call has the ordinary bound.
        CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds);
        if (answeredAtOnce > 0) core->store().setRules(preparedScriptRules({code.c_str()})); // edited
        auto after = send(through(origin.url("/ok")));
        const auto ok = await(after);
        EXPECT_EQ(ok.status, 200) << ok.error;
        EXPECT_EQ(ok.body, "origin /ok");
        EXPECT_EQ(origin.requests().size(), 1u);
    }
}

// Calls stopped again and again from several clients at once while other threads keep every core
// busy, beside short calls and calls long enough to be looked at: a stop of the engine's raced the
// script's own handling of the last one and aborted the program (most often on a loaded machine).
// Every request is answered, and the proxy serves on.
TEST_F(RulesAtTheirLimits, ScriptsStoppedAgainAndAgainFromSeveralClientsOnABusyMachineLeaveTheProgramServing) {
    OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return Reply::fixed(200, "origin " + request.target + " " + request.header("X-Seen").value_or("unseen"),
                            {{"Content-Type", "text/plain"}});
    });
    auto rules = preparedScriptRules({
        runawayOnRequest,
        "function onRequest(flow) { flow.request.headers.set('X-Seen', 'seen'); }",
        "function onResponse(flow) { if (String(flow.request.url).indexOf('work') < 0) return;"
        " var s = ''; for (var i = 0; i < 20000; i++) s += String.fromCharCode(97 + i % 26);"
        " flow.response.headers.set('X-Length', String(s.length)); }",
    });
    CoreTolvan::ScriptTimeLimit::setSeconds(0.05);
    // Looks a hundred times as often as the program's: as many stops asked of the engine as a long
    // day of calls on a loaded machine.
    CoreTolvan::ScriptTimeLimit::setCheckPeriod(0.0001);
    start(std::move(rules));

    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&busy] {
            unsigned long spins = 0;
            while (busy.load(std::memory_order_relaxed)) ++spins;
        });
    }
    std::vector<TolvanTest::CurlRequest> requests;
    std::vector<std::string> paths;
    for (int i = 0; i < 360; ++i) {
        paths.push_back((i % 3 == 0 ? "/loop/" : i % 3 == 1 ? "/work/" : "/plain/") + std::to_string(i));
        requests.push_back(through(origin.url(paths.back())));
    }
    auto pending = std::async(std::launch::async, [&] { return TolvanTest::performCurlAtOnce(requests, 8); });
    EXPECT_TRUE(loop->runUntil([&] { return pending.wait_for(0ms) == std::future_status::ready; }, 600s));
    const auto results = pending.get();
    busy = false;
    for (auto& thread : load) thread.join();

    // A short call can outlast the bound too when every core is taken (CI runs other tests beside
    // this one): it is then answered as stopped, as a runaway is, never otherwise.
    std::size_t worked = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        if (paths[i].starts_with("/loop") || results[i].status == 500) {
            EXPECT_EQ(results[i].status, 500) << results[i].error;
            EXPECT_EQ(results[i].body, terminatedAnswer);
            continue;
        }
        EXPECT_EQ(results[i].status, 200) << results[i].error;
        EXPECT_EQ(results[i].body, "origin " + paths[i] + " seen");
        if (paths[i].starts_with("/work")) {
            EXPECT_EQ(results[i].header("X-Length"), "20000");
            ++worked;
        }
    }
    EXPECT_GT(worked, 0u) << "no call long enough to be looked at ran to its end";
    auto after = send(through(origin.url("/plain/after")));
    const auto last = await(after);
    EXPECT_EQ(last.status, 200) << last.error;
    EXPECT_EQ(last.body, "origin /plain/after seen");
}

// The runaway shapes that escaped the limit because the script deferred them or handed them to the
// bridge, each as a user would write it by mistake: requests whose URL holds "bad" run away, the
// others pass. A loop in a promise job or after `await` crashed the program or, stopped, let the
// request go out as if the script had succeeded; an endless chain of promise jobs or of awaits was
// never stopped, nor a chain of thenables or of awaits that the call started and left running (the
// engine ran each step as an entry of its own, which its watchdog never weighed); a loop inside a
// bridge argument's conversion failed the next, innocent call; an endless WebAssembly loop was
// never stopped, and scripts now do without WebAssembly: reaching for it fails at once.
struct RunawayShape {
    const char* name;
    std::string code;
    std::string answer = terminatedAnswer;
    bool runsOn = true; // holds the proxy queue until something stops it
};

const std::vector<RunawayShape>& runawayShapes() {
    static const std::vector<RunawayShape> shapes = {
        {"a loop in a promise job, the header set after it",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0) {"
         " Promise.resolve().then(function () { while (true) {} }); } flow.request.headers.set('X-S', '1'); }"},
        {"a loop in a promise job alone",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0)"
         " Promise.resolve().then(function () { for (;;) {} }); }"},
        {"a loop after await",
         "async function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0) { await null; while (true) {} }"
         " flow.request.headers.set('X-S', '1'); }"},
        {"an endless chain of promise jobs",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0)"
         " (function loop() { Promise.resolve().then(loop); })(); }"},
        {"an endless chain of awaits",
         "async function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0) { while (true) await null; } }"},
        {"a chain of thenables left running",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0) {"
         " var t = function () { return { then: function (r) { r(t()); } }; }; Promise.resolve(t()); } }"},
        {"a chain of awaits left running",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0)"
         " (async function () { for (;;) await 0; })(); }"},
        {"an async function that calls itself after each await, left running",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0)"
         " (async function again() { await 0; again(); })(); }"},
        {"a loop in a logged object's toString",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0)"
         " flow.log({ toString: function () { while (true) {} } }); }"},
        {"a loop in a header name's toString",
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0)"
         " flow.request.headers.set({ toString: function () { while (true) {} } }, 'x'); }"},
        {"a chain of awaits that reading the URL back leaves running",
         "function onRequest(flow) { var url = flow.request.url; if (String(url).indexOf('bad') >= 0) url.toString ="
         " function () { (async function () { for (;;) await 0; })(); return 'http://127.0.0.1:1/'; }; }"},
        {"an endless WebAssembly loop",
         // (module (func (export "f") (loop (br 0))))
         "function onRequest(flow) { if (String(flow.request.url).indexOf('bad') >= 0) {"
         " var bytes = new Uint8Array([0,97,115,109,1,0,0,0,1,4,1,96,0,0,3,2,1,0,7,5,1,1,102,0,0,10,9,1,7,0,3,64,12,0,11,11]);"
         " new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f(); } }",
         "[Tolvan Scripting Rule Error] ReferenceError: Can't find variable: WebAssembly", false},
    };
    return shapes;
}

TEST_F(RulesAtTheirLimits, WhatAScriptDefersOrHandsTheBridgeIsStoppedWithinItsCall) {
    struct Mode {
        const char* name;
        std::vector<std::string> sequence; // sent one after the other
        std::vector<std::string> together; // then sent at once
    };
    const std::vector<Mode> modes = {
        {"one call at a time, an ordinary request after each", {"/bad/1", "/ok/1", "/bad/2", "/ok/2"}, {}},
        {"several at once", {}, {"/bad/1", "/bad/2", "/ok/1", "/bad/3"}},
    };
    for (const auto& shape : runawayShapes()) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(shape.name) + ", " + mode.name);
            OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
                return Reply::fixed(200, "origin " + request.target, {{"Content-Type", "text/plain"}});
            });
            auto rules = preparedScriptRules({shape.code.c_str()});
            CoreTolvan::ScriptTimeLimit::setSeconds(0.3);
            start(std::move(rules));
            const auto started = processorTime();
            const auto results = sendInTurnThenAtOnce(origin, mode.sequence, mode.together, "/ok/after");
            // Three stops of 0.3 s and ordinary calls: far less than a stop missed. In processor
            // time, which a busy machine does not stretch as it does the clock's.
            EXPECT_LT(processorTime() - started, 15s);

            const auto session = quit();
            std::size_t sentOn = 0;
            for (const auto& [path, result] : results) {
                SCOPED_TRACE(path);
                const auto* saved = savedFlow(session, origin.url(path));
                ASSERT_NE(saved, nullptr);
                ASSERT_TRUE(saved->response);
                EXPECT_FALSE(saved->error);
                if (path.starts_with("/ok")) {
                    ++sentOn;
                    EXPECT_EQ(result.status, 200) << result.body << result.error;
                    EXPECT_EQ(result.body, "origin " + path);
                    EXPECT_TRUE(saved->logs.empty());
                    continue;
                }
                EXPECT_EQ(result.status, 500) << result.body << result.error;
                EXPECT_EQ(result.body, shape.answer);
                EXPECT_EQ(bodyOf(saved->response->message), shape.answer);
                EXPECT_EQ(logTexts(*saved), std::vector<std::string>{"[onRequest Exeuction Error] " +
                                                                     shape.answer.substr(errorPrefix.size())});
            }
            EXPECT_EQ(origin.requests().size(), sentOn) << "a stopped call's request never leaves";
        }
    }
}

// A quit while a script runs on, or while breakpoints hold requests or responses (several at
// once, plain, intercepted HTTPS and composed): it ends at once, the clients see their
// connections close without an answer, and every flow that never reached its client is saved as
// cancelled, the server's response kept when there was one.
TEST_F(RulesAtTheirLimits, AQuitEndsWhatIsHeldOrRunningAndSavesItAsCancelled) {
    // Far beyond what the quit may take: only ending the script at the stop keeps it short.
    CoreTolvan::ScriptTimeLimit::setSeconds(60);
    enum class Hold { script, request, response };
    struct Exchange {
        std::string path;
        bool https = false;
        bool composed = false;
    };
    struct Case {
        std::string name;
        std::function<FlowRules()> rules;
        Hold hold;
        std::vector<Exchange> exchanges;
    };
    std::vector<Case> cases = {
        {"a quit during a runaway call on a request", [] { return FlowRules{scriptRule(runawayOnRequest)}; }, Hold::script,
         {{"/loop/1"}}},
        {"a quit during a runaway call on a response", [] { return FlowRules{scriptRule(runawayOnResponse)}; },
         Hold::script, {{"/late/1"}}},
        {"held responses at quit", [] { return FlowRules{breakpointRule(false, true)}; }, Hold::response,
         {{"/held/plain"}, {"/held/secure", true}, {"/held/composed", false, true}, {"/held/more"}}},
        {"held requests at quit", [] { return FlowRules{breakpointRule(true, false)}; }, Hold::request,
         {{"/held/plain"}, {"/held/secure", true}, {"/held/composed", false, true}}},
    };
    for (const auto& shape : runawayShapes()) {
        if (!shape.runsOn) continue;
        const std::string code = shape.code;
        cases.push_back({std::string("a quit during ") + shape.name, [code] { return FlowRules{scriptRule(code.c_str())}; },
                         Hold::script, {{"/bad/1"}}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = [](const TolvanTest::ReceivedRequest& request) {
            return Reply::fixed(200, "origin " + request.target, {{"Content-Type", "text/plain"}});
        };
        OriginServer plain(answer);
        OriginServer secure(answer, true);
        start(c.rules());
        // The call the last quit ended may still be on its way out.
        ASSERT_TRUE(loop->runUntil([] { return ScriptRunner::callsRunning() == 0; }, 20s));
        std::vector<std::pair<std::string, std::future<CurlResult>>> clients;
        std::vector<std::pair<std::string, std::string>> urls; // with their paths
        for (const auto& exchange : c.exchanges) {
            const std::string url = (exchange.https ? secure : plain).url(exchange.path);
            urls.emplace_back(url, exchange.path);
            if (exchange.composed) {
                auto request = Flow::HttpRequest::make(url, "GET", {}, "HTTP/1.1");
                EXPECT_EQ(core->sendRequestThroughProxy(*request), std::nullopt);
                continue;
            }
            auto request = through(url);
            request.tunnel = exchange.https;
            request.insecure = exchange.https;
            clients.emplace_back(url, send(std::move(request)));
        }
        if (c.hold == Hold::script) {
            ASSERT_TRUE(waitUntilAScriptRuns());
        } else {
            const bool atRequest = c.hold == Hold::request;
            ASSERT_TRUE(loop->runUntil(
                [&] { return countFlows([&](const Flow& f) { return heldAt(f, atRequest); }) == c.exchanges.size(); }, 20s));
        }

        const auto quitStarted = std::chrono::steady_clock::now();
        const auto session = quit();
        EXPECT_LT(std::chrono::steady_clock::now() - quitStarted, 30s) << "the quit waited for the script's limit";
        for (auto& [url, pending] : clients) {
            SCOPED_TRACE(url);
            const auto result = await(pending);
            EXPECT_NE(result.code, 0) << "the connection closes without an answer";
            EXPECT_EQ(result.status, 0);
        }
        const bool answered = c.hold != Hold::request && !c.exchanges.front().path.starts_with("/loop") &&
                              !c.exchanges.front().path.starts_with("/bad");
        EXPECT_EQ(plain.requests().size() + secure.requests().size(), answered ? c.exchanges.size() : 0u);
        for (const auto& [url, path] : urls) {
            SCOPED_TRACE(url);
            const auto* saved = savedFlow(session, url);
            ASSERT_NE(saved, nullptr);
            EXPECT_EQ(saved->error, std::string(FlowStore::canceledText));
            EXPECT_TRUE(saved->logs.empty());
            ASSERT_EQ(saved->response.has_value(), answered);
            if (answered) {
                EXPECT_EQ(saved->response->status, 200u);
                EXPECT_EQ(bodyOf(saved->response->message), "origin " + path);
            }
        }
        // A cancelled flow is held no longer: nothing is left to continue.
        EXPECT_EQ(countFlows([](const Flow& f) { return f.editing() != nullptr; }), 0u);
    }
}

// A head a rule changed records the length its body went out with: the origin and the client got
// the new length, and the saved head states that one, never the length of the body it replaced
// nor a coding that was not sent.
TEST_F(RulesAtTheirLimits, AChangedBodyIsRecordedWithTheLengthThatWentOnTheWire) {
    const auto local = home.path() / "local.txt";
    TolvanTest::writeFile(local, "the file mapped here");
    struct Case {
        std::string name;
        std::function<FlowRules()> rules;
        std::string requestBody;
        bool chunkedReply = false;
        std::optional<std::string> requestEditedTo;  // at a request breakpoint
        std::optional<std::string> responseEditedTo; // at a response breakpoint
        std::string originGets;                      // empty: nothing reaches the origin
        std::string clientGets;
        long clientStatus = 200;
    };
    const std::vector<Case> cases = {
        {"a held request whose body is edited from 9 to 16 bytes", [] { return FlowRules{breakpointRule(true, false)}; },
         "nine byte", false, std::string("sixteen bytes!!!"), std::nullopt, "sixteen bytes!!!",
         "origin got sixteen bytes!!!"},
        {"a held response whose body is edited", [] { return FlowRules{breakpointRule(false, true)}; }, "sent", false,
         std::nullopt, std::string("an edited answer, longer"), "sent", "an edited answer, longer"},
        {"a body modification of both messages",
         [] {
             return FlowRules{ruleFrom(BodyModificationRule::Content(StringModification::keyword("an", "anna", false), {true, true}),
                                       UserFlowRuleFilter::all())};
         },
         "banana", false, std::nullopt, std::nullopt, "bannaannaa", "origin got bannanaannanaa"},
        {"a body modification of a chunked response",
         [] {
             return FlowRules{ruleFrom(BodyModificationRule::Content(StringModification::keyword("got", "received", false),
                                                                     {false, true}),
                                       UserFlowRuleFilter::all())};
         },
         "sent", true, std::nullopt, std::nullopt, "sent", "origin received sent"},
        {"a script setting both bodies",
         [] {
             return FlowRules{scriptRule("function onRequest(flow) { flow.request.body.text = 'set by the script'; }\n"
                                         "function onResponse(flow) { flow.response.body.text += ', and more'; }")};
         },
         "sent", false, std::nullopt, std::nullopt, "set by the script", "origin got set by the script, and more"},
        {"a map local answer",
         [local] {
             return FlowRules{ruleFrom(MapLocalRule::Content(MapLocalRule::Content::bookmark(local.string(), false), std::nullopt,
                                                             {}, MapLocalRule::Content::Behaviour::sendRequestIfFileNotExist),
                                       UserFlowRuleFilter::all())};
         },
         "sent", false, std::nullopt, std::nullopt, "", "the file mapped here"},
        // A rule's own answers: the writer states their length as it does for every response.
        {"a blocking rule's 403",
         [] {
             return FlowRules{ruleFrom(BlockingRule::Content(BlockingRule::Content::BlockingBehaviour::status403),
                                       UserFlowRuleFilter::all())};
         },
         "sent", false, std::nullopt, std::nullopt, "",
         std::string(BlockingRule::answerBody().begin(), BlockingRule::answerBody().end()), 403},
        {"a script's error on the request",
         [] { return FlowRules{scriptRule("function onRequest(flow) { throw new TypeError('no'); }")}; }, "sent", false,
         std::nullopt, std::nullopt, "", "[Tolvan Scripting Rule Error] TypeError: no", 500},
        {"a script's error on the response",
         [] { return FlowRules{scriptRule("function onResponse(flow) { throw new TypeError('no'); }")}; }, "sent", false,
         std::nullopt, std::nullopt, "sent", "[Tolvan Scripting Rule Error] TypeError: no", 500},
        {"a script's body that is not JSON, on the response",
         [] { return FlowRules{scriptRule("function onResponse(flow) { flow.response.body.json = 7; }")}; }, "sent", false,
         std::nullopt, std::nullopt, "sent", "[Tolvan Scripting Rule Error] Invalid JSON Object", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool chunked = c.chunkedReply;
        OriginServer origin([chunked](const TolvanTest::ReceivedRequest& request) {
            if (chunked) return Reply::chunked(200, {"origin got ", request.body}, {{"Content-Type", "text/plain"}});
            return Reply::fixed(200, "origin got " + request.body, {{"Content-Type", "text/plain"}});
        });
        start(c.rules());
        auto request = through(origin.url("/changed"));
        request.method = "POST";
        request.body = c.requestBody;
        request.headers = {"Content-Type: text/plain"};
        auto pending = send(request);

        // Continued as the inspector does: the paused head as it stands, with the edited bytes.
        if (c.requestEditedTo) {
            ASSERT_TRUE(loop->runUntil([&] { return countFlows([](const Flow& f) { return heldAt(f, true); }) == 1; }, 20s));
            const auto& held = *flows().front()->request();
            CoreTolvan::HTTPRequestHead head{held.method(), held.urlString(), CoreTolvan::HttpVersion{1, 1}, held.headers()};
            const auto& callback = std::get<FlowEditing::BreakOnRequest>(flows().front()->editing()->type()).callback;
            callback(RuleRequestInterception::modify(
                std::move(head), BodyContent::data({c.requestEditedTo->begin(), c.requestEditedTo->end()})));
        }
        if (c.responseEditedTo) {
            ASSERT_TRUE(loop->runUntil([&] { return countFlows([](const Flow& f) { return heldAt(f, false); }) == 1; }, 20s));
            const auto& held = *flows().front()->response();
            CoreTolvan::HTTPResponseHead head{held.statusCode(), held.reason(), CoreTolvan::HttpVersion{1, 1}, held.headers()};
            const auto& callback = std::get<FlowEditing::BreakOnResponse>(flows().front()->editing()->type()).callback;
            callback(RuleResponseInterception::modify(
                std::move(head), BodyContent::data({c.responseEditedTo->begin(), c.responseEditedTo->end()})));
        }
        const auto result = await(pending);
        ASSERT_EQ(result.status, c.clientStatus) << result.error;
        EXPECT_EQ(result.body, c.clientGets);
        EXPECT_EQ(result.header("Content-Length"), std::to_string(c.clientGets.size()));
        const auto session = quit();
        ASSERT_TRUE(session.flows && session.flows->size() == 1);
        const auto& saved = session.flows->front();

        if (c.originGets.empty()) {
            EXPECT_TRUE(origin.requests().empty());
        } else {
            ASSERT_EQ(origin.requests().size(), 1u);
            EXPECT_EQ(origin.requests()[0].body, c.originGets);
            EXPECT_EQ(origin.requests()[0].header("Content-Length"), std::to_string(c.originGets.size()));
            EXPECT_EQ(bodyOf(saved.request.message), c.originGets);
            EXPECT_EQ(headerOf(saved.request.message, "Content-Length"), std::to_string(c.originGets.size()));
        }
        ASSERT_TRUE(saved.response);
        EXPECT_EQ(bodyOf(saved.response->message), c.clientGets);
        EXPECT_EQ(headerOf(saved.response->message, "Content-Length"), std::to_string(c.clientGets.size()));
        EXPECT_EQ(headerOf(saved.response->message, "Transfer-Encoding"), std::nullopt);
        EXPECT_FALSE(saved.error);
    }
}

// A quit while the proxy queue does not come back (a script inside one long step of the engine,
// which no look at its bounds can reach): the stop waits a bounded time, then cancels and saves
// without the queue, and the server stops once the queue is free. The quit waited for the queue
// for as long as it was held.
TEST_F(RulesAtTheirLimits, AQuitGoesOnWithoutAProxyQueueThatDoesNotComeBack) {
    OriginServer origin([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, "origin"); });
    start({breakpointRule(true, false)});
    auto pending = send(through(origin.url("/held")));
    ASSERT_TRUE(loop->runUntil([&] { return countFlows([](const Flow& f) { return heldAt(f, true); }) == 1; }, 20s));

    // Held until the quit is over, or long past the bounded wait when the quit does not go on.
    std::promise<void> release;
    auto released = release.get_future().share();
    core->proxyDelegateQueue().async([released] { released.wait_for(40s); });
    const auto quitStarted = std::chrono::steady_clock::now();
    const auto session = quit();
    const auto quitTook = std::chrono::steady_clock::now() - quitStarted;
    release.set_value();
    EXPECT_LT(quitTook, QuorvelCore::stopWait + 15s);
    EXPECT_TRUE(core->proxyQueueHeld());
    const auto* saved = savedFlow(session, origin.url("/held"));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->error, std::string(FlowStore::canceledText));

    const auto result = await(pending);
    EXPECT_NE(result.code, 0) << "the connection closes without an answer once the queue is free";
    EXPECT_TRUE(origin.requests().empty());
}
