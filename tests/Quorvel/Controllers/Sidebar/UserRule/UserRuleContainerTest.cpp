// The user rule container of a core: which rules it hands to the proxy side and how often, its
// moves and removals, loading the saved rules with new flow ids, the session write, and the
// flows each rule acted on.

#include "RuleTestSupport.h"

#include "tests/Quorvel/App/CoreTestSupport.h"

#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/App/ExportedRules.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/Core/FlowStore.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace RuleTesting;
using Item = UserRuleContainer::Item;

namespace {

// Stands in for a rule editor window: the container closes it through its close() slot.
class EditorWindow : public QObject {
    Q_OBJECT
public:
    bool closed = false;
public slots:
    void close() { closed = true; }
};

std::shared_ptr<Item> blockingItem(std::string name) {
    return std::make_shared<Item>(std::move(name), UserFlowRuleFilter::all(),
                                  TypedUserFlowRuleContent::blocking(BlockingRule::Content()));
}

using CoreTesting::namesOf;

class UserRuleContainerTest : public CoreTesting::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        container = &core->userRuleContainer();
        QObject::connect(container, &UserRuleContainer::rulesPushed, [this] { ++pushes; });
        QObject::connect(container, &UserRuleContainer::childrenChanged, [this] { ++childrenChanges; });
    }

    // The kinds of the active rules on the proxy side, by the names of their items' rules.
    std::vector<const FlowRule*> activeRules() {
        std::vector<const FlowRule*> rules;
        core->proxyDelegateQueue().sync([&] {
            for (const auto& rule : core->store().rules()) {
                rules.push_back(static_cast<const PredicateFilterRule&>(*rule).underlyingRule().get());
            }
        });
        return rules;
    }

    // The delegate each active rule reports to, which tells the items apart.
    std::vector<const FilterRuleDelegate*> activeDelegates() {
        std::vector<const FilterRuleDelegate*> delegates;
        for (const FlowRule* rule : activeRules()) {
            delegates.push_back(static_cast<const UserFlowRule*>(rule)->delegate().lock().get());
        }
        return delegates;
    }

    // Flows as a saved session brings them, in the store.
    std::vector<std::shared_ptr<Flow>> addStoredFlows(int count) {
        TolvanSession::Flow record;
        record.request.method = "GET";
        record.request.path = "http://example.test/";
        record.request.message.httpVersion = "HTTP/1.1";
        std::vector<std::shared_ptr<Flow>> flows;
        for (int i = 0; i < count; ++i) flows.push_back(Flow::initFromSessionFlow(record));
        core->store().addFlows(flows, Flow::Origin::autosavedSession());
        return flows;
    }

    UserRuleContainer* container = nullptr;
    int pushes = 0;
    int childrenChanges = 0;
};

TEST_F(UserRuleContainerTest, OnlyEnabledRulesAreActiveInTheUsersOrder) {
    auto a = blockingItem("A"), b = blockingItem("B"), c = blockingItem("C");
    b->setIsEnabled(false);
    EXPECT_EQ(pushes, 0) << "an item in no list pushes nothing";
    container->setChildren({a, b, c});
    EXPECT_EQ(pushes, 1);
    EXPECT_EQ(a->container(), container);
    EXPECT_EQ(activeDelegates(), (std::vector<const FilterRuleDelegate*>{a->flowIdUpdater().get(), c->flowIdUpdater().get()}));

    b->setIsEnabled(true);
    EXPECT_EQ(pushes, 2);
    EXPECT_EQ(activeDelegates().size(), 3u);
    EXPECT_EQ(activeDelegates()[1], b->flowIdUpdater().get());

    // A new content is a new kind of rule with a new delegate, at the same place.
    const auto* oldUpdater = b->flowIdUpdater().get();
    b->setTypedRuleContent(TypedUserFlowRuleContent::anticache(AnticacheRule::Content(true, true, true, true)));
    EXPECT_EQ(pushes, 3);
    EXPECT_NE(b->flowIdUpdater().get(), oldUpdater);
    EXPECT_NE(dynamic_cast<const AnticacheRule*>(activeRules()[1]), nullptr);
    b->setRuleFilter(noFlow());
    EXPECT_EQ(pushes, 4);
    b->setName("renamed");
    EXPECT_EQ(pushes, 4) << "a name does not change what acts";

    container->setChildren({a});
    EXPECT_EQ(b->container(), nullptr);
    b->setIsEnabled(false);
    EXPECT_EQ(pushes, 5) << "a detached item pushes nothing";
}

