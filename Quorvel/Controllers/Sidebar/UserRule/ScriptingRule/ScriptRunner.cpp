#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptRunner.h"

#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace Quorvel {

using CoreTolvan::ScriptTimeLimit;

namespace {

// How often the watch looks at the calls running, in wall time.
constexpr std::chrono::milliseconds watchPeriod{100};

// The threads of every runner, and of those the ones left to a stuck step.
std::mutex threadsMutex;
std::condition_variable threadsChanged;
std::size_t threadsLiving = 0; // under threadsMutex
std::size_t threadsLeft = 0;   // under threadsMutex

double cpuSeconds(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A thread left to a stuck step takes the processor only when nothing else wants it.
void lowerPriority(pid_t tid) {
    sched_param parameters{};
    if (::sched_setscheduler(tid, SCHED_IDLE, &parameters) != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
}

} // namespace

// What a runner and its threads share.
struct ScriptRunner::Shared {
    Maker maker;
    StuckText stuckText;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Call>> calls;
    // The thread that takes the calls; none until one is needed after its last was left stuck.
    std::shared_ptr<Worker> current;
    bool closed = false;
    // No context can be had (a top level was left stuck, or the first thread could not be made).
    std::optional<std::string> broken;
    bool brokenTold = false;
    // Why no call runs any more, if so.
    std::optional<Stuck> stuck;
    // The runner's threads left to a stuck step that still run.
    std::size_t stuckThreads = 0;
};

struct ScriptRunner::Worker {
    std::shared_ptr<Shared> shared;
    // Published by the sequences of the worker's thread.
    std::atomic<double> overrunAt{HUGE_VAL};
    clockid_t clock{};
    pid_t tid = 0;
    std::shared_ptr<Call> running; // under the watch's mutex
    bool left = false;             // under the shared mutex: left to a stuck step
};

// The first call of every new context: its top level.
class ScriptRunner::LoadCall final : public Call {
public:
    LoadCall(std::function<void(Context&)> loaded, std::shared_ptr<std::promise<std::optional<std::string>>> done)
        : loaded_(std::move(loaded)), done_(std::move(done)) {
        isLoad_ = true;
    }
    void run(Context& context) override { context.load(); }
    void answer(Context& context) override {
        if (loaded_) loaded_(context);
        if (done_) done_->set_value(std::nullopt);
    }
    // Whatever stops of the proxy came before: a top level belongs to no exchange, and a compile
    // waits for it.
    void overran(const std::optional<std::string>&) override {
        if (done_) done_->set_value(std::string(ScriptTimeLimit::terminatedText));
    }
    void unserved(const std::optional<std::string>&) override {}

private:
    std::function<void(Context&)> loaded_;
    std::shared_ptr<std::promise<std::optional<std::string>>> done_;
};

// Looks at the calls running on every runner's thread, every watch period while there are any.
// Calls that begin and end between two looks cost the watch nothing but a note in a list.
struct ScriptRunner::Watch {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::shared_ptr<Worker>> running;
    bool started = false;
    bool waiting = false; // for a call to begin

    // Never destroyed: its thread may still wait at the program's exit.
    static Watch& shared() {
        static Watch* watch = new Watch;
        return *watch;
    }

    void setRunning(const std::shared_ptr<Worker>& worker, std::shared_ptr<Call> call) {
        std::unique_lock lock(mutex);
        if (call) {
            if (!started) {
                std::thread([this] { loop(); }).detach();
                started = true;
            }
            worker->running = std::move(call);
            running.push_back(worker);
            if (waiting) {
                waiting = false;
                lock.unlock();
                idle.notify_one();
            }
        } else if (worker->running) {
            worker->running.reset();
            std::erase(running, worker);
        }
    }

    void loop() {
        pthread_setname_np(pthread_self(), "script watch");
        std::unique_lock lock(mutex);
        for (;;) {
            if (running.empty()) {
                waiting = true;
                idle.wait(lock, [&] { return !waiting; });
            }
            lock.unlock();
            std::this_thread::sleep_for(watchPeriod);
            lock.lock();
            std::vector<std::pair<std::shared_ptr<Worker>, std::shared_ptr<Call>>> overran;
            for (auto it = running.begin(); it != running.end();) {
                const auto& worker = *it;
                const double bound = worker->overrunAt.load(std::memory_order_relaxed);
                // The worker answers the call itself unless the watch claims it first.
                if (cpuSeconds(worker->clock) > bound + grace && !worker->running->claimed_.exchange(true)) {
                    overran.emplace_back(worker, std::move(worker->running));
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            if (overran.empty()) continue;
            lock.unlock();
            for (auto& [worker, call] : overran) {
                lowerPriority(worker->tid);
                leave(worker, call);
                call.reset();
            }
            lock.lock();
        }
    }
};

namespace {

void threadBegins() {
    std::lock_guard lock(threadsMutex);
    ++threadsLiving;
}

void threadEnds(bool left) {
    {
        std::lock_guard lock(threadsMutex);
        --threadsLiving;
        if (left) --threadsLeft;
    }
    threadsChanged.notify_all();
}

} // namespace

std::shared_ptr<ScriptRunner::Worker> ScriptRunner::spawn(const std::shared_ptr<Shared>& shared, std::shared_ptr<Call> load) {
    auto worker = std::make_shared<Worker>();
    worker->shared = shared;
    threadBegins();
    try {
        std::thread([worker, load = std::move(load)]() mutable { work(worker, std::move(load)); }).detach();
    } catch (...) {
        threadEnds(false);
        throw;
    }
    return worker;
}

void ScriptRunner::work(const std::shared_ptr<Worker>& self, std::shared_ptr<Call> load) {
    pthread_setname_np(pthread_self(), "scripting rule");
    self->tid = ::gettid();
    pthread_getcpuclockid(pthread_self(), &self->clock);
    ScriptTimeLimit::publishOverrunsOfThisThread(&self->overrunAt);
    Shared& shared = *self->shared;
    std::unique_ptr<Context> context = shared.maker();
    perform(self, *context, std::move(load));
    for (;;) {
        std::shared_ptr<Call> call;
        const bool wantsIdle = context->wantsIdle();
        {
            std::unique_lock lock(shared.mutex);
            const auto due = [&] {
                return self->left || (shared.current == self && !shared.calls.empty()) || (shared.closed && shared.calls.empty());
            };
            if (!wantsIdle) {
                shared.wake.wait(lock, due);
            } else if (!shared.wake.wait_for(lock, idleDelay, due)) {
                lock.unlock();
                // A context started afresh has its top level run again, watched.
                if (context->idle()) perform(self, *context, std::make_shared<LoadCall>(nullptr, nullptr));
                continue;
            }
            if (self->left || shared.calls.empty()) break;
            call = std::move(shared.calls.front());
            shared.calls.pop_front();
        }
        // Its exchange was ended by a stop of the proxy since it was asked for.
        if (ScriptTimeLimit::interruptedSince(call->interruptionMark_)) continue;
        perform(self, *context, std::move(call));
    }
    bool left = false;
    {
        std::lock_guard lock(shared.mutex);
        left = self->left;
        if (left) --shared.stuckThreads;
        // The runner is closed: the worker and what it shares must not hold each other.
        if (shared.current == self) shared.current.reset();
    }
    ScriptTimeLimit::publishOverrunsOfThisThread(nullptr);
    // Everything the context held goes with it, and back to the system.
    context.reset();
    WTF::releaseFastMallocFreeMemory();
    CoreTolvan::releaseFreedMemory();
    threadEnds(left);
}

bool ScriptRunner::perform(const std::shared_ptr<Worker>& self, Context& context, std::shared_ptr<Call> call) {
    Watch& watch = Watch::shared();
    while (call) {
        watch.setRunning(self, call);
        call->run(context);
        watch.setRunning(self, nullptr);
        // Left to the watch, which answered: the context goes with this thread.
        if (call->claimed_.exchange(true)) return false;
        const bool startedAfresh = context.afterCall();
        call->answer(context);
        // The top level of a context started afresh, before the next call and watched as one; a
        // top level's own context was left empty instead, with nothing to run again.
        call = startedAfresh && !call->isLoad_ ? std::make_shared<LoadCall>(nullptr, nullptr) : nullptr;
    }
    return true;
}

void ScriptRunner::leave(const std::shared_ptr<Worker>& worker, const std::shared_ptr<Call>& call) {
    Shared& shared = *worker->shared;
    std::deque<std::shared_ptr<Call>> unserved;
    std::optional<std::string> stoppedBecause;
    {
        std::lock_guard lock(shared.mutex);
        worker->left = true;
        std::size_t inProgram = 0; // before this one
        {
            std::lock_guard count(threadsMutex);
            inProgram = threadsLeft++;
        }
        const std::size_t others = inProgram - shared.stuckThreads;
        ++shared.stuckThreads;
        if (call->isLoad_) {
            // Its top level would be stuck again in every new context.
            shared.broken = std::string(ScriptTimeLimit::terminatedText);
            shared.brokenTold = false;
            shared.stuck = Stuck{Stuck::Kind::topLevel};
        } else if (!shared.stuck && (shared.stuckThreads >= stuckPerRunner || inProgram >= stuckInAll)) {
            shared.stuck = Stuck{Stuck::Kind::calls, shared.stuckThreads, others};
            stoppedBecause = shared.stuckText(*shared.stuck);
        }
        if (shared.current == worker) {
            shared.current.reset();
            if (shared.stuck) {
                unserved.swap(shared.calls);
            } else if (!shared.calls.empty()) {
                try {
                    shared.current = spawn(worker->shared, std::make_shared<LoadCall>(nullptr, nullptr));
                } catch (const std::system_error& error) {
                    CoreTolvan::log("A scripting rule's thread could not be made: %s", error.what());
                    unserved.swap(shared.calls);
                }
            }
        }
    }
    shared.wake.notify_all();
    call->overran(stoppedBecause);
    for (auto& queued : unserved) tellUnserved(shared, *queued);
}

void ScriptRunner::tellUnserved(Shared& shared, Call& call) {
    std::optional<std::string> reason;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.stuck && shared.stuck->kind == Stuck::Kind::calls) {
            reason = shared.stuckText(*shared.stuck);
        } else {
            if (!shared.brokenTold) reason = shared.broken.value_or("The scripting rule's thread could not be made.");
            shared.brokenTold = shared.broken.has_value();
        }
    }
    call.unserved(reason);
}

ScriptRunner::ScriptRunner(Maker maker, StuckText stuckText) : shared_(std::make_shared<Shared>()) {
    shared_->maker = std::move(maker);
    shared_->stuckText = std::move(stuckText);
}

ScriptRunner::~ScriptRunner() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->wake.notify_all();
}

std::optional<std::string> ScriptRunner::start(const std::function<void(Context&)>& loaded) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto outcome = done->get_future();
    {
        std::lock_guard lock(shared_->mutex);
        try {
            shared_->current = spawn(shared_, std::make_shared<LoadCall>(loaded, done));
        } catch (const std::system_error& error) {
            shared_->broken = std::string("The scripting rule's thread could not be made: ") + error.what();
            shared_->brokenTold = true;
            return shared_->broken;
        }
    }
    return outcome.get();
}

