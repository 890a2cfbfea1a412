#include "CoreTolvan/Util/OrderedDictionary.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

using namespace CoreTolvan;

namespace {

using Dictionary = OrderedDictionary<std::int64_t, std::string>;
using Kind = OrderedDictionaryChange::Kind;
using KeyIndexMap = Dictionary::KeyIndexMap;

// Records what observers are told, with the value list as it was at each call.
struct Recorder {
    struct Call {
        OrderedDictionaryChange change;
        std::vector<std::string> values;
    };
    explicit Recorder(Dictionary& d, bool prior = false) : dictionary(d) {
        id = d.addObserver([this](const OrderedDictionaryChange& change) { calls.push_back({change, dictionary.values()}); },
                           prior);
    }
    ~Recorder() { dictionary.removeObserver(id); }
    Dictionary& dictionary;
    Dictionary::ObserverId id;
    std::vector<Call> calls;
};

void expectConsistent(const Dictionary& d) {
    ASSERT_EQ(d.keys().size(), d.values().size());
    ASSERT_EQ(d.keyIndexMap().size(), d.keys().size());
    for (std::size_t i = 0; i < d.keys().size(); ++i) EXPECT_EQ(d.keyIndexMap().at(d.keys()[i]), i);
}

Dictionary& filled(Dictionary& d) {
    d.append("three", 3);
    d.append("one", 1);
    d.append("two", 2);
    return d;
}

} // namespace

TEST(OrderedDictionary, KeepsInsertionOrder) {
    Dictionary d;
    filled(d);
    EXPECT_EQ(d.keys(), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(d.keyIndexMap(), (KeyIndexMap{{3, 0}, {1, 1}, {2, 2}}));
    std::vector<std::string> seen;
    for (const auto& value : d) seen.push_back(value);
    EXPECT_EQ(seen, (std::vector<std::string>{"three", "one", "two"}));
    EXPECT_EQ(d.valueForKey(1), "one");
    EXPECT_EQ(d.valueForKey(4), std::nullopt);
    EXPECT_EQ(d.valueAt(2), "two");
    expectConsistent(d);
}

TEST(OrderedDictionary, AppendingAPresentKeyChangesNothing) {
    Dictionary d;
    filled(d);
    Recorder recorder(d);
    EXPECT_FALSE(d.append("other", 1));
    EXPECT_EQ(d.valueForKey(1), "one");
    EXPECT_EQ(d.values(), (std::vector<std::string>{"three", "one", "two"}));
    EXPECT_TRUE(recorder.calls.empty());
    expectConsistent(d);
}

TEST(OrderedDictionary, RemovalClosesTheGap) {
    Dictionary d;
    filled(d);
    Recorder recorder(d);
    EXPECT_EQ(d.removeValue(1), "one");
    EXPECT_EQ(d.keys(), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(d.keyIndexMap(), (KeyIndexMap{{3, 0}, {2, 1}}));
    expectConsistent(d);
    EXPECT_EQ(d.removeValue(1), std::nullopt); // absent: no change, no call
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].change.kind, Kind::removal);
    EXPECT_EQ(recorder.calls[0].change.index, 1u);
    EXPECT_EQ(recorder.calls[0].values, (std::vector<std::string>{"three", "two"}));
    d.removeValue(3);
    d.removeValue(2);
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(d.keyIndexMap().empty());
    expectConsistent(d);
}

TEST(OrderedDictionary, OneChangePerOperation) {
    Dictionary d;
    Recorder recorder(d);
    d.removeAll(); // also on an empty dictionary
    d.append("a", 10);
    d.append("b", 20);
    d.removeValue(10);
    Dictionary other;
    filled(other);
    d.copyContents(other);
    other.filterInto(d, [](const std::string& v) { return v != "one"; });
    const std::vector<std::pair<Kind, std::vector<std::string>>> expected{
        {Kind::replacement, {}},
        {Kind::insertion, {"a"}},
        {Kind::insertion, {"a", "b"}},
        {Kind::removal, {"b"}},
        {Kind::replacement, {"three", "one", "two"}},
        {Kind::replacement, {"three", "two"}},
    };
    ASSERT_EQ(recorder.calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorder.calls[i].change.kind, expected[i].first);
        EXPECT_FALSE(recorder.calls[i].change.isPrior);
        EXPECT_EQ(recorder.calls[i].values, expected[i].second);
    }
    EXPECT_EQ(recorder.calls[2].change.index, 1u);
    EXPECT_EQ(recorder.calls[3].change.index, 0u);
}