TEST_F(UserRuleContainerTest, TransactionsPushOnceWhenTheOutermostEnds) {
    auto a = blockingItem("A"), b = blockingItem("B"), c = blockingItem("C");
    container->setChildren({a, b, c});
    pushes = 0;
    container->performUpdates([&] {
        a->setIsEnabled(false);
        container->performUpdates([&] {
            b->setIsEnabled(false);
            EXPECT_EQ(container->updateTranscationLevel(), 2u);
        });
        EXPECT_EQ(pushes, 0);
        c->setRuleFilter(noFlow());
    });
    EXPECT_EQ(pushes, 1);
    EXPECT_EQ(container->updateTranscationLevel(), 0u);
    EXPECT_EQ(activeDelegates(), (std::vector<const FilterRuleDelegate*>{c->flowIdUpdater().get()}));

    // A change that throws still closes its transaction.
    EXPECT_THROW(container->performUpdates([] { throw std::runtime_error("editor failed"); }), std::runtime_error);
    EXPECT_EQ(container->updateTranscationLevel(), 0u);
}

TEST_F(UserRuleContainerTest, MovesAndRemovals) {
    auto a = blockingItem("1"), b = blockingItem("2"), c = blockingItem("3");
    container->setChildren({a, b, c});
    pushes = childrenChanges = 0;

    container->performUpdates([&] { container->moveItem(0, 3); });
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"2", "3", "1"}));
    EXPECT_EQ(childrenChanges, 2) << "the removal and the insertion";
    EXPECT_EQ(pushes, 1);
    container->performUpdates([&] { container->moveItem(2, 0); });
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"1", "2", "3"}));
    container->performUpdates([&] { container->moveItem(1, 1); });
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"1", "2", "3"}));

    EditorWindow editorOfB, editorOfOutsider;
    b->setEditorWindow(&editorOfB);
    auto outsider = blockingItem("not in the list");
    outsider->setEditorWindow(&editorOfOutsider);
    pushes = childrenChanges = 0;
    container->removeItems({b, outsider});
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(childrenChanges, 1);
    EXPECT_EQ(pushes, 1);
    EXPECT_TRUE(editorOfB.closed);
    EXPECT_TRUE(editorOfOutsider.closed);
}

TEST_F(UserRuleContainerTest, ImportingInPlaceClosesTheEditorsOfTheRulesItReplaces) {
    auto kept = blockingItem("kept"), replaced = blockingItem("replaced");
    container->setChildren({kept, replaced});
    const auto file = folder.filePath(QStringLiteral("kept.json")).toStdString();
    ExportedRules::exportRules({kept}, file);
    EditorWindow editorOfKept, editorOfReplaced;
    kept->setEditorWindow(&editorOfKept);
    replaced->setEditorWindow(&editorOfReplaced);

    ExportedRules::importRules(*container, file, true);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"kept", "replaced", "kept"}));
    EXPECT_FALSE(editorOfKept.closed);
    EXPECT_FALSE(editorOfReplaced.closed);

    container->replaceItems({kept, container->children()[2]});
    EXPECT_TRUE(editorOfReplaced.closed);
    EXPECT_FALSE(editorOfKept.closed) << "a rule still in the list keeps its editor";

    ExportedRules::importRules(*container, file, false);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"kept"}));
    EXPECT_NE(container->children()[0], kept);
    EXPECT_TRUE(editorOfKept.closed);
}

