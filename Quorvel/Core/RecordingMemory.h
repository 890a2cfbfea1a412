#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace Quorvel {

// How much of what passes the flow store keeps, by the memory the program may still take, so
// that recording never gets the program killed: everything while that stays above a margin;
// below it no new bodies; below a second, lower margin no new flows at all. Each margin is a
// share of all the program may hold (what it holds and what it may still take), with a floor
// for what exchanges in flight take; a level is left upward only once a tenth of that more is
// free, so that keeping does not flip at the edge.
//
// A reading costs a few hundred microseconds, far more than recording a small flow: memory is
// read again after an interval, or sooner once what was kept since the last reading may have
// used up half the distance to the next margin. Proxy queue only.
class RecordingMemory {
public:
    // From the most kept to the least.
    enum class Level { everything, withoutBodies, nothing };

    struct Reading {
        std::uintmax_t headroom = 0; // what the program may still take
        std::uintmax_t resident = 0; // what it holds
    };
    using Reader = std::function<Reading()>;
    using Clock = std::chrono::steady_clock;

    struct Margins {
        std::uintmax_t bodies = 0;       // below it bodies are not kept
        std::uintmax_t flows = 0;        // below it flows are not recorded
        std::uintmax_t resumeBodies = 0; // bodies are kept again from here
        std::uintmax_t resumeFlows = 0;  // flows are recorded again from here
    };

    static constexpr std::chrono::milliseconds readingInterval{100};
    // What one more flow without its bodies takes, both copies, the lists and filters with it.
    static constexpr std::uintmax_t flowBytes = 4096;
    // What may be kept between two readings however near the next margin.
    static constexpr std::uintmax_t smallestAllowance = std::uintmax_t(8) << 20;

    // This program's figures: memoryHeadroom() and its resident memory.
    static Reading readProcess();

    explicit RecordingMemory(Reader reader = readProcess);

    // The level at which to record something that keeps about `bytes` more; reads memory first
    // when a reading is due.
    Level admit(std::uintmax_t bytes, Clock::time_point now = Clock::now());
    // Reads memory now (something was freed) and answers the level.
    Level readNow(Clock::time_point now = Clock::now());
    // How much more a body held whole while it passes may take: what the program may still take,
    // less what was admitted since the last reading and the margin below which flows are not
    // recorded. Memory is read first when a reading is due or `wanted` would use up what may be
    // admitted before the next one. A room of at least `wanted` counts it as admitted.
    std::uintmax_t roomForBody(std::uintmax_t wanted, Clock::time_point now = Clock::now());
    Level level() const { return level_; }

    static Margins margins(const Reading& reading);
    // The level that follows `current` at this reading. An unknown headroom keeps everything.
    static Level levelAfter(Level current, const Reading& reading);

private:
    Reader reader_;
    Level level_ = Level::everything;
    std::optional<Clock::time_point> lastReading_;
    Reading reading_; // the last
    std::uintmax_t admitted_ = 0;  // since the last reading
    std::uintmax_t allowance_ = 0; // what may be admitted before the next reading
};

} // namespace Quorvel
