/*
 * Checks what the window does with a store: listing and filtering flows, hearing about changes,
 * adding flows from files, removing, cancelling and composing. Flows come in through the engine
 * helpers followed by a pump, or are handed straight to addFlows(). The tests then compare flows()
 * with filteredFlows(), which has to be right both after a single flow changes and after
 * updateFilteredFlows() builds it anew. The fixture makes a new store for each test, so ids start
 * at 1.
 */
#include "FlowStoreTestSupport.h"

using namespace FlowStoreTesting;
using Kind = ObservedEvent::Kind;
using Region = FlowStore::FilterRegionKey;

namespace {

// Passes exactly the ids it holds. `ids` is public and returned by reference, so a test can change
// what passes while the store keeps the same filter object.
class FixedFilter : public FlowFilter {
public:
    explicit FixedFilter(FlowIds ids) : ids(std::move(ids)) {}
    const FlowIds& flowIds() const override { return ids; }
    FlowIds ids;
};

std::shared_ptr<FixedFilter> filter(FlowFilter::FlowIds ids) {
    return std::make_shared<FixedFilter>(std::move(ids));
}

// Stands for a flow read from a file: any id, no connection info, and an origin only if one is
// given. The tests use -1 for a flow without a number.
std::shared_ptr<Flow> fileFlow(std::int64_t id, std::optional<Flow::Origin> origin = std::nullopt) {
    auto flow = Flow::make(id, Flow::HttpRequest::make("http://file.test/", "GET", {}, "HTTP/1.1"), std::nullopt);
    flow->setOrigin(std::move(origin));
    return flow;
}

std::vector<std::int64_t> idsOf(const FlowStore::FlowDictionary& flows) {
    // The keys come in the order of the dictionary, so comparisons with this list check order as
    // well as membership.
    return flows.keys();
}

} // namespace

class FlowStoreWindowSide : public FlowStoreFixture {
protected:
    // Live flows 1...n with their request heads reported.
    void addLiveFlows(int count) {
        // May be called again in the same test; the new flows continue the numbering.
        for (int i = 0; i < count; ++i) sendHead(requestHead("http://origin.test/"));
        pump();
    }
};

// A plain TEST, as the names are turned into keys by static functions and need no store or main
// loop.
TEST(FlowStoreFilterRegionKey, ComesFromTheExactCaseName) {
    EXPECT_EQ(FlowStore::filterRegionKeyWithRawValue("sidebar"), Region::sidebar);
    EXPECT_EQ(FlowStore::filterRegionKeyWithRawValue("filterBarIsImported"), Region::filterBarIsImported);
    EXPECT_EQ(FlowStore::filterRegionKeyWithRawValue("Sidebar"), std::nullopt);
    EXPECT_EQ(FlowStore::filterRegionKeyWithRawValue(""), std::nullopt);
    EXPECT_EQ(FlowStore::rawValue(Region::searchTextField), "searchTextField");
}

TEST_F(FlowStoreWindowSide, WithoutFiltersEveryFlowIsListed) {
    addLiveFlows(3);
    // This list grew as the flows arrived. The one after updateFilteredFlows() is built from
    // scratch, and the two must agree.
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{1, 2, 3}));
    store->updateFilteredFlows();
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(FlowStoreWindowSide, RegionsAreUnitedWithinAndIntersectedAcross) {
    addLiveFlows(9);
    // The sidebar filters together let 1, 2, 3 and 5 pass, the protocol filter 2, 5 and 9. What is
    // in both is 2 and 5.
    store->setSelectedFilters({{Region::sidebar, {filter({1, 2, 3}), filter({5})}},
                               {Region::filterBarProtocol, {filter({2, 5, 9})}}});
    store->updateFilteredFlows();
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{2, 5}));

    // A region with no filters is not the same as having no regions: the union of nothing is
    // empty, so the intersection is too.
    store->setSelectedFilters({{Region::searchTextField, {}}});
    store->updateFilteredFlows();
    EXPECT_TRUE(store->filteredFlows().empty()) << "an empty region lets nothing pass";
    // Flow 10 arrives while the empty region is set, which checks the path for single flows as
    // well as the full rebuild.
    addLiveFlows(1);
    EXPECT_TRUE(store->filteredFlows().empty());
}

