// The margins of what is kept, with a headroom the test sets: the levels as memory runs out and
// comes back, and how often memory is read.

#include "Quorvel/Core/RecordingMemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Quorvel;
using Level = RecordingMemory::Level;
using namespace std::chrono_literals;

namespace {

constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;

// A program that may hold `total` MiB in all and has `headroom` MiB of it left.
RecordingMemory::Reading within(std::uintmax_t total, std::uintmax_t headroom) {
    return {headroom * MiB, (total - headroom) * MiB};
}

} // namespace

TEST(RecordingMemory, KeepsLessAsMemoryRunsOutAndMoreOnlyWellAboveEachMargin) {
    // In 1000 MiB: no bodies below 400 MiB free, no flows below 250; bodies again from 500, flows
    // again from 350.
    struct Step {
        const char* what;
        std::uintmax_t headroom;
        Level expected;
    } steps[] = {
        {"plenty free", 900, Level::everything},
        {"just above the bodies' margin", 401, Level::everything},
        {"below it", 399, Level::withoutBodies},
        {"back above it, not yet a tenth more", 499, Level::withoutBodies},
        {"a tenth above it", 500, Level::everything},
        {"straight below the flows' margin", 249, Level::nothing},
        {"above it, not yet a tenth more", 349, Level::nothing},
        {"a tenth above it: flows without bodies", 350, Level::withoutBodies},
        {"down again, above the flows' margin", 251, Level::withoutBodies},
        {"below it", 100, Level::nothing},
        {"all at once back to plenty", 700, Level::everything},
        {"nothing left", 0, Level::nothing},
    };
    Level level = Level::everything;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        level = RecordingMemory::levelAfter(level, within(1000, step.headroom));
        EXPECT_EQ(level, step.expected);
    }
}

TEST(RecordingMemory, MarginsAreSharesOfAllTheProgramMayHoldWithFloors) {
    struct Case {
        const char* what;
        RecordingMemory::Reading reading;
        std::uintmax_t bodies, flows, resumeBodies, resumeFlows; // MiB
    } cases[] = {
        {"a 16 GiB desktop with 12 GiB available", within(12 * 1024, 12 * 1024 - 100), 4915, 3072, 6144, 4301},
        {"a 768 MiB group, the program at 300 MiB", within(768, 468), 307, 192, 384, 269},
        {"a 180 MiB group: the floors", within(180, 100), 96, 48, 114, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = RecordingMemory::margins(c.reading);
        auto inMiB = [](std::uintmax_t bytes) { return std::uintmax_t(std::llround(double(bytes) / double(MiB))); };
        EXPECT_EQ(inMiB(m.bodies), c.bodies);
        EXPECT_EQ(inMiB(m.flows), c.flows);
        EXPECT_EQ(inMiB(m.resumeBodies), c.resumeBodies);
        EXPECT_EQ(inMiB(m.resumeFlows), c.resumeFlows);
    }
    // Nothing to read (no /proc): everything is kept, without overflowing the sum.
    const RecordingMemory::Reading unknown{std::numeric_limits<std::uintmax_t>::max(), 500 * MiB};
    EXPECT_EQ(RecordingMemory::levelAfter(Level::nothing, unknown), Level::everything);
    EXPECT_EQ(RecordingMemory::margins(unknown).bodies, std::numeric_limits<std::uintmax_t>::max() / 100 * 40);
}

TEST(RecordingMemory, ReadsMemoryAfterAnIntervalOrOnceHalfTheWayToTheNextMarginMayBeKept) {
    // 1000 MiB in all; the headroom goes down by what is admitted, as kept bodies would take it.
    std::uintmax_t headroom = 700 * MiB;
    int readings = 0;
    RecordingMemory memory([&] {
        ++readings;
        return RecordingMemory::Reading{headroom, 1000 * MiB - headroom};
    });
    auto time = RecordingMemory::Clock::now();
    auto admit = [&](std::uintmax_t bytes) {
        headroom -= std::min(headroom, bytes);
        return memory.admit(bytes, time);
    };

    EXPECT_EQ(admit(0), Level::everything);
    EXPECT_EQ(readings, 1) << "the first admission reads";
    // 300 MiB to the bodies' margin (400): 150 may go before the next reading.
    for (int i = 0; i < 149; ++i) admit(MiB);
    EXPECT_EQ(readings, 1);
    admit(MiB);
    EXPECT_EQ(readings, 2);
    // Now 150 to go: 75 more, then 37, ... each reading comes sooner, never closer than 8 MiB.
    int bodiesKept = 150;
    while (admit(MiB) == Level::everything) ++bodiesKept;
    EXPECT_GE(bodiesKept, 300);
    EXPECT_LT(bodiesKept, 300 + 8) << "stopped within the smallest allowance past the margin";
    const int readingsToTheMargin = readings;
    EXPECT_LE(readingsToTheMargin, 12);

    // Small flows between readings: only the interval brings the next one.
    for (int i = 0; i < 1000; ++i) admit(0);
    EXPECT_EQ(readings, readingsToTheMargin);
    time += RecordingMemory::readingInterval;
    admit(0);
    EXPECT_EQ(readings, readingsToTheMargin + 1);

    // Memory freed elsewhere is seen at the next reading, at once when asked.
    headroom = 900 * MiB;
    EXPECT_EQ(memory.level(), Level::withoutBodies);
    EXPECT_EQ(memory.readNow(time), Level::everything);
}

TEST(RecordingMemory, ABodyHeldWholeMayTakeWhatIsLeftAboveTheFlowsMargin) {
    // 1000 MiB in all: flows are not recorded below 250 MiB free.
    std::uintmax_t headroom = 700 * MiB;
    int readings = 0;
    RecordingMemory memory([&] {
        ++readings;
        return RecordingMemory::Reading{headroom, 1000 * MiB - headroom};
    });
    auto time = RecordingMemory::Clock::now();

    EXPECT_EQ(memory.roomForBody(0, time), 450 * MiB) << "0 asks only for the figure";
    EXPECT_EQ(memory.roomForBody(MiB, time), 450 * MiB);
    EXPECT_EQ(memory.roomForBody(0, time), 449 * MiB) << "what was allowed counts until the next reading";
    EXPECT_EQ(readings, 1);
    // More than may be admitted before the next reading: memory is read first, and shows what
    // those bodies took.
    headroom = 500 * MiB;
    EXPECT_EQ(memory.roomForBody(300 * MiB, time), 250 * MiB);
    EXPECT_EQ(readings, 2);
    EXPECT_EQ(memory.roomForBody(0, time), 250 * MiB) << "a room refused counts nothing";
    EXPECT_EQ(memory.roomForBody(200 * MiB, time), 250 * MiB);
    EXPECT_EQ(readings, 3);
    headroom = 100 * MiB;
    time += RecordingMemory::readingInterval;
    EXPECT_EQ(memory.roomForBody(0, time), 0u) << "below the margin there is no room";
    EXPECT_EQ(memory.level(), Level::nothing);

    RecordingMemory unbounded([] { return RecordingMemory::Reading{std::numeric_limits<std::uintmax_t>::max(), MiB}; });
    EXPECT_EQ(unbounded.roomForBody(std::uintmax_t(1) << 40), std::numeric_limits<std::uintmax_t>::max());
}
