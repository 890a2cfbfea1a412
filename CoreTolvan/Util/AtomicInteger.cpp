#include "CoreTolvan/Util/AtomicInteger.h"

#include "CoreTolvan/Util/Log.h"

#include <cstdlib>

namespace CoreTolvan {

std::int64_t AtomicInteger::incrementAndGet() {
    return addAndGet(1);
}

std::int64_t AtomicInteger::addAndGet(std::int64_t n) {
    lock_.acquire();
    std::int64_t next = 0;
    if (__builtin_add_overflow(value_, n, &next)) {
        // Ids are never reused, so a counter that wraps would hand out an id twice.
        log("AtomicInteger: %lld + %lld overflows a signed 64-bit integer", static_cast<long long>(value_),
            static_cast<long long>(n));
        std::abort();
    }
    value_ = next;
    lock_.release();
    return next;
}

} // namespace CoreTolvan
