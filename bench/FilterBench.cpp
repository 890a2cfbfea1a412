// The cost of filtering: rebuilding the filtered list of 100,000 flows with the search field, a
// protocol and a saved filter selected, a keystroke in the search field (a new search filter
// over every stored flow, then the rebuild), and adding 10,000 flows to a store that ten
// standing filters follow.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/Core/FileTypeFilter.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/ProtocolFilter.h"
#include "Quorvel/Core/UrlSubStringFilterResult.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

using namespace Quorvel;
using namespace CoreTolvan;
using Region = FlowStore::FilterRegionKey;

namespace {

// Flows as a browsing session records them: several origins and schemes, paths of some depth,
// the usual content types and status codes, and a few header lines.
std::vector<std::shared_ptr<Flow>> makeFlows(int count) {
    static const std::array<const char*, 8> origins{
        "https://api.example.com", "https://cdn.static-assets.net", "http://www.shop.test", "https://accounts.example.com",
        "wss://push.example.com", "https://images.photos.test:8443", "http://10.0.0.12:8080", "https://tracker.ads.test",
    };
    static const std::array<const char*, 6> types{"application/json", "text/html; charset=utf-8", "image/png",
                                                  "text/css", "application/javascript", "application/octet-stream"};
    static const std::array<std::uint32_t, 5> statuses{200, 200, 304, 404, 500};
    std::vector<std::shared_ptr<Flow>> flows;
    flows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string url = std::string(origins[static_cast<std::size_t>(i) % origins.size()]) + "/v" + std::to_string(i % 3)
                              + "/Items/" + std::to_string(i % 997) + "/detail?page=" + std::to_string(i % 17) + "&sort=desc";
        auto request = Flow::HttpRequest::make(url, i % 5 == 0 ? "POST" : "GET",
                                               {{"Host", "example.com"}, {"User-Agent", "Mozilla/5.0"}, {"Accept", "*/*"}},
                                               "HTTP/1.1");
        request->setBody(Flow::HttpMessage::Body::initWithData({}, std::string(), std::nullopt));
        auto flow = Flow::make(-1, std::move(request), std::nullopt);
        auto response = Flow::HttpResponse::make(statuses[static_cast<std::size_t>(i) % statuses.size()],
                                                 {{"Content-Type", types[static_cast<std::size_t>(i) % types.size()]},
                                                  {"Content-Length", "2"}},
                                                 "OK", "HTTP/1.1", nullptr);
        flow->setResponse(response);
        response->setBody(Flow::HttpMessage::Body::initWithData({'o', 'k'}, std::string("ok"), response->mime()));
        flows.push_back(std::move(flow));
    }
    return flows;
}

// The saved filter of the benchmarks, as the predicate editor makes it.
Predicate savedPredicate() {
    using Op = Predicate::OperatorType;
    auto keyPath = [](const char* path) { return Predicate::Expression::keyPath(path); };
    auto constant = [](PredicateValue value) { return Predicate::Expression::constant(std::move(value)); };
    return Predicate::andPredicate({
        Predicate::comparison(keyPath("request.url.host"), Op::contains, constant(PredicateValue::text("EXAMPLE")),
                              Predicate::Modifier::direct, {true, false}),
        Predicate::comparison(keyPath("response.statusCode"), Op::lessThan, constant(PredicateValue::integer(400))),
        Predicate::comparison(keyPath("request.headerLines"), Op::beginsWith, constant(PredicateValue::text("accept:")),
                              Predicate::Modifier::any, {true, false}),
    });
}

struct Harness {
    Harness() {
        MainQueue::install(loop);
        store = FlowStore::make(queue);
    }
    ~Harness() {
        store.reset();
        MainQueue::install(nullptr);
    }

    std::shared_ptr<PumpedMainLoop> loop = std::make_shared<PumpedMainLoop>();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("bench.proxy");
    std::shared_ptr<FlowStore> store;
};

constexpr int storedFlows = 100000;

// The rebuild alone: the three selected filters already hold their sets.
void BM_UpdateFilteredFlows100k(benchmark::State& state) {
    Harness harness;
    harness.store->addFlows(makeFlows(storedFlows), Flow::Origin::autosavedSession());
    auto search = std::make_shared<UrlSubStringFilterResult>(*harness.store, "items/1");
    auto https = std::make_shared<ProtocolFilter>(*harness.store, FlowProtocol::https);
    auto saved = std::make_shared<PredicateFilter>(harness.store, savedPredicate());
    harness.store->setSelectedFilters({{Region::searchTextField, {search}},
                                       {Region::filterBarProtocol, {https}},
                                       {Region::sidebar, {saved}}});
    for (auto _ : state) {
        harness.store->updateFilteredFlows();
        benchmark::DoNotOptimize(harness.store->filteredFlows().count());
    }
    state.counters["listed"] = static_cast<double>(harness.store->filteredFlows().count());
    state.SetItemsProcessed(state.iterations() * storedFlows);
}
BENCHMARK(BM_UpdateFilteredFlows100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// One keystroke in the search field: a new search filter scans every stored flow, then the
// list is rebuilt with the protocol and the saved filter still selected.
void BM_SearchKeystroke100k(benchmark::State& state) {
    Harness harness;
    harness.store->addFlows(makeFlows(storedFlows), Flow::Origin::autosavedSession());
    auto https = std::make_shared<ProtocolFilter>(*harness.store, FlowProtocol::https);
    auto saved = std::make_shared<PredicateFilter>(harness.store, savedPredicate());
    const std::array<const char*, 4> texts{"items/1", "ITEMS/12", "example", "d\u00e9tail"};
    std::size_t keystroke = 0;
    for (auto _ : state) {
        auto search = std::make_shared<UrlSubStringFilterResult>(*harness.store, texts[keystroke++ % texts.size()]);
        auto filters = harness.store->selectedFilters();
        filters[Region::searchTextField] = {search};
        filters[Region::filterBarProtocol] = {https};
        filters[Region::sidebar] = {saved};
        harness.store->setSelectedFilters(std::move(filters));
        harness.store->updateFilteredFlows();
        benchmark::DoNotOptimize(harness.store->filteredFlows().count());
    }
    state.SetItemsProcessed(state.iterations() * storedFlows);
}
BENCHMARK(BM_SearchKeystroke100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adding 10,000 flows while ten standing filters follow the store: none (the store's own cost),
// the filter bar's ten (three protocols, seven file types), or ten saved filters.
void BM_AddFlows10kWithTenFilters(benchmark::State& state) {
    constexpr int added = 10000;
    const auto kind = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        Harness harness;
        std::vector<std::shared_ptr<CommonFlowFilter>> filters;
        if (kind == 2) {
            for (int i = 0; i < 10; ++i) filters.push_back(std::make_shared<PredicateFilter>(harness.store, savedPredicate()));
        } else if (kind == 1) {
            for (FlowProtocol protocol : allFlowProtocols) filters.push_back(std::make_shared<ProtocolFilter>(*harness.store, protocol));
            for (FileType type : allFileTypes) filters.push_back(std::make_shared<FileTypeFilter>(*harness.store, type));
        }
        auto flows = makeFlows(added);
        state.ResumeTiming();
        harness.store->addFlows(flows, Flow::Origin::imported("/tmp/bench.har"));
        state.PauseTiming();
        if (!filters.empty()) benchmark::DoNotOptimize(filters.front()->flowIds().size());
        filters.clear();
        flows.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * added);
}
BENCHMARK(BM_AddFlows10kWithTenFilters)->ArgName("none0_bar1_saved2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
