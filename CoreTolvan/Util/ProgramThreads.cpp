#include "CoreTolvan/Util/ProgramThreads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace CoreTolvan::ProgramThreads {

namespace {

struct Entry {
    std::thread thread;
    std::function<void()> stop;
    bool ended = false; // the body came back, and what it held is gone
};

struct Ledger {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Entry> entries; // under mutex
};

// Never destroyed: a thread that had not ended when the process ended may still reach it.
Ledger& ledger() {
    static auto* ledger = new Ledger;
    return *ledger;
}

// With the ledger's lock: the entries whose threads have ended, to be joined without it. Each has
// only its exit left, so the join waits for nothing else.
std::list<Entry> takeEnded(Ledger& ledger) {
    std::list<Entry> ended;
    for (auto it = ledger.entries.begin(); it != ledger.entries.end();) {
        const auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), ledger.entries, it);
        it = next;
    }
    return ended;
}

void join(std::list<Entry>& ended) {
    for (auto& entry : ended) entry.thread.join();
}

} // namespace

void start(std::function<void()> body, std::function<void()> stop) {
    Ledger& shared = ledger();
    std::list<Entry> ended;
    std::exception_ptr failure;
    {
        std::lock_guard lock(shared.mutex);
        ended = takeEnded(shared);
        const auto entry = shared.entries.emplace(shared.entries.end());
        entry->stop = std::move(stop);
        try {
            // The thread marks its end under the lock, so its entry has its handle by then.
            entry->thread = std::thread([&shared, entry, body = std::move(body)]() mutable {
                body();
                body = nullptr;
                std::lock_guard lock(shared.mutex);
                entry->ended = true;
                shared.changed.notify_all();
            });
        } catch (...) {
            shared.entries.erase(entry);
            failure = std::current_exception();
        }
    }
    join(ended);
    if (failure) std::rethrow_exception(failure);
}

bool endAll(std::chrono::milliseconds timeout) {
    Ledger& shared = ledger();
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(shared.mutex);
        for (auto& entry : shared.entries) {
            if (entry.stop && !entry.ended) stops.push_back(std::exchange(entry.stop, nullptr));
        }
    }
    for (const auto& stop : stops) stop();
    std::list<Entry> ended;
    bool all = false;
    {
        std::unique_lock lock(shared.mutex);
        all = shared.changed.wait_for(lock, timeout, [&] {
            return std::all_of(shared.entries.begin(), shared.entries.end(), [](const Entry& entry) { return entry.ended; });
        });
        ended = takeEnded(shared);
    }
    join(ended);
    return all;
}

int finish(int status, std::chrono::milliseconds timeout) {
    if (!endAll(timeout)) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace CoreTolvan::ProgramThreads