TEST(OrderedDictionary, RemovingManyKeysIsOneChange) {
    Dictionary d;
    for (std::int64_t i = 1; i <= 6; ++i) d.append(std::to_string(i), i);
    Recorder recorder(d, true);
    EXPECT_EQ(d.removeValues(std::set<std::int64_t>{42}), 0u) << "absent keys only: no change";
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(d.removeValues(std::set<std::int64_t>{2, 3, 6, 99}), 3u);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_TRUE(recorder.calls[0].change.isPrior);
    EXPECT_EQ(recorder.calls[0].values.size(), 6u);
    EXPECT_EQ(recorder.calls[1].change.kind, Kind::replacement);
    EXPECT_EQ(recorder.calls[1].values, (std::vector<std::string>{"1", "4", "5"}));
    expectConsistent(d);
    EXPECT_EQ(d.valueForKey(5), std::optional<std::string>("5"));
    EXPECT_FALSE(d.contains(2));
}

TEST(OrderedDictionary, PriorCallsComeBeforeTheChange) {
    Dictionary d;
    filled(d);
    Recorder recorder(d, true);
    d.removeValue(1);
    d.append("four", 4);
    ASSERT_EQ(recorder.calls.size(), 4u);
    EXPECT_TRUE(recorder.calls[0].change.isPrior);
    EXPECT_EQ(recorder.calls[0].values, (std::vector<std::string>{"three", "one", "two"}));
    EXPECT_FALSE(recorder.calls[1].change.isPrior);
    EXPECT_EQ(recorder.calls[1].values, (std::vector<std::string>{"three", "two"}));
    EXPECT_TRUE(recorder.calls[2].change.isPrior);
    EXPECT_EQ(recorder.calls[2].change.index, 2u);
    EXPECT_EQ(recorder.calls[2].values.size(), 2u);
}

