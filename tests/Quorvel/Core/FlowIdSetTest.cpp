// The flat id set, id map and run map, against the standard unordered containers under the same operations.

#include "Quorvel/Core/FlowIdSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using Quorvel::FlowIdMap;
using Quorvel::FlowIdRunMap;
using Quorvel::FlowIdSet;

namespace {

// Tests use this value and its neighbour `lowest + 1` as plain ids: both must be stored, counted
// and listed like any other.
constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();

// Reads the set through its iterators alone and returns the ids sorted, so comparisons don't
// depend on slot order. A failed insert into `seen` means the iteration yielded the same id twice.
std::set<std::int64_t> contents(const FlowIdSet& ids) {
    std::set<std::int64_t> seen;
    for (std::int64_t id : ids) EXPECT_TRUE(seen.insert(id).second) << id << " listed twice";
    return seen;
}

// Compares size and iterated contents separately, since a wrong counter and a wrong iteration are
// different failures. The ASSERT returns from this helper only; the calling test carries on.
void expectSame(const FlowIdSet& ids, const std::unordered_set<std::int64_t>& reference, const char* what) {
    ASSERT_EQ(ids.size(), reference.size()) << what;
    EXPECT_EQ(contents(ids), std::set<std::int64_t>(reference.begin(), reference.end())) << what;
}

} // namespace