TEST_F(UserRuleContainerTest, LoadsSavedRulesWithTheirFlowsRenumbered) {
    core->flowlessSession().rules = std::vector<TolvanSession::Rule>{
        {"Block", false, pathIs("/blocked"), {3, 5, 99}, TypedUserFlowRuleContent::blocking(BlockingRule::Content())},
        {"No cache", true, UserFlowRuleFilter::all(), {}, TypedUserFlowRuleContent::anticache(AnticacheRule::Content())},
    };
    container->load({{3, 1}, {5, 2}, {7, 3}});
    EXPECT_EQ(pushes, 1);
    ASSERT_EQ(namesOf(container->children()), (std::vector<std::string>{"Block", "No cache"}));
    const auto& block = *container->children()[0];
    EXPECT_FALSE(block.isEnabled());
    EXPECT_EQ(block.ruleFilter(), pathIs("/blocked"));
    EXPECT_EQ(block.flowIds(), (FlowFilter::FlowIds{1, 2})) << "99 was not restored";
    EXPECT_EQ(activeRules().size(), 1u);

    core->flowlessSession().rules.reset();
    container->load({});
    EXPECT_TRUE(container->children().empty());
}

TEST_F(UserRuleContainerTest, WritesItsRulesIntoTheSessionBeforeItIsSaved) {
    core->flowlessSession().inspectorCollapsed = std::map<std::string, bool>{{"log", true}};
    core->notifyObserversSessionNeedUpdate();
    ASSERT_TRUE(core->flowlessSession().rules) << "an empty list, not an absent one";
    EXPECT_TRUE(core->flowlessSession().rules->empty());

    auto a = blockingItem("A");
    a->setFlowIds({4, 2});
    a->setIsEnabled(false);
    container->setChildren({a});
    core->notifyObserversSessionNeedUpdate();
    ASSERT_EQ(core->flowlessSession().rules->size(), 1u);
    const auto& rule = core->flowlessSession().rules->front();
    EXPECT_EQ(rule.name, "A");
    EXPECT_FALSE(rule.isEnabled);
    EXPECT_EQ(rule.flowIds, (std::set<std::int64_t>{2, 4}));
    EXPECT_EQ(rule.ruleContent, a->typedRuleContent());
    EXPECT_EQ(core->flowlessSession().inspectorCollapsed, (std::map<std::string, bool>{{"log", true}}));
    EXPECT_FALSE(core->flowlessSession().flows);
}

TEST_F(UserRuleContainerTest, CountsTheFlowsEachRuleActedOn) {
    auto a = blockingItem("A"), b = blockingItem("B");
    container->setChildren({a, b});
    const auto flows = addStoredFlows(2);
    const auto first = flows[0], second = flows[1];
    int announcements = 0;
    QObject::connect(a.get(), &Item::flowIdsChanged, [&] { ++announcements; });

    // Matches wait until the store next announces the flow; twice for one flow counts once.
    a->flowIdUpdater()->ruleDidMatch(first->id());
    a->flowIdUpdater()->ruleDidMatch(first->id());
    EXPECT_TRUE(a->flowIds().empty());
    core->store().notifyFlowUpdate(first, FlowStoreUpdateCause::network(false));
    EXPECT_EQ(a->flowIds(), (FlowFilter::FlowIds{first->id()}));
    EXPECT_EQ(announcements, 1);
    EXPECT_TRUE(b->flowIds().empty());
    a->flowIdUpdater()->ruleDidMatch(first->id());
    core->store().notifyFlowUpdate(first, FlowStoreUpdateCause::network(false));
    EXPECT_EQ(a->flowIds().size(), 1u);
    EXPECT_EQ(a->flowCount(), 1);

    // A content change drops what the old rules reported and keeps what was counted.
    const auto oldUpdater = a->flowIdUpdater();
    oldUpdater->ruleDidMatch(second->id());
    a->setTypedRuleContent(TypedUserFlowRuleContent::blocking(BlockingRule::Content(BlockingRule::Content::BlockingBehaviour::status403)));
    core->store().notifyFlowUpdate(second, FlowStoreUpdateCause::network(false));
    EXPECT_EQ(a->flowIds(), (FlowFilter::FlowIds{first->id()}));

    b->flowIdUpdater()->ruleDidMatch(second->id());
    core->store().notifyFlowUpdate(second, FlowStoreUpdateCause::network(false));
    EXPECT_EQ(b->flowIds(), (FlowFilter::FlowIds{second->id()}));
    core->store().removeFlows({first, second});
    EXPECT_TRUE(a->flowIds().empty());
    EXPECT_TRUE(b->flowIds().empty());
}

