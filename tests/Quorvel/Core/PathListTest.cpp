// The sidebar's host and path list following a real store.

#include "FilterTestSupport.h"
#include "FlowStoreTestSupport.h"
#include "PathTreeMirror.h"

#include "Quorvel/Core/EmptyPathTreeItem.h"
#include "Quorvel/Core/PathList.h"

using namespace FlowStoreTesting;
using FilterTesting::fileFlow;
using FilterTesting::SignalCounter;
using PathTreeTesting::PathTreeMirror;
using Ids = FlowFilter::FlowIds;
using Events = std::vector<std::string>;

namespace {

// The size is tested first, so front() is not reached on an empty list. The type decides, not the
// empty value.
bool isPlaceholder(const PathList::Children& children) {
    return children.size() == 1 && dynamic_cast<EmptyPathTreeItem*>(children.front().get()) != nullptr;
}

std::vector<std::string> valuesOf(const PathList::Children& children) {
    std::vector<std::string> values;
    for (const auto& node : children) values.push_back(node->value());
    return values;
}

} // namespace

// Gives each test a fresh store with a list over it and a counter on the list's childrenChanged
// signal. The list works on the store and the counter on the list, so they are built in that order
// and taken down in reverse, before the base fixture's own teardown.
class PathListTest : public FlowStoreFixture {
protected:
    void SetUp() override {
        FlowStoreFixture::SetUp();
        list = std::make_unique<PathList>(*store);
        changes = std::make_unique<SignalCounter>(list.get(), &PathList::childrenChanged);
    }

    void TearDown() override {
        changes.reset();
        list.reset();
        FlowStoreFixture::TearDown();
    }

    std::unique_ptr<PathList> list;
    std::unique_ptr<SignalCounter> changes;
};

TEST_F(PathListTest, StartsWithThePlaceholderAndShowsTheFirstOrigin) {
    EXPECT_TRUE(isPlaceholder(list->children()));
    const auto placeholder = list->children().front();
    EXPECT_EQ(placeholder->value(), "");
    EXPECT_TRUE(placeholder->flowIds().empty());
    EXPECT_TRUE(placeholder->children().empty());

    // The flow shows in the list only after pump(), so the tests that send over the network pump
    // before they look.
    const auto id = *sendHead(requestHead("http://a.test/x"));
    pump();
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://a.test"}));
    EXPECT_EQ(list->children().front()->flowIds(), (Ids{id}));
    // Replacing the placeholder by the first origin is one change, not a removal and an insertion.
    // take() also resets the count, so each later call reports only what is new.
    EXPECT_EQ(changes->take(), 1);
}

TEST_F(PathListTest, HostFilterNarrowsTheOrigins) {
    sendHead(requestHead("http://b.test/"));
    sendHead(requestHead("https://a.test/"));
    pump();
    // Setting a filter is followed by updateChildren() throughout, and the list is compared only
    // after that call.
    list->setHostFilter([](std::string_view value) { return value.find("a.test") != std::string_view::npos; });
    list->updateChildren();
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"https://a.test"}));
    // A filter that rejects all origins brings the placeholder back, just as an empty store does.
    list->setHostFilter([](std::string_view) { return false; });
    list->updateChildren();
    EXPECT_TRUE(isPlaceholder(list->children()));
    list->setHostFilter(nullptr);
    list->updateChildren();
    // Without a filter the origins stand in the order in which they came, not sorted: b.test was
    // sent first.
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://b.test", "https://a.test"}));
}

TEST_F(PathListTest, AUrlChangedBeforeTheResponseMovesTheFlow) {
    const auto id = *sendHead(requestHead("http://h/a"));
    pump();
    const auto flow = windowFlow(id);
    // The list learns of the new address through notifyFlowUpdate. No pump follows, so the flow
    // must have moved by the time that call returns.
    flow->setUrlString("http://h/b");
    store->notifyFlowUpdate(flow, FlowStoreUpdateCause::network(false));
    const auto& origin = list->children().front();
    // One child means that the segment "a" is gone and not merely joined by "b".
    ASSERT_EQ(origin->children().size(), 1u);
    EXPECT_EQ(origin->children().front()->value(), "b");
    EXPECT_EQ(origin->flowIds(), (Ids{id}));
}

TEST_F(PathListTest, LiveReportsAfterTheResponseAreNotLookedAt) {
    const auto id = *sendHead(requestHead("http://h/a"));
    sendRequest(id);
    sendResponseHead(id, responseHead());
    pump();
    // Throws away the change from the origin's first appearance, so that the checks below count
    // only what happens after the response head.
    changes->take();
    sendResponse(id, bytesOf("done"));
    pump();
    EXPECT_EQ(changes->take(), 0);
    const auto flow = windowFlow(id);
    // The same kind of update moves a flow that has no response yet, as the test before shows.
    // Here the response is in, so the flow stays under its old origin although its address has
    // changed.
    flow->setUrlString("http://elsewhere/");
    store->notifyFlowUpdate(flow, FlowStoreUpdateCause::network(false));
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://h"}));
    EXPECT_EQ(changes->take(), 0);

    // Imported flows are always filed, with or without a response.
    store->addFlows({fileFlow("http://files.test/x", 200)}, Flow::Origin::imported("/tmp/a.har"));
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://h", "http://files.test"}));
    EXPECT_EQ(changes->take(), 1);
}

