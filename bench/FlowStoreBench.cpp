// The flow store's cost per exchange: the proxy side (reports and rule chains on the proxy
// queue), the window side (mirrors, three observers and the filtered list on the main thread),
// and the memory that recorded 1 KiB exchanges take. Rule sets: 0 none, 1 three plain rules,
// 2 one user rule of each of the eight kinds whose conditions reject every flow, 3 the same with
// the anticache and header modification rules acting on every flow, 4 one scripting rule whose
// onRequest does nothing.

#include "BenchExchange.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/PredicateFilterRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRule.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowStoreObserver.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace Quorvel;
using namespace CoreTolvan;
using namespace BenchExchange;

namespace {

class CountingObserver : public FlowStoreObserver {
public:
    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause) override {
        updates += static_cast<std::uint64_t>(flow->status());
    }
    void flowUpdateDidComplete(const std::shared_ptr<Flow>&) override { ++completions; }
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override { removed += flows.size(); }
    std::uint64_t updates = 0, completions = 0, removed = 0;
};

// A rule that looks at every request and response and acts on none, as a rule whose condition
// does not match does.
class IdleRule : public FlowRule {
public:
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow, const RequestData&) const override {
        benchmark::DoNotOptimize(flow->request()->url()->host());
        return {};
    }
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow, const ResponseData&) const override {
        benchmark::DoNotOptimize(flow->response()->statusCode());
        return {};
    }
};

// A rule that adds a header to every request, answering at once.
class HeaderRule : public FlowRule {
public:
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>&, const RequestData& data) const override {
        return [head = data.head](RequestContinuation continuation) mutable {
            head.headers.setValue(std::string("1"), "X-Bench");
            continuation(RuleRequestInterception::modify(std::move(head)), {"[Headers Modified] X-Bench"});
        };
    }
};

// One user rule of each kind but scripting, each under a condition on the host as the condition
// editor makes it; the one condition rejects every flow of the benchmark.
FlowRules userRules(bool anticacheAndHeadersAct) {
    const auto rejecting = *UserFlowRuleFilter::predicate(Predicate::andPredicate({Predicate::comparison(
        Predicate::Expression::keyPath("request.url.host"), Predicate::OperatorType::equalTo,
        Predicate::Expression::constant(PredicateValue::text("no.such.host")), Predicate::Modifier::direct,
        Predicate::Options{true, false})}));
    const auto acting = anticacheAndHeadersAct ? UserFlowRuleFilter::all() : rejecting;
    auto wrapped = [](UserFlowRuleFilter filter, const UserFlowRuleContent& content) -> std::shared_ptr<const FlowRule> {
        return std::make_shared<PredicateFilterRule>(std::move(filter), content.makeRule({}));
    };
    return {
        wrapped(rejecting, BreakpointRule::Content(true, true)),
        wrapped(rejecting, MapLocalRule::Content(MapLocalRule::Content::bookmark("/no/such/folder", true), "/static/",
                                                 {"index.html"}, MapLocalRule::Content::Behaviour::respond404IfFileNotExist)),
        wrapped(rejecting, URLRewriteRule::Content(URLRewriteRule::Content::RewriteTarget::urlHostName,
                                                   StringModification::keyword("127.0.0.1", "localhost", false))),
        wrapped(rejecting, HostRemappingRule::Content(std::vector<HostRemappingRule::Content::Item>{{{"*", std::nullopt}, {"127.0.0.1", 9}}})),
        wrapped(rejecting, BodyModificationRule::Content(StringModification::keyword("x", "y", false), {true, true})),
        wrapped(acting, HeaderModificationRule::Content({{"X-Bench", "1"}, {"Server", ""}},
                                                        HeaderModificationRule::Content::NameConflictBehaviour::override,
                                                        {true, true})),
        wrapped(rejecting, BlockingRule::Content(BlockingRule::Content::BlockingBehaviour::status403)),
        wrapped(acting, AnticacheRule::Content(true, true, true, true)),
    };
}

struct Harness {
    Harness(int ruleSet) {
        MainQueue::install(loop);
        store = FlowStore::make(queue);
        store->setRecording(true);
        for (auto& observer : observers) store->addObserver(&observer);
        FlowRules rules;
        if (ruleSet == 1) {
            rules = {std::make_shared<IdleRule>(), std::make_shared<IdleRule>(), std::make_shared<HeaderRule>()};
        } else if (ruleSet == 2 || ruleSet == 3) {
            rules = userRules(ruleSet == 3);
        } else if (ruleSet == 4) {
            // It still acts: each flow pays for the call, the flow object and a new request head.
            const auto content = ScriptingRule::Content::compile("function onRequest(flow) {}");
            rules = {std::make_shared<PredicateFilterRule>(UserFlowRuleFilter::all(), content.makeRule({}))};
        }
        queue->sync([&] { store->setRules(rules); });
    }
    ~Harness() {
        queue->sync([] {});
        loop->drain();
        store.reset();
        MainQueue::install(nullptr);
    }

    void runOnProxy(int count) {
        queue->sync([&] {
            for (int i = 0; i < count; ++i) runExchange(*store, exchange);
        });
    }

    std::shared_ptr<PumpedMainLoop> loop = std::make_shared<PumpedMainLoop>();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("bench.proxy");
    CountingObserver observers[3];
    std::shared_ptr<FlowStore> store;
    Exchange exchange;
};

constexpr int batch = 256;

// Proxy-side cost: every report of an exchange and its rule chains, on the proxy queue.
void BM_StoreProxySide(benchmark::State& state) {
    Harness harness(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        harness.runOnProxy(batch);
        state.PauseTiming();
        harness.loop->drain();
        harness.store->clearFlows();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_StoreProxySide)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->ArgName("rules")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Window-side cost: the mirrors of an exchange, three observers and the filtered list.
void BM_StoreWindowSide(benchmark::State& state) {
    Harness harness(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        harness.runOnProxy(batch);
        state.ResumeTiming();
        harness.loop->drain();
        state.PauseTiming();
        harness.store->clearFlows();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_StoreWindowSide)->Arg(0)->Arg(1)->ArgName("rules")->Unit(benchmark::kMicrosecond)->UseRealTime();

std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// What 10,000 recorded 1 KiB exchanges keep in memory once both sides are done.
void BM_StoreMemory10k(benchmark::State& state) {
    constexpr int flows = 10000;
    for (auto _ : state) {
        Harness harness(0);
        // Warm up the shared pieces (content-type script, reason table) before the baseline.
        harness.runOnProxy(64);
        harness.loop->drain();
        harness.store->clearFlows();
        malloc_trim(0);
        const std::int64_t before = residentBytes();
        for (int done = 0; done < flows; done += batch) {
            harness.runOnProxy(std::min(batch, flows - done));
            harness.loop->drain();
        }
        malloc_trim(0);
        const std::int64_t after = residentBytes();
        if (harness.store->flows().count() != static_cast<std::size_t>(flows)) state.SkipWithError("flows missing");
        state.counters["rss_MB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
        state.counters["bytes_per_flow"] = static_cast<double>(after - before) / flows;
    }
}
BENCHMARK(BM_StoreMemory10k)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