// Matches taken off the rules by one flow's update wait in the container for their own flow's
// update: they follow their item through moves, and go with its old content or its removal.
TEST_F(UserRuleContainerTest, MatchesWaitingForTheirUpdateFollowTheirRule) {
    auto a = blockingItem("A"), b = blockingItem("B");
    container->setChildren({a, b});
    const auto flows = addStoredFlows(3);
    const auto update = [&](const std::shared_ptr<Flow>& flow) {
        core->store().notifyFlowUpdate(flow, FlowStoreUpdateCause::network(false));
    };
    const auto first = flows[0]->id(), second = flows[1]->id();

    a->flowIdUpdater()->ruleDidMatch(first);
    b->flowIdUpdater()->ruleDidMatch(first);
    update(flows[2]); // takes both matches without counting them
    EXPECT_TRUE(a->flowIds().empty());
    EXPECT_EQ(container->heldFlowIdCount(), 2u);
    container->performUpdates([&] { container->moveItem(0, 2); });
    update(flows[0]);
    EXPECT_EQ(a->flowIds(), (FlowFilter::FlowIds{first}));
    EXPECT_EQ(b->flowIds(), (FlowFilter::FlowIds{first}));

    // A new content inside a transaction: its old rule's match is not counted, then or after.
    a->flowIdUpdater()->ruleDidMatch(second);
    update(flows[2]);
    container->performUpdates([&] {
        a->setTypedRuleContent(TypedUserFlowRuleContent::blocking(BlockingRule::Content()));
        update(flows[1]);
        EXPECT_FALSE(a->flowIds().contains(second));
    });
    update(flows[1]);
    EXPECT_FALSE(a->flowIds().contains(second));

    b->flowIdUpdater()->ruleDidMatch(second);
    update(flows[2]);
    container->removeItems({b});
    EXPECT_EQ(container->heldFlowIdCount(), 0u);
    update(flows[1]);
    EXPECT_FALSE(b->flowIds().contains(second));

    // More rules than one table's slots.
    UserRuleContainer::Items many;
    for (int i = 0; i < 70; ++i) many.push_back(blockingItem("rule " + std::to_string(i)));
    container->setChildren(many);
    for (const auto& item : many) item->flowIdUpdater()->ruleDidMatch(second);
    update(flows[1]);
    for (const auto& item : many) EXPECT_EQ(item->flowIds(), (FlowFilter::FlowIds{second})) << item->name();
    EXPECT_EQ(container->heldFlowIdCount(), 0u);
}

// Files and menu identifiers carry the codes; titles and documentation pages are their own texts.
TEST(RuleKinds, CodesTitlesAndSlugs) {
    using Kind = TypedUserFlowRuleContent::TypeCase;
    EXPECT_EQ(TypedUserFlowRuleContent::typeCaseWithRawValue("mapLocal"), Kind::mapLocal);
    for (const char* text : {"MapLocal", "map-local", "Map Local", ""})
        EXPECT_EQ(TypedUserFlowRuleContent::typeCaseWithRawValue(text), std::nullopt) << text;
    EXPECT_EQ(TypedUserFlowRuleContent::rawValue(Kind::blocking), "blocking");
    EXPECT_EQ(TypedUserFlowRuleContent::title(Kind::blocking), "Blocking Requests");
    EXPECT_EQ(TypedUserFlowRuleContent::documentationSlug(Kind::blocking), "blocking-requests");
    EXPECT_EQ(TypedUserFlowRuleContent::title(Kind::hostRemapping), "Host Remapping");
    EXPECT_EQ(TypedUserFlowRuleContent::documentationSlug(Kind::bodyModification), "body-modification");
    for (int ordinal = 0; ordinal <= static_cast<int>(Kind::anticache); ++ordinal) {
        const auto kind = static_cast<Kind>(ordinal);
        EXPECT_EQ(TypedUserFlowRuleContent::typeCaseWithRawValue(TypedUserFlowRuleContent::rawValue(kind)), kind);
        EXPECT_FALSE(TypedUserFlowRuleContent::title(kind).empty());
        EXPECT_FALSE(TypedUserFlowRuleContent::documentationSlug(kind).empty());
    }
}