TEST_F(FlowStoreWindowSide, AFlowThatPassesAgainGoesToTheEnd) {
    addLiveFlows(3);
    auto passing = filter({1, 2, 3});
    store->setSelectedFilters({{Region::sidebar, {passing}}});
    store->updateFilteredFlows();

    passing->ids.erase(1);
    // Changing the filter's ids does nothing by itself. The store tests the flow again when told
    // of an update, and here takes it off the list.
    store->notifyFlowUpdate(windowFlow(1), FlowStoreUpdateCause::network(false));
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{2, 3}));
    passing->ids.insert(1);
    store->notifyFlowUpdate(windowFlow(1), FlowStoreUpdateCause::network(false));
    // Flow 1 is appended and not put back in its old place. The rebuild that follows restores the
    // order of flows().
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{2, 3, 1}));
    store->updateFilteredFlows();
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(FlowStoreWindowSide, ObserversHearEveryUpdateBeforeAnyCompletion) {
    RecordingObserver second;
    store->addObserver(&second);
    // Added twice on purpose. One request head gives one update and one completion, so an observer
    // joined twice would have 4 events instead of 2.
    store->addObserver(&second);
    addLiveFlows(1);
    ASSERT_EQ(observer.events.size(), 2u);
    ASSERT_EQ(second.events.size(), 2u) << "joined once";
    EXPECT_EQ(observer.events[0].kind, Kind::update);
    EXPECT_EQ(second.events[0].kind, Kind::update);
    EXPECT_EQ(observer.events[1].kind, Kind::complete);

    // An observer that leaves (is destroyed) hears nothing more.
    {
        // Leaves by being destroyed at the end of the block, with no call to the store, and the
        // count drops from 3 to 2.
        RecordingObserver leaving;
        store->addObserver(&leaving);
        EXPECT_EQ(store->observerCount(), 3u);
    }
    EXPECT_EQ(store->observerCount(), 2u);
    addLiveFlows(1);
    // Two events from the first flow and two from the second.
    EXPECT_EQ(second.events.size(), 4u);
}

TEST_F(FlowStoreWindowSide, AddFlowsNumbersFromTheCounter) {
    // Takes ids 1 to 10, so the next free id is 11 and the new numbers can't be mistaken for those
    // the flows came with.
    for (int i = 0; i < 10; ++i) store->makeComposingFlow(nullptr);
    auto seven = fileFlow(7);
    auto unnumbered = fileFlow(-1, Flow::Origin::imported("/kept.har"));
    auto three = fileFlow(3);
    auto map = store->addFlows({seven, unnumbered, three}, Flow::Origin::imported("/tmp/new.tlvs"));
    // Numbers are given in list order: 7 becomes 11, the unnumbered flow 12 and 3 becomes 13. The
    // flow with -1 had no old id to look up, so the map leaves it out.
    EXPECT_EQ(map, (FlowStore::IdMap{{7, 11}, {3, 13}}));
    EXPECT_EQ(seven->id(), 11);
    EXPECT_EQ(unnumbered->id(), 12);
    EXPECT_EQ(three->id(), 13);
    EXPECT_EQ(seven->origin(), Flow::Origin::imported("/tmp/new.tlvs"));
    EXPECT_EQ(unnumbered->origin(), Flow::Origin::imported("/kept.har")) << "an origin already set stays";
    std::vector<std::int64_t> reported;
    for (const auto& event : observer.events) {
        // Completions are skipped, as the import cause is checked on updates.
        if (event.kind != Kind::update) continue;
        EXPECT_EQ(event.cause, FlowStoreUpdateCause::imported());
        reported.push_back(event.id);
    }
    EXPECT_EQ(reported, (std::vector<std::int64_t>{11, 12, 13}));
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{11, 12, 13}));

    EXPECT_TRUE(store->addFlows({}, Flow::Origin::autosavedSession()).empty());
    EXPECT_EQ(store->makeComposingFlow(nullptr)->id(), 14) << "an empty list reserves no id";
}

