// The flows held at a breakpoint, followed through a real store with held rule chains.

#include "FilterTestSupport.h"
#include "FlowStoreTestSupport.h"

#include "Quorvel/Core/BreakpointFilter.h"

using namespace FlowStoreTesting;
using FilterTesting::fileFlow;
using FilterTesting::SignalCounter;
using Ids = FlowFilter::FlowIds;

// The filter follows the fixture's store and the counter follows the filter, so they are made in
// that order and released in the opposite one. The counter starts after the filter is made and
// misses any notification from its construction.
class BreakpointFilterTest : public FlowStoreFixture {
protected:
    void SetUp() override {
        FlowStoreFixture::SetUp();
        filter = std::make_unique<BreakpointFilter>(*store);
        changes = std::make_unique<SignalCounter>(filter.get(), &BreakpointFilter::flowIdsChanged);
    }

    void TearDown() override {
        // The counter goes first, while the object it is connected to still exists. The filter
        // then goes before the base class tears down the store it was built on.
        changes.reset();
        filter.reset();
        FlowStoreFixture::TearDown();
    }

    std::unique_ptr<BreakpointFilter> filter;
    std::unique_ptr<SignalCounter> changes;
};

// Follows one flow through head, held request and continuation. The set changes at the second and
// third step, but the report of the head notifies as well.
TEST_F(BreakpointFilterTest, AHeldRequestIsListedUntilItIsContinued) {
    setRules({holdingRequestRule()});
    const auto id = *sendHead(requestHead("http://a.test/held"));
    EXPECT_EQ(changes->take(), 0) << "nothing before the main thread hears of it";
    pump();
    EXPECT_TRUE(filter->flowIds().empty());
    EXPECT_EQ(changes->take(), 1) << "every live report notifies";

    // The hold begins when the whole request has been sent, not at its head. The returned object
    // collects what the proxy side is answered.
    auto answer = sendRequest(id);
    pump();
    EXPECT_EQ(filter->flowIds(), (Ids{id}));
    EXPECT_EQ(filter->flowIds().size(), 1u);
    EXPECT_EQ(changes->take(), 1);

    continueRequest(*windowFlow(id), continueRequestAnswer(*windowFlow(id)));
    pump();
    EXPECT_TRUE(filter->flowIds().empty());
    // Continuing may lead to more than one report, so only a lower bound is checked here.
    EXPECT_GE(changes->take(), 1);
    // Being held must not cost the sender its answer or give it twice: one arrives after the
    // continuation.
    EXPECT_EQ(answer->answers.size(), 1u);
}

// One flow can enter and leave the set twice, so leaving after the request hold must not bar it
// from coming back.
TEST_F(BreakpointFilterTest, HeldOnRequestThenOnResponse) {
    setRules({holdingRequestRule(), holdingResponseRule()});
    const auto id = *sendHead(requestHead("http://a.test/twice"));
    sendRequest(id);
    pump();
    EXPECT_EQ(filter->flowIds(), (Ids{id}));

    continueRequest(*windowFlow(id), continueRequestAnswer(*windowFlow(id)));
    pump();
    EXPECT_TRUE(filter->flowIds().empty());

    // A response head does not hold the flow yet; the hold comes with the complete response and
    // its body.
    sendResponseHead(id, responseHead());
    pump();
    EXPECT_TRUE(filter->flowIds().empty());
    sendResponse(id, bytesOf("body"));
    pump();
    EXPECT_EQ(filter->flowIds(), (Ids{id})) << "the response hold lists it again";

    continueResponse(*windowFlow(id), continueResponseAnswer(*windowFlow(id)));
    pump();
    EXPECT_TRUE(filter->flowIds().empty());
}

TEST_F(BreakpointFilterTest, CancellingReleasesHeldFlows) {
    setRules({holdingRequestRule()});
    const auto id = *sendHead(requestHead("http://a.test/held"));
    sendRequest(id);
    pump();
    ASSERT_EQ(filter->flowIds(), (Ids{id}));
    store->cancelUnfinishedFlows();
    // There is no pump before this check: the cancellation has to reach the filter within the call
    // itself.
    EXPECT_TRUE(filter->flowIds().empty());
}

TEST_F(BreakpointFilterTest, AFlowHeldBeforeTheFilterWasMadeEntersAtItsNextReport) {
    setRules({holdingRequestRule()});
    const auto id = *sendHead(requestHead("http://a.test/early"));
    sendRequest(id);
    pump();
    // Making the filter does not look through the flows already stored, so a flow held earlier is
    // missing until a live report about it arrives.
    BreakpointFilter late(*store);
    EXPECT_TRUE(late.flowIds().empty());
    store->notifyFlowUpdate(windowFlow(id), FlowStoreUpdateCause::network(false));
    EXPECT_EQ(late.flowIds(), (Ids{id}));
}

TEST_F(BreakpointFilterTest, ImportedReportsAreIgnored) {
    auto held = fileFlow("http://a.test/imported");
    // No rule chain runs for this flow, so the held state is set by hand, with a continuation that
    // does nothing.
    held->setEditing(FlowEditing::breakOnRequest([](RuleRequestInterception) {}));
    store->addFlows({held}, Flow::Origin::imported("/tmp/a.tlvs"));
    EXPECT_TRUE(filter->flowIds().empty());
    EXPECT_EQ(changes->take(), 0);

    // A live report of the same flow is looked at.
    store->notifyFlowUpdate(held, FlowStoreUpdateCause::network(false));
    EXPECT_EQ(filter->flowIds(), (Ids{held->id()}));
    // The flow is no longer held, yet the imported report that follows is skipped altogether, so
    // the set keeps its id.
    held->setEditing(nullptr);
    store->notifyFlowUpdate(held, FlowStoreUpdateCause::imported());
    EXPECT_EQ(filter->flowIds(), (Ids{held->id()})) << "an imported report does not remove it either";
}

TEST_F(BreakpointFilterTest, ClearingNotifiesOncePerFlow) {
    setRules({holdingRequestRule()});
    for (int i = 0; i < 3; ++i) sendRequest(*sendHead(requestHead("http://a.test/")));
    pump();
    ASSERT_EQ(filter->flowIds().size(), 3u);
    // Drops the notifications from building up the three flows, so the count below belongs to the
    // clearing alone.
    changes->take();
    store->clearFlows();
    EXPECT_TRUE(filter->flowIds().empty());
    EXPECT_EQ(changes->take(), 3);
    // The filter has no nested filters, which is told by an absent value and not by an empty list.
    EXPECT_FALSE(filter->children().has_value());
}
