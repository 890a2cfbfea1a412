// The saved filters of a core: loading from the session, the move from the setting of older
// versions, moving and removing, and the session write.

#include "FilterTestSupport.h"

#include "tests/Quorvel/App/CoreTestSupport.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PredicateArchive.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Core/PredicateFilterItem.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace FilterTesting;
using Item = PredicateFilterContainer::Item;
using CoreTesting::namesOf;

namespace {

// Wraps the comparison in an and compound, since the container drops a filter whose root is a bare
// comparison.
Predicate hostIs(const char* host) {
    return Predicate::andPredicate({cmp("request.url.host", Op::equalTo, text(host))});
}

TolvanSession::Filter sessionFilter(const char* name, const Predicate& predicate) {
    return {name, PredicateArchive::archive(predicate)};
}

} // namespace

class PredicateFilterContainerTest : public CoreTesting::CoreFixture {
protected:
    // The container was built over *core, so it goes before the base fixture takes its own state
    // down.
    void TearDown() override {
        container.reset();
        CoreFixture::TearDown();
    }

    // The container over session filters A, B and C.
    void makeABC() {
        // The session is filled first because the container reads the filters while it is
        // constructed; setting them later would leave it empty.
        core->flowlessSession().filters = std::vector<TolvanSession::Filter>{
            sessionFilter("A", hostIs("a.test")), sessionFilter("B", hostIs("b.test")), sessionFilter("C", hostIs("c.test"))};
        container = std::make_unique<PredicateFilterContainer>(*core);
        ASSERT_EQ(namesOf(container->children()), (std::vector<std::string>{"A", "B", "C"}));
    }

    // Asks the observers to write the session and then reads the names from it, so a test sees
    // what was stored and not what the container holds. value() throws if nobody wrote a list, so
    // this needs a living container.
    std::vector<std::string> writtenNames() {
        core->notifyObserversSessionNeedUpdate();
        std::vector<std::string> names;
        for (const auto& filter : core->flowlessSession().filters.value()) names.push_back(filter.name);
        return names;
    }

    std::unique_ptr<PredicateFilterContainer> container;
};

