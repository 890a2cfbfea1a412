#pragma once

#include <cstdint>
#include <semaphore>

namespace CoreTolvan {

// A counter shared between threads that draw ids from it. Each operation reads, adds and stores
// under one lock, so a block taken with addAndGet is never interleaved with other draws.
class AtomicInteger {
public:
    AtomicInteger() = default;
    AtomicInteger(const AtomicInteger&) = delete;
    AtomicInteger& operator=(const AtomicInteger&) = delete;

    // Adds 1 and returns the new value: 1 from a new counter.
    std::int64_t incrementAndGet();

    // Adds n and returns the new value; a block of n ids is v - n + 1 ... v. With 0 it returns
    // the current value. Passing the range of a signed 64-bit integer stops the program.
    std::int64_t addAndGet(std::int64_t n);

private:
    std::binary_semaphore lock_{1};
    std::int64_t value_ = 0;
};

} // namespace CoreTolvan
