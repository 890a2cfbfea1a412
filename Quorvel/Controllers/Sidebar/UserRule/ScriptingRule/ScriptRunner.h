#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Quorvel {

// Runs the calls into one script context on a thread of its own, one at a time in the order they
// come, so that nobody who asks for a call waits on the script: the proxy goes on with every
// other exchange meanwhile.
//
// Each call is watched from another thread. The script limits end a script at its time bound
// wherever the engine looks at them; one step of the engine that never looks (a regular
// expression's match that backtracks without end) keeps its thread past that. A call still
// running `grace` of its thread's CPU time past its bound is answered from the watch as stopped,
// and the runner goes on with a fresh context (its top level run again, its globals dropped) on a
// new thread. The old thread is left to the step at idle priority; once the step comes back it
// lets its context go, with the memory it held, and ends.
class ScriptRunner {
public:
    static constexpr double grace = 1;
    static constexpr std::chrono::milliseconds idleDelay{10000};

    // What the runner's thread holds: a context, made on that thread.
    class Context {
    public:
        virtual ~Context() = default;
        // Runs the code's top level; first in every new context.
        virtual void load() = 0;
        // After the load and each call, with nothing of them left on the thread's stack (a
        // collection then finds what they let go): gives memory back, and starts the context
        // afresh when what it keeps is more than it may hold.
        virtual void afterCall() = 0;
        // Whether the context has work for a moment with no call (giving back what the last calls
        // left): done by `idle` once no call has come for `idleDelay`.
        virtual bool wantsIdle() const { return false; }
        virtual void idle() {}
    };

    // One call. `run` runs it on the runner's thread; then, if the call is still to be answered
    // there, `answer` answers it. When `run` does not come back in time, `overran` answers it
    // instead, on the watch's thread, and the context goes with the thread. A call that never
    // runs gets `unserved` (no context can run it: a top level stuck in the engine), or nothing
    // at all when an interruption of the script limits began after it was posted (a stop of the
    // proxy ended its exchange).
    class Call {
    public:
        virtual ~Call() = default;
        virtual void run(Context& context) = 0;
        virtual void answer(Context& context) = 0;
        virtual void overran() = 0;
        // `reason`: why no context could be had, told to the first such call after each failure.
        virtual void unserved(const std::optional<std::string>& reason) = 0;

        // The interruptions of the script limits when it was posted: one begun since ends it.
        std::uint64_t interruptionMark() const { return interruptionMark_; }

    private:
        friend class ScriptRunner;
        std::atomic<bool> claimed_{false};
        std::uint64_t interruptionMark_ = 0;
        bool isLoad_ = false;
    };

    using Maker = std::function<std::unique_ptr<Context>()>;

    explicit ScriptRunner(Maker maker);
    // The threads end once the calls posted have been answered; a thread left to a stuck step
    // ends when the step does.
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Makes the first context on its thread and runs its top level, and waits for that: nothing
    // once it ran, after `loaded` was told of the context on its thread; otherwise why it could
    // not (the top level was left stuck, or no thread could be made), and then the runner serves
    // no call: each gets `unserved`.
    std::optional<std::string> start(const std::function<void(Context&)>& loaded);

    // From any thread.
    void post(std::shared_ptr<Call> call);

    // The calls running now on the threads of every runner, top levels included.
    static std::size_t callsRunning();
    // The threads of every runner that are still alive.
    static std::size_t threadsAlive();
    // Waits up to `timeout` until only threads left to a stuck step remain: true when none does.
    static bool waitForThreads(std::chrono::milliseconds timeout);

private:
    struct Shared;
    struct Worker;
    struct Watch;
    class LoadCall;

    static std::shared_ptr<Worker> spawn(const std::shared_ptr<Shared>& shared, std::shared_ptr<Call> load);
    static void work(const std::shared_ptr<Worker>& self, std::shared_ptr<Call> load);
    static void perform(const std::shared_ptr<Worker>& self, Context& context, std::shared_ptr<Call> call);
    // The watch's: the thread is left to its stuck step, and another serves the calls.
    static void leave(const std::shared_ptr<Worker>& worker, bool wasLoad);
    static void tellUnserved(Shared& shared, Call& call);

    std::shared_ptr<Shared> shared_;
};

} // namespace Quorvel