TEST_F(PredicateFilterContainerTest, SessionFiltersAndThoseOfOlderVersionsAreJoined) {
    core->flowlessSession().filters = std::vector<TolvanSession::Filter>{sessionFilter("A", hostIs("a.test")),
                                                                         sessionFilter("B", hostIs("b.test"))};
    const Predicate legacyPredicate = Predicate::orPredicate(
        {cmp("response.statusCode", Op::greaterThanOrEqualTo, integer(500)), cmp("request.method", Op::equalTo, text("POST"))});
    // Plants C in the old setting only, next to A and B in the session; it has to end up behind
    // them.
    settings->setValue(DefaultsKeys::filters, PredicateFilterItem::archiveArray({PredicateFilterItem("C", legacyPredicate)}));

    container = std::make_unique<PredicateFilterContainer>(*core);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(container->children()[2]->filter()->predicate(), legacyPredicate);
    // One branch needs the status code and the other only the method; the filter as a whole
    // becomes active at the later of the two stages.
    EXPECT_EQ(container->children()[2]->filter()->activeStatus(), Flow::Status::responseHeaders);
    EXPECT_FALSE(settings->value(DefaultsKeys::filters).has_value()) << "the setting is gone";
    EXPECT_FALSE(settings->isStored("filters"));

    // The setting is already gone, so until this write the container alone holds C. The second
    // container below relies on it: it reads all three from the session, and a leftover setting
    // would show up as a second C.
    EXPECT_EQ(writtenNames(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(PredicateArchive::unarchive(core->flowlessSession().filters->at(2).nspredicateData), legacyPredicate);

    // A second container (a new launch) finds nothing more to move.
    container = std::make_unique<PredicateFilterContainer>(*core);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(PredicateFilterContainerTest, TheCoreMakesOneOnFirstUseAndItWritesTheSession) {
    core->flowlessSession().filters = std::vector<TolvanSession::Filter>{sessionFilter("A", hostIs("a.test"))};
    PredicateFilterContainer& made = core->predicateFilterContainer();
    EXPECT_EQ(&made, &core->predicateFilterContainer());
    EXPECT_EQ(namesOf(made.children()), (std::vector<std::string>{"A"}));
    // Clears the list that the test put there, so that the names read next can only come from the
    // container's write.
    core->flowlessSession().filters.reset();
    EXPECT_EQ(writtenNames(), (std::vector<std::string>{"A"}));
}

TEST_F(PredicateFilterContainerTest, FiltersThatDoNotDecodeToACompoundAreDropped) {
    // Four ways to arrive: valid but not a compound, bytes that are no archive, no bytes, and a
    // proper filter. The bad ones must not keep the good one from loading, and the next write
    // leaves them out of the session too.
    core->flowlessSession().filters = std::vector<TolvanSession::Filter>{
        sessionFilter("comparison", cmp("request.method", Op::equalTo, text("GET"))),
        {"garbage", {1, 2, 3}},
        {"empty", {}},
        sessionFilter("kept", hostIs("k.test")),
    };
    container = std::make_unique<PredicateFilterContainer>(*core);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(writtenNames(), (std::vector<std::string>{"kept"}));
}

TEST_F(PredicateFilterContainerTest, AnUnreadableLegacySettingIsLeftInPlace) {
    // Begins with the signature of a binary property list and then breaks off, so a look at the
    // signature alone would take it for readable.
    const std::vector<std::uint8_t> unreadable{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff};
    settings->setValue(DefaultsKeys::filters, unreadable);
    container = std::make_unique<PredicateFilterContainer>(*core);
    EXPECT_TRUE(container->children().empty());
    // Compared byte for byte: a setting that could not be moved is the only copy of those filters
    // and must not be cleared.
    EXPECT_EQ(settings->value(DefaultsKeys::filters), unreadable);
}

TEST_F(PredicateFilterContainerTest, MoveItem) {
    // The target is an insertion position counted before the removal. Moving A from 0 to 2 puts it
    // before C, giving B, A, C; 3 is the end of the list. For B at 1, both 1 and 2 mean where it
    // already is.
    struct Case {
        std::size_t from, to;
        std::vector<std::string> expected;
    } cases[] = {
        {0, 2, {"B", "A", "C"}},
        {0, 3, {"B", "C", "A"}},
        {2, 0, {"C", "A", "B"}},
        {1, 1, {"A", "B", "C"}},
        {1, 2, {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        makeABC();
        SignalCounter changes(container.get(), &PredicateFilterContainer::childrenChanged);
        container->moveItem(c.from, c.to);
        EXPECT_EQ(namesOf(container->children()), c.expected) << c.from << " to " << c.to;
        // Also holds for the rows that leave the order as it was: the item is taken out and put
        // back.
        EXPECT_EQ(changes.count, 2) << "the removal and the insertion";
        EXPECT_EQ(writtenNames(), c.expected);
        // Without this the old container would still exist while makeABC() builds the next one
        // over the same core.
        container.reset();
    }

    makeABC();
    SignalCounter changes(container.get(), &PredicateFilterContainer::childrenChanged);
    // With three items, 3 is no valid source, although it is a valid target; the first invalid
    // target is 4.
    container->moveItem(3, 0);
    container->moveItem(0, 4);
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"A", "B", "C"})) << "out of bounds: nothing moves";
    EXPECT_EQ(changes.count, 0);
}

TEST_F(PredicateFilterContainerTest, RemoveItemsByIdentity) {
    makeABC();
    SignalCounter changes(container.get(), &PredicateFilterContainer::childrenChanged);
    container->removeItems({container->children()[1].get()});
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(changes.take(), 1);

    // Has the name and even the filter of the first child, so only a comparison of addresses tells
    // them apart.
    Item stranger("A", container->children()[0]->filter());
    container->removeItems({&stranger});
    EXPECT_EQ(namesOf(container->children()), (std::vector<std::string>{"A", "C"})) << "an equal item is not the item";
    // The signal is sent even though nothing matched. take() also resets the count, which is why
    // this is 1 and not 2.
    EXPECT_EQ(changes.take(), 1);
    EXPECT_EQ(writtenNames(), (std::vector<std::string>{"A", "C"}));
}

TEST_F(PredicateFilterContainerTest, TheSessionWriteKeepsTheOtherFields) {
    // Gives the neighbouring fields values that differ from unset, so a write that replaced the
    // whole session instead of its filters would be noticed.
    core->flowlessSession().version = "1.1";
    core->flowlessSession().inspectorCollapsed = std::map<std::string, bool>{{"log", true}};
    core->flowlessSession().rules = std::vector<TolvanSession::Rule>{};
    container = std::make_unique<PredicateFilterContainer>(*core);
    core->notifyObserversSessionNeedUpdate();
    ASSERT_TRUE(core->flowlessSession().filters.has_value()) << "no saved filters is written as an empty list";
    EXPECT_TRUE(core->flowlessSession().filters->empty());
    EXPECT_EQ(core->flowlessSession().version, "1.1");
    EXPECT_EQ(core->flowlessSession().inspectorCollapsed, (std::map<std::string, bool>{{"log", true}}));
    EXPECT_TRUE(core->flowlessSession().rules.has_value());

    // Appended and renamed items are written as they stand; a released container is asked nothing.
    auto filter = std::make_shared<PredicateFilter>(container->store(), hostIs("new.test"));
    // A copy of the list; the container changes only when it is handed back through setChildren().
    auto items = container->children();
    items.push_back(std::make_shared<Item>("New", filter));
    container->setChildren(items);
    // Renamed after setChildren() and not handed over again, so the write has to read the names
    // when it runs.
    container->children()[0]->setName("Renamed");
    EXPECT_EQ(writtenNames(), (std::vector<std::string>{"Renamed"}));
    container.reset();
    core->flowlessSession().filters.reset();
    // Notifies directly because writtenNames() would throw on the list that is expected to stay
    // unset.
    core->notifyObserversSessionNeedUpdate();
    EXPECT_FALSE(core->flowlessSession().filters.has_value());
}

TEST_F(PredicateFilterContainerTest, SavedFiltersFollowTheStore) {
    makeABC();
    auto& store = core->store();
    SignalCounter changes(container->children()[1]->filter().get(), &CommonFlowFilter::flowIdsChanged);
    // Flows get the ids 1, 2, 3 in this order, so B matches 1 and 3 and A matches 2. The last flow
    // is given no status, which a filter on the host does not need.
    store.addFlows({fileFlow("http://b.test/x", 200), fileFlow("http://a.test/", 200), fileFlow("http://b.test/y")},
                   Flow::Origin::autosavedSession());
    EXPECT_EQ(container->children()[1]->filter()->flowIds(), (FlowFilter::FlowIds{1, 3}));
    EXPECT_EQ(container->children()[0]->filter()->flowIds(), (FlowFilter::FlowIds{2}));
    // B holds two of the flows but signals three times: the count does not tell how many flows
    // match.
    EXPECT_EQ(changes.count, 3);
}

TEST(PredicateFilterItemTest, ArchivedArraysOfOlderVersions) {
    const Predicate predicate = Predicate::andPredicate({cmp("request.url.host", Op::contains, text("x"), caseless)});
    const auto bytes = PredicateFilterItem::archiveArray({PredicateFilterItem("one", predicate), PredicateFilterItem("two", predicate)});
    const auto contents = PredicateFilterItem::unarchiveArray(bytes);
    ASSERT_EQ(contents.items.size(), 2u);
    EXPECT_EQ(contents.items[1].name(), "two");
    EXPECT_EQ(contents.items[1].predicate(), predicate);
    EXPECT_EQ(contents.skipped, 0u);

    // Items as the archiver writes them by hand: a module-qualified class, a missing name, a name
    // that is not a string, a predicate that is not compound, another class.
    KeyedArchive::Writer writer;
    // Reserved first because the array needs a slot before its items exist; placeArray() fills it
    // once they have been added.
    const auto root = writer.reserve();
    // An empty optional leaves the key out altogether, which is a different case from a key with a
    // wrong value. The predicate is encoded into the same writer, since its reference means
    // nothing in another table.
    auto item = [&](const char* className, std::optional<KeyedArchive::Uid> name, std::optional<Predicate> itemPredicate) {
        auto object = writer.object({className, "NSObject"});
        if (name) object.set("name", *name);
        if (itemPredicate) object.set("predicate", PredicateArchive::encode(writer, *itemPredicate));
        return writer.add(std::move(object));
    };
    const auto name = writer.string("qualified");
    // Only the first item is good: a module prefix before the dot is accepted. The other five lack
    // a name, have a number as name, hold a bare comparison, or have a class that merely begins or
    // ends with the right one, so a plain prefix or suffix test on the class would let one
    // through.
    writer.placeArray(root, {
                                item("OldApp.PredicateFilterItem", name, predicate),
                                item("PredicateFilterItem", std::nullopt, predicate),
                                item("PredicateFilterItem", writer.integer(3), predicate),
                                item("PredicateFilterItem", name, cmp("request.method", Op::equalTo, text("GET"))),
                                item("PredicateFilterItemX", name, predicate),
                                item("XPredicateFilterItem", name, predicate),
                            });
    const auto handMade = PredicateFilterItem::unarchiveArray(writer.finish(root));
    ASSERT_EQ(handMade.items.size(), 1u);
    EXPECT_EQ(handMade.items[0].name(), "qualified");
    // Bad items are counted one by one and do not fail the array, unlike a root of the wrong kind
    // below.
    EXPECT_EQ(handMade.skipped, 5u);

    // The root must be an array.
    EXPECT_THROW(PredicateFilterItem::unarchiveArray(PredicateArchive::archive(predicate)), KeyedArchive::DecodingError);
    EXPECT_THROW(PredicateFilterItem::unarchiveArray(std::vector<std::uint8_t>{}), KeyedArchive::DecodingError);
}

TEST(PredicateFilterItemTest, MutatedArchivesGiveItemsOrADecodingError) {
    const Predicate predicate = Predicate::andPredicate(
        {cmp("request.url.host", Op::contains, text("x"), caseless),
         Predicate::orPredicate({cmp("response.statusCode", Op::equalTo, integer(404)), cmp("request.method", Op::equalTo, text("GET"))})});
    const auto original = PredicateFilterItem::archiveArray({PredicateFilterItem("one", predicate), PredicateFilterItem("two", predicate)});
    // Fixed, so that a failing round can be repeated. It must not be 0: the shifts and xors in
    // next() would then give 0 for ever.
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    int decoded = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        auto bytes = original;
        // One to four changes a round: with few, part of the archives stay readable and the deeper
        // checks are reached.
        const int changes = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = next() % bytes.size();
            switch (next() % 3) {
            case 0: bytes[at] = static_cast<std::uint8_t>(next()); break;
            case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << (next() % 8)); break;
            // Cuts the data off at a random length, which can be 0.
            default: bytes.resize(at); break;
            }
            // Needed because the next change would take a remainder by a size of 0. This one
            // leaves the loop; those in the switch leave only the switch.
            if (bytes.empty()) break;
        }
        try {
            const auto contents = PredicateFilterItem::unarchiveArray(bytes);
            // The original has two items, so this bounds what a changed count or reference can
            // make the decoder produce.
            EXPECT_LE(contents.items.size() + contents.skipped, 1000u);
            ++decoded;
        } catch (const KeyedArchive::DecodingError&) {
            ++refused;
        }
    }
    // Both outcomes must occur, or the loop would prove little: a decoder that refused everything
    // would pass the rounds above.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}