TEST(FlowIdSetTest, AgreesWithTheStandardSetUnderRandomChurn) {
    // Runs of consecutive ids as the store hands them out, strided ids as filters pick them, and
    // the two values the table uses to mark its slots.
    struct Pattern {
        const char* what;
        // A captureless lambda converts to this plain function pointer. The generator comes by
        // reference, so each draw advances the one sequence of the run.
        std::int64_t (*id)(std::mt19937_64&);
    };
    // With 64 possible ids, 40,000 steps keep hitting ids already present or just erased.
    // Multiples of 1024 share their ten low bits, which is hard on a table that spreads keys
    // poorly.
    const Pattern patterns[] = {
        {"a small range", [](std::mt19937_64& random) { return static_cast<std::int64_t>(random() % 64); }},
        {"consecutive ids", [](std::mt19937_64& random) { return static_cast<std::int64_t>(1 + random() % 5000); }},
        {"multiples of 1024", [](std::mt19937_64& random) { return static_cast<std::int64_t>(random() % 3000) * 1024; }},
        {"any value, markers included",
         [](std::mt19937_64& random) {
             const std::int64_t picks[] = {lowest, lowest + 1, lowest + 2, -1, 0, 1, std::numeric_limits<std::int64_t>::max()};
             // About three draws in four are arbitrary 64-bit values, which rarely repeat. The
             // rest come from the seven picks, so the extremes are inserted, found and erased many
             // times.
             return random() % 4 ? static_cast<std::int64_t>(random()) : picks[random() % 7];
         }},
    };
    for (const Pattern& pattern : patterns) {
        // The fixed seed makes a failing step come up again on the next run, and each pattern
        // starts from empty containers.
        std::mt19937_64 random(42);
        FlowIdSet ids;
        std::unordered_set<std::int64_t> reference;
        FlowIdMap<std::size_t> positions;
        std::unordered_map<std::int64_t, std::size_t> referencePositions;
        // The run map keeps a pointer per id: one of a few values, by step.
        std::size_t values[16] = {};
        FlowIdRunMap<std::size_t> pointers;
        std::unordered_map<std::int64_t, std::size_t*> referencePointers;
        for (std::size_t step = 0; step < 40'000; ++step) {
            const std::int64_t id = pattern.id(random);
            // Growth, then heavy erasing that leaves tombstones, then growth again.
            const bool erasing = (step / 10'000) % 2 == 1 ? random() % 4 != 0 : random() % 4 == 0;
            // The phase is `step / 10'000`: steps 0 to 9,999 and 20,000 to 29,999 erase one time
            // in four, the other two phases three times in four. Step 15,000 is in phase 1, so it
            // erases unless the draw is divisible by 4.
            if (erasing) {
                // Both calls return the number of ids removed, so erasing an absent id must give
                // 0.
                ASSERT_EQ(ids.erase(id), reference.erase(id)) << pattern.what << " erase " << id;
                const auto found = positions.find(id);
                ASSERT_EQ(found != positions.end(), referencePositions.count(id) == 1) << pattern.what << " find " << id;
                if (found != positions.end()) positions.erase(found);
                referencePositions.erase(id);
                ASSERT_EQ(pointers.erase(id), referencePointers.erase(id) == 1) << pattern.what << " erase " << id;
            } else {
                // The reference goes first, so `added` tells whether the id was new. `where` must
                // point at the stored id even when nothing was inserted.
                const bool added = reference.insert(id).second;
                const auto [where, inserted] = ids.insert(id);
                ASSERT_EQ(inserted, added) << pattern.what << " insert " << id;
                ASSERT_EQ(*where, id) << pattern.what;
                // New ids are placed once; known ones are given a new position.
                if (step % 2) {
                    // `emplace` must leave an existing value alone, while the even branch
                    // overwrites it. An id stored at step 10 keeps 10 through an `emplace` at step
                    // 11 and becomes 12 through the assignment at step 12.
                    ASSERT_EQ(positions.emplace(id, step).second, referencePositions.emplace(id, step).second);
                } else {
                    positions[id] = step;
                    referencePositions[id] = step;
                }
                // Only the addresses matter; the pointed-to values are never read. Step 17 stores
                // `&values[1]`, so setting a known id usually replaces its pointer with a
                // different one.
                pointers.set(id, &values[step % 16]);
                referencePointers[id] = &values[step % 16];
            }
            // A second draw, independent of the id just changed, so lookups also meet ids that are
            // absent or were erased earlier.
            const std::int64_t probe = pattern.id(random);
            ASSERT_EQ(ids.count(probe), reference.count(probe)) << pattern.what << " count " << probe;
            ASSERT_EQ(ids.size(), reference.size()) << pattern.what;
            ASSERT_EQ(positions.size(), referencePositions.size()) << pattern.what;
            if (const auto found = referencePositions.find(probe); found != referencePositions.end()) {
                ASSERT_EQ(positions.at(probe), found->second) << pattern.what << " at " << probe;
            }
            const auto pointer = referencePointers.find(probe);
            // `find` returns the stored pointer itself and null for an absent id, so null can't
            // double as a stored value.
            ASSERT_EQ(pointers.find(probe), pointer == referencePointers.end() ? nullptr : pointer->second)
                << pattern.what << " find " << probe;
            ASSERT_EQ(pointers.size(), referencePointers.size()) << pattern.what;
        }
        std::unordered_map<std::int64_t, std::size_t*> visited;
        pointers.forEach([&](std::int64_t id, std::size_t* value) { EXPECT_TRUE(visited.emplace(id, value).second) << id; });
        EXPECT_EQ(visited, referencePointers) << pattern.what;
        // This has to follow the comparison above, as it may change the map. With multiples of
        // 1024 the id 3 was never stored, so the call also covers erasing an absent id.
        pointers.set(3, nullptr);
        EXPECT_EQ(pointers.find(3), nullptr) << "a null pointer erases";
        pointers.clear();
        EXPECT_EQ(pointers.size(), 0u);
        expectSame(ids, reference, pattern.what);
        std::unordered_map<std::int64_t, std::size_t> listed;
        for (const auto& [id, position] : positions) EXPECT_TRUE(listed.emplace(id, position).second) << id << " listed twice";
        EXPECT_EQ(listed, referencePositions) << pattern.what;

        FlowIdSet copy = ids;
        EXPECT_EQ(copy, ids) << pattern.what;
        FlowIdSet moved = std::move(copy);
        EXPECT_EQ(moved, ids) << pattern.what;
        // The moved-from state is part of what the set promises here: empty, iterable and ready
        // for new ids.
        EXPECT_TRUE(copy.empty()) << "a moved-from set is empty";
        EXPECT_EQ(copy.begin(), copy.end()) << pattern.what;
        copy.insert(7);
        EXPECT_EQ(contents(copy), std::set<std::int64_t>{7}) << "a moved-from set is usable";
        // `*ids.begin()` needs an element. Erasing from `moved` must leave `ids` alone, so the two
        // then differ by one id.
        if (!ids.empty()) {
            moved.erase(*ids.begin());
            EXPECT_NE(moved, ids) << pattern.what;
        }
        // Growing may move ids to other slots but must keep each one, and a request below the
        // current size must drop none.
        ids.reserve(ids.size() * 3);
        expectSame(ids, reference, "after reserve");
        ids.reserve(1);
        expectSame(ids, reference, "after a reserve below the size");
        ids.clear();
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(ids.count(1), 0u);
    }
}

TEST(FlowIdSetTest, EqualityIgnoresOrderAndErasingKeepsIteratorsValid) {
    // The extra parentheses keep the macro from splitting the braced lists at their commas.
    EXPECT_EQ((FlowIdSet{3, 1, 2}), (FlowIdSet{1, 2, 3}));
    EXPECT_NE((FlowIdSet{1, 2}), (FlowIdSet{1, 2, 3}));
    EXPECT_NE((FlowIdSet{1, 2, 4}), (FlowIdSet{1, 2, 3}));
    // Both sets have size one and hold a marker value, so equality must tell the two markers apart
    // and can't rest on the size.
    EXPECT_NE((FlowIdSet{lowest}), (FlowIdSet{lowest + 1}));
    EXPECT_EQ((FlowIdSet{}), FlowIdSet());

    // Erasing what an iteration has passed leaves the rest of the iteration as it was.
    FlowIdSet ids;
    for (std::int64_t id = 1; id <= 1000; ++id) ids.insert(id);
    ids.insert(lowest + 1);
    std::set<std::int64_t> visited;
    // The current id is erased before `++it` steps on from its slot, so erasing must neither move
    // the remaining ids nor invalidate the iterator.
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        visited.insert(*it);
        if (*it % 2 == 0) ids.erase(*it);
    }
    // Visited are 1 to 1000 plus `lowest + 1`. The 500 even ids go; the 500 odd ones stay, as does
    // `lowest + 1`, which is odd too: its remainder is -1, not 0.
    EXPECT_EQ(visited.size(), 1001u);
    EXPECT_EQ(ids.size(), 501u);
    EXPECT_TRUE(ids.contains(lowest + 1));
    EXPECT_FALSE(ids.contains(2));
}