void ScriptRunner::post(std::shared_ptr<Call> call) {
    call->interruptionMark_ = ScriptTimeLimit::interruptionMark();
    bool unserved = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->broken || shared_->stuck) {
            unserved = true;
        } else {
            shared_->calls.push_back(call);
            if (!shared_->current) {
                try {
                    shared_->current = spawn(shared_, std::make_shared<LoadCall>(nullptr, nullptr));
                } catch (const std::system_error& error) {
                    CoreTolvan::log("A scripting rule's thread could not be made: %s", error.what());
                    shared_->calls.pop_back();
                    unserved = true;
                }
            }
        }
    }
    if (unserved) {
        tellUnserved(*shared_, *call);
        return;
    }
    shared_->wake.notify_all();
}

std::optional<ScriptRunner::Stuck> ScriptRunner::stuck() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stuck;
}

std::size_t ScriptRunner::callsRunning() {
    Watch& watch = Watch::shared();
    std::lock_guard lock(watch.mutex);
    return watch.running.size();
}

std::size_t ScriptRunner::threadsAlive() {
    std::lock_guard lock(threadsMutex);
    return threadsLiving;
}

bool ScriptRunner::waitForThreads(std::chrono::milliseconds timeout) {
    std::unique_lock lock(threadsMutex);
    threadsChanged.wait_for(lock, timeout, [] { return threadsLiving == threadsLeft; });
    return threadsLiving == 0;
}

} // namespace Quorvel