// Traffic through the real proxy while the window loop is busy: every match is counted as its
// flow is announced, and each rule announces its new count once for the whole burst.
class UserRuleContainerThroughProxy : public UserRuleContainerTest {
protected:
    void SetUp() override {
        home.installTestRoot();
        UserRuleContainerTest::SetUp();
        settings->registerBundledDefaults();
        settings->setValue(DefaultsKeys::proxyListenPort, 0);
        core->store().setRecording(true);
        core->startProxy();
        const auto* listening = std::get_if<QuorvelCore::ProxyStatus::Listening>(&core->proxyStatus().value);
        ASSERT_NE(listening, nullptr);
        proxy = "http://127.0.0.1:" + std::to_string(listening->port);
    }

    void get(const std::string& path) {
        TolvanTest::CurlRequest request;
        request.url = origin.url(path);
        request.proxy = proxy;
        const auto result = TolvanTest::performCurl(request);
        EXPECT_EQ(result.code, 0) << result.error;
    }

    std::vector<std::int64_t> flowIds() {
        std::vector<std::int64_t> ids;
        for (const auto& flow : core->store().flows().values()) ids.push_back(flow->id());
        return ids;
    }

    // Lets one held request ("/held") have its answer.
    void openGate() {
        std::lock_guard lock(gateMutex);
        ++gateOpenings;
        gateOpened.notify_all();
    }

    TolvanTest::TemporaryHome home;
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    int gateOpenings = 0;
    TolvanTest::OriginServer origin{[this](const TolvanTest::ReceivedRequest& request) {
        if (request.target.ends_with("/held")) {
            std::unique_lock lock(gateMutex);
            // Bounded, so that a failed test cannot hold the server's shutdown.
            if (gateOpened.wait_for(lock, std::chrono::seconds(30), [this] { return gateOpenings > 0; })) --gateOpenings;
        }
        return TolvanTest::Reply::fixed(200, "fine");
    }};
    std::string proxy;
};