TEST_F(FlowStoreWindowSide, RemovingAndClearing) {
    // Removing nothing is silent, whereas clearing an empty store is still reported, as the end of
    // this test shows.
    store->removeFlows({});
    EXPECT_TRUE(observer.events.empty());

    addLiveFlows(3);
    observer.events.clear();
    // Was not added to the store. It changes neither list but still counts in what observers are
    // told.
    auto stranger = fileFlow(42);
    int listChanges = 0;
    const auto listObserver = store->filteredFlows().addObserver([&](const CoreTolvan::OrderedDictionaryChange& change) {
        ++listChanges;
        EXPECT_EQ(change.kind, CoreTolvan::OrderedDictionaryChange::Kind::replacement);
    });
    store->removeFlows({windowFlow(2), stranger});
    // Taken off before the store is cleared, so that the count covers the one removal.
    store->filteredFlows().removeObserver(listObserver);
    EXPECT_EQ(listChanges, 1) << "one change, in one pass";
    EXPECT_EQ(idsOf(store->flows()), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(idsOf(store->filteredFlows()), (std::vector<std::int64_t>{1, 3}));
    ASSERT_EQ(observer.events.size(), 1u);
    EXPECT_EQ(observer.events[0].removedCount, 2u) << "told of exactly the flows given";

    store->clearFlows();
    store->clearFlows();
    EXPECT_TRUE(store->flows().empty());
    EXPECT_TRUE(store->filteredFlows().empty());
    // One event from the removal and two from clearing: the first clear reports flows 1 and 3, the
    // second an empty list.
    ASSERT_EQ(observer.events.size(), 3u);
    EXPECT_EQ(observer.events[1].removedCount, 2u);
    EXPECT_EQ(observer.events[2].removedCount, 0u) << "also when the store was empty";
}

// Brings one flow to each stage and then cancels. Flows still under way get the error and lose
// their editing state; those that ended, well or badly, keep what they had.
TEST_F(FlowStoreWindowSide, CancelUnfinishedFlows) {
    setRules({holdingRequestRule()});
    auto held = sendHead(requestHead("http://origin.test/held"));
    sendRequest(*held);
    // The first flow stays held. Without this the later requests would be held too and not reach
    // their stages.
    setRules({});
    // No sendRequest() follows, so this flow stops at its request head.
    auto onlyRequest = sendHead(requestHead("http://origin.test/request"));
    auto onlyHead = sendHead(requestHead("http://origin.test/head"));
    sendRequest(*onlyHead);
    sendResponseHead(*onlyHead, responseHead());
    auto complete = sendHead(requestHead("http://origin.test/complete"));
    sendRequest(*complete);
    sendResponseHead(*complete, responseHead());
    sendResponse(*complete, bytesOf("done"));
    auto failed = sendHead(requestHead("http://origin.test/failed"));
    onProxy([&] { store->didFail(CoreTolvan::ProxyError{"x", 1, "Upstream failed"}, *failed); });
    auto openSocket = sendHead(requestHead("ws://origin.test/open"));
    sendRequest(*openSocket);
    // Upgraded and not closed, so it counts as unfinished although its response head is there.
    sendResponseHead(*openSocket, responseHead(101, "Switching Protocols"), true);
    auto closedSocket = sendHead(requestHead("ws://origin.test/closed"));
    sendRequest(*closedSocket);
    sendResponseHead(*closedSocket, responseHead(101, "Switching Protocols"), true);
    CoreTolvan::ProxyServerDelegate::WebSocketCloseContent close;
    onProxy([&] { store->didReceiveWebSocketClose(CoreTolvan::ProxyServerDelegate::WebSocketSender::client, close, *closedSocket); });
    pump();
    // Makes sure that the flow really is held, or the null editing state checked afterwards would
    // prove nothing.
    ASSERT_TRUE(windowFlow(*held)->editing());
    observer.events.clear();

    store->cancelUnfinishedFlows();
    const std::string canceled = "Canceled because the user closed the proxy.";
    EXPECT_EQ(windowFlow(*held)->error(), canceled);
    EXPECT_EQ(windowFlow(*held)->editing(), nullptr);
    EXPECT_EQ(windowFlow(*onlyRequest)->error(), canceled);
    EXPECT_EQ(windowFlow(*onlyHead)->error(), canceled);
    EXPECT_EQ(windowFlow(*openSocket)->error(), canceled);
    EXPECT_EQ(windowFlow(*complete)->error(), std::nullopt);
    EXPECT_EQ(windowFlow(*closedSocket)->error(), std::nullopt);
    // The earlier error is not replaced by the one for cancelling.
    EXPECT_EQ(windowFlow(*failed)->error(), "Upstream failed");
    std::vector<std::int64_t> reported;
    for (const auto& event : observer.events) {
        if (event.kind == Kind::update) reported.push_back(event.id);
    }
    // All seven flows are reported, including the three whose error did not change.
    EXPECT_EQ(reported, idsOf(store->flows())) << "every flow is reported once, in order";
}

TEST_F(FlowStoreWindowSide, ComposingFlows) {
    auto blank = store->makeComposingFlow(nullptr);
    EXPECT_EQ(blank->id(), 1);
    EXPECT_EQ(blank->request()->method(), "GET");
    EXPECT_EQ(blank->request()->urlString(), "http://");
    EXPECT_EQ(blank->request()->httpVersion(), "HTTP/1.1");
    EXPECT_TRUE(blank->request()->headers().items.empty());
    ASSERT_TRUE(blank->request()->body());
    EXPECT_EQ(blank->request()->body()->size(), 0);
    ASSERT_TRUE(blank->editing());
    // The flow can be edited, but no continuation waits for it as one does at a breakpoint.
    EXPECT_FALSE(blank->editing()->isBreakpoint());
    // A composing flow uses up an id without being listed in the store.
    EXPECT_TRUE(store->flows().empty());

    // Method, version and headers all differ from those of the blank flow, so a default left in
    // the copy would show.
    auto templateRequest = Flow::HttpRequest::make("http://origin.test/api", "PUT",
                                                   {{"Content-Type", "application/json"}}, "HTTP/1.0");
    templateRequest->setBody(FlowHttpMessageBody::initWithDataContent(bytesOf("[1]"), std::string("application/json"),
                                                                      std::nullopt));
    auto copy = store->makeComposingFlow(templateRequest);
    EXPECT_EQ(copy->id(), 2);
    EXPECT_EQ(copy->request()->method(), "PUT");
    EXPECT_EQ(copy->request()->httpVersion(), "HTTP/1.0");
    EXPECT_EQ(copy->request()->headers().firstValue("Content-Type"), "application/json");
    // The body must be a new object with equal content, so that editing the copy leaves the
    // template as it was.
    EXPECT_NE(copy->request()->body(), templateRequest->body());
    EXPECT_EQ(copy->request()->body()->data(), templateRequest->body()->data());
    EXPECT_EQ(copy->request()->body()->json(), templateRequest->body()->json());
    EXPECT_EQ(copy->connectionInfo(), std::nullopt);
}