TEST(OrderedDictionary, FilterIntoAndCopyContents) {
    Dictionary source;
    filled(source);
    Dictionary target;
    target.append("stale", 9);
    source.filterInto(target, [](const std::string&) { return false; });
    EXPECT_TRUE(target.empty());
    expectConsistent(target);
    source.filterInto(target, [](const std::string&) { return true; });
    EXPECT_EQ(target.keys(), source.keys());
    EXPECT_EQ(target.values(), source.values());
    EXPECT_EQ(target.keyIndexMap(), source.keyIndexMap());
    source.filterInto(target, [](const std::string& v) { return v.size() == 3; });
    EXPECT_EQ(target.keys(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(target.keyIndexMap(), (KeyIndexMap{{1, 0}, {2, 1}})); // renumbered from 0
    expectConsistent(target);
    // A predicate may decide by the key.
    source.filterInto(target, [](std::int64_t key, const std::string&) { return key != 1; });
    EXPECT_EQ(target.keys(), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(target.values(), (std::vector<std::string>{"three", "two"}));
    expectConsistent(target);

    Dictionary copy;
    copy.copyContents(source);
    copy.append("four", 4);
    copy.removeValue(3);
    EXPECT_EQ(source.keys(), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(copy.keys(), (std::vector<std::int64_t>{1, 2, 4}));
    expectConsistent(source);
    expectConsistent(copy);
    copy.copyContents(copy);
    EXPECT_EQ(copy.keys(), (std::vector<std::int64_t>{1, 2, 4}));
}

// Filtering into a dictionary that holds an earlier filtering reuses its values; whatever the
// target held, the result is that of filtering into an empty one, and observers told before the
// change still see the target whole.
TEST(OrderedDictionary, FilteringIntoAnEarlierResultAgreesWithAFreshOne) {
    using Shared = OrderedDictionary<std::int64_t, std::shared_ptr<int>>;
    Shared source;
    for (std::int64_t key = 1; key <= 8; ++key) source.append(std::make_shared<int>(static_cast<int>(key)), key);
    const auto valueOf = [&](std::int64_t key) { return *source.valueForKey(key); };
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, bool>> target; // key, and whether it holds the source's value
        bool (*keep)(std::int64_t);
    };
    const auto even = [](std::int64_t key) { return key % 2 == 0; };
    const Case cases[] = {
        {"empty, keep even", {}, even},
        {"all, keep even", {{1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true}, {7, true}, {8, true}}, even},
        {"odd, keep all", {{1, true}, {3, true}, {5, true}, {7, true}}, [](std::int64_t) { return true; }},
        {"even, keep none", {{2, true}, {4, true}, {6, true}, {8, true}}, [](std::int64_t) { return false; }},
        {"out of order, keep even", {{4, true}, {8, true}, {2, true}, {6, true}}, even},
        {"another value under a key", {{2, false}, {4, true}, {6, false}}, even},
        {"keys the source lacks", {{20, true}, {2, true}, {30, true}, {4, true}}, [](std::int64_t key) { return key % 3 != 0; }},
    };
    for (const Case& c : cases) {
        Shared fresh;
        source.filterInto(fresh, [&](std::int64_t key, const std::shared_ptr<int>&) { return c.keep(key); });
        Shared target;
        for (const auto& [key, same] : c.target) {
            target.append(same && key <= 8 ? valueOf(key) : std::make_shared<int>(-1), key);
        }
        std::vector<std::shared_ptr<int>> before = target.values();
        bool priorSawTargetWhole = false;
        target.addObserver(
            [&](const OrderedDictionaryChange& change) {
                if (change.isPrior) priorSawTargetWhole = target.values() == before;
            },
            true);
        source.filterInto(target, [&](std::int64_t key, const std::shared_ptr<int>&) { return c.keep(key); });
        EXPECT_TRUE(priorSawTargetWhole) << c.what;
        before.clear();
        EXPECT_EQ(target.keys(), fresh.keys()) << c.what;
        EXPECT_EQ(target.values(), fresh.values()) << c.what;
        EXPECT_EQ(target.keyIndexMap(), fresh.keyIndexMap()) << c.what;
        // Held by the source, the fresh result and the target: nothing left behind or lost.
        for (const auto& value : target.values()) EXPECT_EQ(value.use_count(), 3) << c.what << " " << *value;
    }
    source.filterInto(source, [](std::int64_t key, const std::shared_ptr<int>&) { return key > 6; });
    EXPECT_EQ(source.keys(), (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(*source.valueAt(1), 8);
}

TEST(OrderedDictionary, IteratorSeesChangesMadeDuringIteration) {
    Dictionary d;
    filled(d);
    auto iterator = d.makeIterator();
    EXPECT_EQ(iterator.currentIndex(), -1);
    EXPECT_EQ(iterator.next(), "three");
    d.removeValue(1);
    EXPECT_EQ(iterator.next(), "two");
    d.append("four", 4);
    EXPECT_EQ(iterator.next(), "four");
    EXPECT_EQ(iterator.next(), std::nullopt);
    EXPECT_EQ(iterator.next(), std::nullopt);
}

TEST(OrderedDictionary, ObserversMayUnregisterWhileTold) {
    Dictionary d;
    int firstCalls = 0;
    int secondCalls = 0;
    Dictionary::ObserverId second = 0;
    const auto first = d.addObserver([&](const OrderedDictionaryChange&) {
        ++firstCalls;
        d.removeObserver(second); // the later observer is not told any more
    });
    second = d.addObserver([&](const OrderedDictionaryChange&) { ++secondCalls; });
    d.append("a", 1);
    d.append("b", 2);
    d.removeObserver(first);
    d.append("c", 3);
    EXPECT_EQ(firstCalls, 2);
    EXPECT_EQ(secondCalls, 0);
}

TEST(OrderedDictionary, HoldsSharedValues) {
    OrderedDictionary<std::int64_t, std::shared_ptr<int>> d;
    auto value = std::make_shared<int>(42);
    d.append(value, 1);
    EXPECT_EQ(value.use_count(), 2); // held strongly
    auto removed = d.removeValue(1);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->get(), value.get());
}
