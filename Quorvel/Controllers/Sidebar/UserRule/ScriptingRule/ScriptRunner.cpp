#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptRunner.h"

#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"
#include "CoreTolvan/Util/ProgramThreads.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <algorithm>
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
std::size_t threadsLiving = 0;  // under threadsMutex
std::size_t threadsLeft = 0;    // under threadsMutex
std::size_t threadsRunning = 0; // under threadsMutex: calls and top levels running, each of which may be left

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
    ActsAgain actsAgain;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Call>> calls;
    // The thread that takes the calls; none until one is needed after its last was left stuck.
    std::shared_ptr<Worker> current;
    bool closed = false;
    // No context can be had (a top level was left stuck, or the first thread could not be made).
    std::optional<std::string> broken;
    bool brokenTold = false;
    // Why no call runs, if so.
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
    // Not run: the program holds as many stuck threads as it may.
    void unserved(const std::optional<std::string>& reason) override {
        if (done_) done_->set_value(reason.value_or(std::string(ScriptTimeLimit::terminatedText)));
    }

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
    bool waiting = false;  // for a call to begin
    bool stopping = false; // the program ends

    // Never destroyed: its thread, should it not have ended with the program, may still reach it.
    static Watch& shared() {
        static Watch* watch = new Watch;
        return *watch;
    }

    void setRunning(const std::shared_ptr<Worker>& worker, std::shared_ptr<Call> call) {
        std::unique_lock lock(mutex);
        if (call) {
            if (!started) {
                // The program's end stops it; a call after that starts it again.
                CoreTolvan::ProgramThreads::start([this] { loop(); }, [this] { stop(); });
                started = true;
                stopping = false;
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

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            waiting = false;
        }
        idle.notify_all();
    }

    void loop() {
        pthread_setname_np(pthread_self(), "script watch");
        std::unique_lock lock(mutex);
        for (;;) {
            if (running.empty() && !stopping) {
                waiting = true;
                idle.wait(lock, [&] { return !waiting; });
            }
            if (stopping) {
                started = false;
                return;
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
        // The program's end closes a runner still open, so that its thread ends.
        CoreTolvan::ProgramThreads::start([worker, load = std::move(load)]() mutable { work(worker, std::move(load)); },
                                          [weak = std::weak_ptr<Shared>(shared)] {
                                              if (const auto held = weak.lock()) close(*held);
                                          });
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
    bool refused = perform(self, *context, std::move(load)) == Performed::refused;
    while (!refused) {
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
                if (context->idle()) {
                    refused = perform(self, *context, std::make_shared<LoadCall>(nullptr, nullptr)) == Performed::refused;
                }
                continue;
            }
            if (self->left || shared.calls.empty()) break;
            call = std::move(shared.calls.front());
            shared.calls.pop_front();
        }
        // Its exchange was ended by a stop of the proxy since it was asked for.
        if (ScriptTimeLimit::interruptedSince(call->interruptionMark_)) continue;
        refused = perform(self, *context, std::move(call)) == Performed::refused;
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
    if (left) threadLeftEnded();
}

ScriptRunner::Performed ScriptRunner::perform(const std::shared_ptr<Worker>& self, Context& context,
                                              std::shared_ptr<Call> call) {
    Watch& watch = Watch::shared();
    while (call) {
        if (!enter(self, *call)) return Performed::refused;
        watch.setRunning(self, call);
        call->run(context);
        watch.setRunning(self, nullptr);
        // Left to the watch, which answered and counted it left: the context goes with this thread.
        if (call->claimed_.exchange(true)) return Performed::left;
        {
            std::lock_guard lock(threadsMutex);
            --threadsRunning;
        }
        threadsChanged.notify_all();
        const bool startedAfresh = context.afterCall();
        call->answer(context);
        // The top level of a context started afresh, before the next call and watched as one; a
        // top level's own context was left empty instead, with nothing to run again.
        call = startedAfresh && !call->isLoad_ ? std::make_shared<LoadCall>(nullptr, nullptr) : nullptr;
    }
    return Performed::answered;
}

bool ScriptRunner::enter(const std::shared_ptr<Worker>& self, Call& call) {
    Shared& shared = *self->shared;
    for (;;) {
        {
            std::unique_lock lock(threadsMutex);
            threadsChanged.wait(lock, [] { return threadsLeft >= stuckInAll || threadsLeft + threadsRunning < stuckInAll; });
            if (threadsLeft < stuckInAll) {
                ++threadsRunning;
                return true;
            }
        }
        std::deque<std::shared_ptr<Call>> unserved;
        {
            std::lock_guard lock(shared.mutex);
            std::lock_guard threads(threadsMutex);
            // One ended meanwhile.
            if (threadsLeft < stuckInAll) continue;
            if (!shared.stuck) shared.stuck = Stuck{Stuck::Kind::calls};
            noteStopped(self->shared);
            unserved.swap(shared.calls);
            if (shared.current == self) shared.current.reset();
        }
        tellUnserved(shared, call);
        for (auto& queued : unserved) tellUnserved(shared, *queued);
        return false;
    }
}

std::vector<std::weak_ptr<ScriptRunner::Shared>>& ScriptRunner::stoppedRunners() {
    static auto* runners = new std::vector<std::weak_ptr<Shared>>;
    return *runners;
}

void ScriptRunner::noteStopped(const std::shared_ptr<Shared>& shared) {
    auto& stopped = stoppedRunners();
    if (std::none_of(stopped.begin(), stopped.end(), [&](const auto& runner) { return runner.lock() == shared; })) {
        stopped.push_back(shared);
    }
}

void ScriptRunner::threadLeftEnded() {
    std::vector<std::shared_ptr<Shared>> runners;
    {
        std::lock_guard lock(threadsMutex);
        auto& stopped = stoppedRunners();
        std::erase_if(stopped, [](const auto& runner) { return runner.expired(); });
        for (const auto& runner : stopped) {
            if (auto held = runner.lock()) runners.push_back(std::move(held));
        }
    }
    for (const auto& shared : runners) {
        bool actsAgain = false;
        {
            std::lock_guard lock(shared->mutex);
            std::lock_guard threads(threadsMutex);
            const bool stoppedForCalls = shared->stuck && shared->stuck->kind == Stuck::Kind::calls;
            if (stoppedForCalls && shared->stuckThreads == 0 && threadsLeft < stuckInAll) {
                shared->stuck.reset();
                actsAgain = true;
            }
            if (!shared->stuck || shared->stuck->kind != Stuck::Kind::calls) {
                std::erase_if(stoppedRunners(), [&](const auto& runner) { return runner.lock() == shared; });
            }
        }
        if (actsAgain && shared->actsAgain) shared->actsAgain();
    }
}

ScriptRunner::Stuck ScriptRunner::stuckNow(const Shared& shared) {
    Stuck now = *shared.stuck;
    if (now.kind == Stuck::Kind::calls) {
        std::lock_guard lock(threadsMutex);
        now.threads = shared.stuckThreads;
        now.othersInProgram = threadsLeft - shared.stuckThreads;
    }
    return now;
}

void ScriptRunner::leave(const std::shared_ptr<Worker>& worker, const std::shared_ptr<Call>& call) {
    Shared& shared = *worker->shared;
    std::deque<std::shared_ptr<Call>> unserved;
    std::optional<std::string> stoppedBecause;
    {
        std::lock_guard lock(shared.mutex);
        worker->left = true;
        std::size_t inProgram = 0; // this one included
        {
            // What ran is left: it was counted among those running.
            std::lock_guard count(threadsMutex);
            --threadsRunning;
            inProgram = ++threadsLeft;
        }
        ++shared.stuckThreads;
        if (call->isLoad_) {
            // Its top level would be stuck again in every new context.
            shared.broken = std::string(ScriptTimeLimit::terminatedText);
            shared.brokenTold = false;
            shared.stuck = Stuck{Stuck::Kind::topLevel};
        } else if (!shared.stuck && (shared.stuckThreads >= stuckPerRunner || inProgram >= stuckInAll)) {
            // Nothing more of the script may run before these end.
            shared.stuck = Stuck{Stuck::Kind::calls};
            {
                std::lock_guard count(threadsMutex);
                noteStopped(worker->shared);
            }
            stoppedBecause = shared.stuckText(stuckNow(shared));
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
    threadsChanged.notify_all();
    shared.wake.notify_all();
    call->overran(stoppedBecause);
    for (auto& queued : unserved) tellUnserved(shared, *queued);
}

void ScriptRunner::tellUnserved(Shared& shared, Call& call) {
    std::optional<std::string> reason;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.stuck && shared.stuck->kind == Stuck::Kind::calls) {
            reason = shared.stuckText(stuckNow(shared));
        } else {
            if (!shared.brokenTold) reason = shared.broken.value_or("The scripting rule's thread could not be made.");
            shared.brokenTold = shared.broken.has_value();
        }
    }
    call.unserved(reason);
}

ScriptRunner::ScriptRunner(Maker maker, StuckText stuckText, ActsAgain actsAgain) : shared_(std::make_shared<Shared>()) {
    shared_->maker = std::move(maker);
    shared_->stuckText = std::move(stuckText);
    shared_->actsAgain = std::move(actsAgain);
}

ScriptRunner::~ScriptRunner() {
    close(*shared_);
}

void ScriptRunner::close(Shared& shared) {
    {
        std::lock_guard lock(shared.mutex);
        shared.closed = true;
    }
    shared.wake.notify_all();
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
    if (!shared_->stuck) return std::nullopt;
    return stuckNow(*shared_);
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

std::size_t ScriptRunner::threadsStuck() {
    std::lock_guard lock(threadsMutex);
    return threadsLeft;
}

} // namespace Quorvel
