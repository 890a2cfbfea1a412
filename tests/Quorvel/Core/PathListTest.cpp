// The sidebar's host and path list following a real store.

#include "FilterTestSupport.h"
#include "FlowStoreTestSupport.h"

#include "Quorvel/Core/EmptyPathTreeItem.h"
#include "Quorvel/Core/PathList.h"

using namespace FlowStoreTesting;
using FilterTesting::fileFlow;
using FilterTesting::SignalCounter;
using Ids = FlowFilter::FlowIds;

namespace {

bool isPlaceholder(const PathList::Children& children) {
    return children.size() == 1 && dynamic_cast<EmptyPathTreeItem*>(children.front().get()) != nullptr;
}

std::vector<std::string> valuesOf(const PathList::Children& children) {
    std::vector<std::string> values;
    for (const auto& node : children) values.push_back(node->value());
    return values;
}

} // namespace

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

    const auto id = *sendHead(requestHead("http://a.test/x"));
    pump();
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://a.test"}));
    EXPECT_EQ(list->children().front()->flowIds(), (Ids{id}));
    EXPECT_EQ(changes->take(), 1);
}

TEST_F(PathListTest, HostFilterNarrowsTheOrigins) {
    sendHead(requestHead("http://b.test/"));
    sendHead(requestHead("https://a.test/"));
    pump();
    list->setHostFilter([](std::string_view value) { return value.find("a.test") != std::string_view::npos; });
    list->updateChildren();
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"https://a.test"}));
    list->setHostFilter([](std::string_view) { return false; });
    list->updateChildren();
    EXPECT_TRUE(isPlaceholder(list->children()));
    list->setHostFilter(nullptr);
    list->updateChildren();
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://b.test", "https://a.test"}));
}

TEST_F(PathListTest, AUrlChangedBeforeTheResponseMovesTheFlow) {
    const auto id = *sendHead(requestHead("http://h/a"));
    pump();
    const auto flow = windowFlow(id);
    flow->setUrlString("http://h/b");
    store->notifyFlowUpdate(flow, FlowStoreUpdateCause::network(false));
    const auto& origin = list->children().front();
    ASSERT_EQ(origin->children().size(), 1u);
    EXPECT_EQ(origin->children().front()->value(), "b");
    EXPECT_EQ(origin->flowIds(), (Ids{id}));
}

TEST_F(PathListTest, LiveReportsAfterTheResponseAreNotLookedAt) {
    const auto id = *sendHead(requestHead("http://h/a"));
    sendRequest(id);
    sendResponseHead(id, responseHead());
    pump();
    changes->take();
    sendResponse(id, bytesOf("done"));
    pump();
    EXPECT_EQ(changes->take(), 0);
    const auto flow = windowFlow(id);
    flow->setUrlString("http://elsewhere/");
    store->notifyFlowUpdate(flow, FlowStoreUpdateCause::network(false));
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://h"}));
    EXPECT_EQ(changes->take(), 0);

    // Imported flows are always filed, with or without a response.
    store->addFlows({fileFlow("http://files.test/x", 200)}, Flow::Origin::imported("/tmp/a.har"));
    EXPECT_EQ(valuesOf(list->children()), (std::vector<std::string>{"http://h", "http://files.test"}));
    EXPECT_EQ(changes->take(), 1);
}

TEST_F(PathListTest, EveryFilingAndRemovalReassignsTheList) {
    sendHead(requestHead("http://h/a"));
    sendHead(requestHead("http://h/b"));
    pump();
    EXPECT_EQ(changes->take(), 2) << "the second flow does not change the top level, yet it is announced";

    store->removeFlows({windowFlow(1)});
    EXPECT_EQ(changes->take(), 1);
    EXPECT_EQ(list->children().front()->flowIds(), (Ids{2}));

    store->clearFlows();
    EXPECT_EQ(changes->take(), 1) << "one assignment for a whole batch";
    EXPECT_TRUE(isPlaceholder(list->children()));
}

TEST_F(PathListTest, AListMadeOverStoredFlowsFilesThemAtOnce) {
    store->addFlows({fileFlow("http://h/a"), fileFlow("http://g/b")}, Flow::Origin::autosavedSession());
    PathList late(*store);
    EXPECT_TRUE(isPlaceholder(late.children())) << "until the first update";
    EXPECT_EQ(late.urlHierarchy().children().size(), 2u);
    late.updateChildren();
    EXPECT_EQ(valuesOf(late.children()), (std::vector<std::string>{"http://h", "http://g"}));
}