TEST_F(PathListTest, TheListChangesWhenOriginsComeAndGo) {
    sendHead(requestHead("http://h/a"));
    sendHead(requestHead("http://h/b"));
    pump();
    EXPECT_EQ(changes->take(), 1) << "the second flow does not change the top level";

    // Flow ids count from 1 in the order of sending, so this removes "/a" and leaves flow 2. The
    // origin keeps a flow and stays listed, hence no change at the top level.
    store->removeFlows({windowFlow(1)});
    EXPECT_EQ(changes->take(), 0);
    EXPECT_EQ(list->children().front()->flowIds(), (Ids{2}));

    store->clearFlows();
    EXPECT_EQ(changes->take(), 1) << "one change for a whole batch";
    EXPECT_TRUE(isPlaceholder(list->children()));
    EXPECT_EQ(list->children().front(), list->placeholder()) << "always the same placeholder";
}

TEST_F(PathListTest, AListMadeOverStoredFlowsFilesThemAtOnce) {
    // The flows are stored before the list exists, so it cannot hear them arrive and has to read
    // them from the store when it is built.
    store->addFlows({fileFlow("http://h/a"), fileFlow("http://g/b")}, Flow::Origin::autosavedSession());
    PathList late(*store);
    EXPECT_EQ(valuesOf(late.children()), (std::vector<std::string>{"http://h", "http://g"}));
}

TEST_F(PathListTest, TheListenerHearsTheListedOriginsAndTheTreeBelowThem) {
    // The mirror builds its own picture of the tree from the events it is told, and describeReal()
    // reads the real tree through this function. If the two differ, an event was missing, wrong or
    // out of order.
    PathTreeMirror mirror([&]() -> const PathSegmentContainer::Children& { return list->children(); });
    list->setListener(&mirror);
    // Set before any flow is stored, so b.test is hidden from the moment it arrives.
    list->setHostFilter([](std::string_view value) { return value.find("b.test") == std::string_view::npos; });
    store->addFlows({fileFlow("http://a.test/x"), fileFlow("http://b.test/y"), fileFlow("http://a.test/x/z")},
                    Flow::Origin::imported("/tmp/a.har"));
    // Each event gives the parent, the first row and the number of rows. The placeholder leaves
    // row 0, a.test takes its place, then "x" appears under a.test and "z" under "x".
    EXPECT_EQ(mirror.takeEvents(), (Events{"-top 0 1", "+top 0 1", "+[http://a.test] 0 1", "+[x] 0 1"}))
        << "the placeholder goes, the hidden origin and its paths are not told";
    EXPECT_EQ(mirror.describe(), mirror.describeReal());

    // A search replaces only what changes: a.test stays as it was, b.test joins after it.
    const auto aTest = list->children().front();
    list->setHostFilter(nullptr);
    list->updateChildren();
    EXPECT_EQ(mirror.takeEvents(), (Events{"+top 1 1"}));
    EXPECT_EQ(list->children().front(), aTest);
    EXPECT_EQ(mirror.describe(), mirror.describeReal());
    list->setHostFilter([](std::string_view value) { return value.find("b.test") != std::string_view::npos; });
    list->updateChildren();
    // Only a.test goes. b.test moves up to row 0 without an event of its own, since it was listed
    // before and stays listed.
    EXPECT_EQ(mirror.takeEvents(), (Events{"-top 0 1"}));
    // An origin that is filtered out still exists but has no row.
    EXPECT_EQ(list->rowOf(*aTest), std::nullopt);
    EXPECT_EQ(list->rowOf(*list->children().front()), 0u);
    list->setHostFilter([](std::string_view) { return false; });
    list->updateChildren();
    // With the last origin gone the placeholder is inserted as a row of its own, so a listener
    // does not see an empty top level.
    EXPECT_EQ(mirror.takeEvents(), (Events{"-top 0 1", "+top 0 1"}));
    EXPECT_TRUE(isPlaceholder(list->children()));
    EXPECT_EQ(mirror.describe(), mirror.describeReal());
}

TEST_F(PathListTest, AHostSearchRemovesAndInsertsRunsAndKeepsTheRest) {
    std::vector<std::shared_ptr<Flow>> flows;
    for (int i = 0; i < 8; ++i) flows.push_back(fileFlow("http://h" + std::to_string(i) + ".test/"));
    store->addFlows(flows, Flow::Origin::imported("/tmp/a.har"));
    PathTreeMirror mirror([&]() -> const PathSegmentContainer::Children& { return list->children(); });
    list->setListener(&mirror);
    const auto odd = [](std::string_view value) { return (value[8] - '0') % 2 == 1; };
    list->setHostFilter([&](std::string_view value) { return odd(value) || value[8] == '4'; });
    list->updateChildren();
    // Hosts 1, 3, 4, 5 and 7 stay; 6, 2 and 0 go. Rows are removed from the bottom up, so the
    // numbers of the rows still to be removed stay right.
    EXPECT_EQ(mirror.takeEvents(), (Events{"-top 6 1", "-top 2 1", "-top 0 1"}));
    list->setHostFilter([&](std::string_view value) { return !odd(value) || value[8] == '5'; });
    list->updateChildren();
    // From 1, 3, 4, 5, 7 to 0, 2, 4, 5, 6: host 7 leaves row 4, then 1 and 3 leave together as a
    // run of two. That leaves 4 and 5; hosts 0 and 2 go in at row 0, and 6 follows at row 4.
    // Insertions run from the top down, so each row number is already the final one.
    EXPECT_EQ(mirror.takeEvents(), (Events{"-top 4 1", "-top 0 2", "+top 0 2", "+top 4 1"}));
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://h0.test", "http://h2.test", "http://h4.test",
                                                                    "http://h5.test", "http://h6.test"}));
    EXPECT_EQ(mirror.describe(), mirror.describeReal());
    // After mixed removals and insertions the row of each origin must still match its position in
    // the list.
    for (std::size_t row = 0; row < list->children().size(); ++row) EXPECT_EQ(list->rowOf(*list->children()[row]), row);
}
