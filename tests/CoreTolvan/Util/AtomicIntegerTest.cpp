#include "CoreTolvan/Util/AtomicInteger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace CoreTolvan;

TEST(AtomicInteger, CountsFromOne) {
    AtomicInteger counter;
    EXPECT_EQ(counter.incrementAndGet(), 1);
    EXPECT_EQ(counter.addAndGet(3), 4); // ids 2, 3 and 4
    EXPECT_EQ(counter.addAndGet(0), 4);
    EXPECT_EQ(counter.incrementAndGet(), 5);
}

TEST(AtomicInteger, IdsAreUniqueAcrossThreads) {
    AtomicInteger counter;
    constexpr int perThread = 10000;
    std::vector<std::int64_t> a, b, blocks;
    std::thread first([&] {
        for (int i = 0; i < perThread; ++i) a.push_back(counter.incrementAndGet());
    });
    std::thread second([&] {
        for (int i = 0; i < perThread; ++i) b.push_back(counter.incrementAndGet());
    });
    std::thread third([&] {
        // Blocks of 5 are contiguous, never interleaved with single draws.
        for (int i = 0; i < 1000; ++i) {
            const std::int64_t last = counter.addAndGet(5);
            for (std::int64_t id = last - 4; id <= last; ++id) blocks.push_back(id);
        }
    });
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(counter.addAndGet(0), 2 * perThread + 5000);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
    std::vector<std::int64_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), blocks.begin(), blocks.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), 2 * perThread + 5000);
}

TEST(AtomicIntegerDeathTest, OverflowStops) {
    AtomicInteger counter;
    counter.addAndGet(INT64_MAX);
    EXPECT_DEATH(counter.incrementAndGet(), "");
}