// Waits without running the window loop, so that whatever the proxy side posts stays queued.
bool waitOffLoop(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(UserRuleContainerThroughProxy, ABurstOfMatchesIsAnnouncedOnceWithEveryId) {
    auto every = std::make_shared<Item>("Every flow", UserFlowRuleFilter::all(),
                                        TypedUserFlowRuleContent::anticache(AnticacheRule::Content(true, true, true, true)));
    auto none = std::make_shared<Item>("No flow", noFlow(),
                                       TypedUserFlowRuleContent::anticache(AnticacheRule::Content(true, true, true, true)));
    container->setChildren({every, none});
    std::vector<std::size_t> announced; // the count each announcement found
    QObject::connect(every.get(), &Item::flowIdsChanged, [&] { announced.push_back(every->flowIds().size()); });
    int noneAnnounced = 0;
    QObject::connect(none.get(), &Item::flowIdsChanged, [&] { ++noneAnnounced; });

    // The loop is not pumped: the three exchanges reach the window side as one batch.
    for (const char* path : {"/1", "/2", "/3"}) get(path);
    ASSERT_TRUE(loop->runUntil([&] { return core->store().flows().count() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(announced, std::vector<std::size_t>{3});
    get("/4");
    ASSERT_TRUE(loop->runUntil([&] { return core->store().flows().count() == 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(announced, (std::vector<std::size_t>{3, 4}));
    loop->drain();
    const auto ids = flowIds();
    EXPECT_EQ(every->flowIds(), FlowFilter::FlowIds(ids.begin(), ids.end()));
    EXPECT_EQ(noneAnnounced, 0);
    EXPECT_TRUE(none->flowIds().empty());
    EXPECT_EQ(container->heldFlowIdCount(), 0u) << "every match was taken by its flow's update";

    // With the rule selected, a new flow it acts on is listed in the very update that counts it.
    core->store().setSelectedFilters({{FlowStore::FilterRegionKey::sidebar, {every}}});
    get("/5");
    ASSERT_TRUE(loop->runUntil([&] { return core->store().flows().count() == 5; }, std::chrono::seconds(20)));
    EXPECT_TRUE(core->store().filteredFlows().contains(flowIds().back()));
}

// Matches of flows that never reach the store, or leave it, must not stay in the rules for the
// life of the program: with recording off every flow is dropped.
TEST_F(UserRuleContainerThroughProxy, MatchesOfFlowsThatAreNotRecordedAreReleased) {
    auto blocking = std::make_shared<Item>("Block", UserFlowRuleFilter::all(),
                                           TypedUserFlowRuleContent::blocking(BlockingRule::Content(
                                               BlockingRule::Content::BlockingBehaviour::status503)));
    container->setChildren({blocking});
    core->store().setRecording(false);
    for (int i = 0; i < 6; ++i) {
        TolvanTest::CurlRequest request;
        request.url = origin.url("/" + std::to_string(i));
        request.proxy = proxy;
        EXPECT_EQ(TolvanTest::performCurl(request).status, 503);
    }
    EXPECT_TRUE(loop->runUntil([&] { return container->heldFlowIdCount() == 0; }, std::chrono::seconds(20)))
        << container->heldFlowIdCount() << " ids still held";
    loop->drain();
    EXPECT_EQ(container->heldFlowIdCount(), 0u);
    EXPECT_TRUE(blocking->flowIds().empty());
    EXPECT_EQ(core->store().flows().count(), 0u);
    EXPECT_EQ(origin.requests().size(), 0u) << "the rule blocked every request";
}

// A flow the user removes while its response is on the way: the rule's match on the response
// comes either just before the removal, its report still queued, or after it.
TEST_F(UserRuleContainerThroughProxy, MatchesOfRemovedFlowsAreReleased) {
    auto onResponses = std::make_shared<Item>("Responses", UserFlowRuleFilter::all(),
                                              TypedUserFlowRuleContent::anticache(AnticacheRule::Content(false, false, true, true)));
    container->setChildren({onResponses});
    for (const bool matchedBeforeRemoval : {true, false}) {
        SCOPED_TRACE(matchedBeforeRemoval ? "matched before the removal" : "matched after the removal");
        const std::size_t before = origin.requests().size();
        std::thread client([&] {
            TolvanTest::CurlRequest request;
            request.url = origin.url("/held");
            request.proxy = proxy;
            EXPECT_EQ(TolvanTest::performCurl(request).status, 200);
        });
        ASSERT_TRUE(loop->runUntil([&] { return core->store().flows().count() == 1 && origin.requests().size() > before; },
                                   std::chrono::seconds(20)));
        if (matchedBeforeRemoval) {
            openGate();
            ASSERT_TRUE(waitOffLoop([&] { return container->heldFlowIdCount() == 1; }));
            const auto flows = core->store().flows().values(); // a copy: the store's own list changes
            core->store().removeFlows(flows);
            EXPECT_EQ(container->heldFlowIdCount(), 0u) << "released with the flow";
        } else {
            core->store().clearFlows();
            openGate();
        }
        client.join();
        EXPECT_TRUE(loop->runUntil([&] { return container->heldFlowIdCount() == 0; }, std::chrono::seconds(20)));
        loop->drain();
        EXPECT_EQ(container->heldFlowIdCount(), 0u);
        EXPECT_TRUE(onResponses->flowIds().empty());
        EXPECT_EQ(core->store().flows().count(), 0u);
    }

    // A flow left in the store is still counted.
    get("/kept");
    ASSERT_TRUE(loop->runUntil([&] { return onResponses->flowIds().size() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(container->heldFlowIdCount(), 0u);
}

} // namespace

#include "UserRuleContainerTest.moc"
