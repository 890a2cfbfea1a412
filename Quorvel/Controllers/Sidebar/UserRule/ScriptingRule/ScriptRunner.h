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
// Each call is watched from another thread, and so is every run of the code's top level: in the
// first context, and in every context made afresh (after a stuck call, or for the memory the last
// context kept). The script limits end a script at its time bound wherever the engine looks at
// them; one step of the engine that never looks (a regular expression's match that backtracks
// without end) keeps its thread past that. A call still running `grace` of its thread's CPU time
// past its bound is answered from the watch as stopped, and the runner goes on with a fresh
// context (its top level run again, its globals dropped) on a new thread. The old thread is left
// to the step at idle priority; once the step comes back it lets its context go, with the memory
// it held, and ends. A top level left so would be stuck again in every new context: the runner
// then serves no call.
//
// Nothing can end a stuck step, so what they leave is bounded by not running the script: a
// runner that has `stuckPerRunner` threads left to stuck steps at once runs no call (`stuck`) and
// answers each at once, until they have all ended. The program never holds more than
// `stuckInAll`: every call or top level that runs may be left, so one runs only while those left
// and those running are fewer (otherwise it waits for one of them to end, or to be left); once the
// program holds that many, a runner asked to run anything runs no call until one of them has
// ended, and with none of its own left, it acts again.
class ScriptRunner {
public:
    static constexpr double grace = 1;
    // Memory given back costs the next calls the engine's pace, which only comes back once its
    // heap has grown again (a call that churns 200 MB: several times slower, whole), in the
    // engine's own shell as well: so only after a pause longer than a user's between two tries.
    static constexpr std::chrono::milliseconds idleDelay{60000};
    // One stuck match may be an unlucky input; a third while two still run says the script's
    // expressions get stuck on the traffic it is given, and each more would hold the rule's other
    // calls for its bound and keep a thread and a context (some 8 MB) for good.
    static constexpr std::size_t stuckPerRunner = 3;
    // Each takes a core's idle time; more than this keeps a desktop machine busy for nothing. So
    // many calls at once at most run in all while no thread is left.
    static constexpr std::size_t stuckInAll = 8;

    // What the runner's thread holds: a context, made on that thread.
    class Context {
    public:
        virtual ~Context() = default;
        // Runs the code's top level; first in every new context, and again in a context started
        // afresh. Watched as a call is.
        virtual void load() = 0;
        // After the load and each call, with nothing of them left on the thread's stack (a
        // collection then finds what they let go): gives memory back, and starts the context
        // afresh when what it keeps is more than it may hold; true then, and its top level is
        // loaded again once the call is answered.
        virtual bool afterCall() = 0;
        // Whether the context has work for a moment with no call (giving back what the last calls
        // left): done by `idle` once no call has come for `idleDelay`, which answers as
        // `afterCall` does.
        virtual bool wantsIdle() const { return false; }
        virtual bool idle() { return false; }
    };

    // One call. `run` runs it on the runner's thread; then, if the call is still to be answered
    // there, `answer` answers it. When `run` does not come back in time, `overran` answers it
    // instead, on the watch's thread, and the context goes with the thread. A call that never
    // runs gets `unserved`. A call whose exchange a stop of the proxy ended (an interruption of
    // the script limits began after it was posted) is not run, and answers nothing when it
    // overruns.
    class Call {
    public:
        virtual ~Call() = default;
        virtual void run(Context& context) = 0;
        virtual void answer(Context& context) = 0;
        // `stoppedBecause`: this call's stuck step made the runner stop serving calls, and the
        // calls after it are told so.
        virtual void overran(const std::optional<std::string>& stoppedBecause) = 0;
        // No context can run it. `reason`: why, when the call is to say so: every call of a runner
        // that stopped for the threads left to stuck steps; the first after a top level was left
        // stuck or a thread could not be made.
        virtual void unserved(const std::optional<std::string>& reason) = 0;

        // The interruptions of the script limits when it was posted: one begun since ends it.
        std::uint64_t interruptionMark() const { return interruptionMark_; }

    private:
        friend class ScriptRunner;
        std::atomic<bool> claimed_{false};
        std::uint64_t interruptionMark_ = 0;
        bool isLoad_ = false;
    };

    // Why a runner serves no call.
    struct Stuck {
        enum class Kind { topLevel, calls };
        Kind kind;
        // calls: the runner's threads left to stuck steps now (none when it stopped because the
        // program holds as many as it may), and the program's besides them.
        std::size_t threads = 0;
        std::size_t othersInProgram = 0;
    };

    using Maker = std::function<std::unique_ptr<Context>()>;
    // The text told to every call while the runner is stopped for stuck calls.
    using StuckText = std::function<std::string(const Stuck&)>;
    // Told, from any thread and with no lock held, once a runner stopped for stuck calls acts
    // again.
    using ActsAgain = std::function<void()>;

    ScriptRunner(Maker maker, StuckText stuckText, ActsAgain actsAgain = nullptr);
    // The threads end once the calls posted have been answered; a thread left to a stuck step
    // ends when the step does. The program's end waits for them (ProgramThreads), and closes the
    // runners still open.
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Makes the first context on its thread and runs its top level, and waits for that, at most
    // a grace past its bound (and, while the program's stuck threads and the calls running fill
    // its bound, for one of those calls): nothing once it ran, after `loaded` was told of the
    // context on its thread; otherwise why it could not (the top level was left stuck, no thread
    // could be made, or the program holds as many stuck threads as it may), and then the runner
    // serves no call, each gets `unserved`, until the program's stuck threads have room again
    // (its top level is run with its first call then).
    std::optional<std::string> start(const std::function<void(Context&)>& loaded);

    // From any thread.
    void post(std::shared_ptr<Call> call);

    // Why the runner serves no call, if it does not, with the threads left as they are now. Any
    // thread.
    std::optional<Stuck> stuck() const;

    // The calls running now on the threads of every runner, top levels included.
    static std::size_t callsRunning();
    // The threads of every runner that are still alive.
    static std::size_t threadsAlive();
    // Those of them left to a stuck step.
    static std::size_t threadsStuck();

private:
    struct Shared;
    struct Worker;
    struct Watch;
    class LoadCall;

    enum class Performed { answered, left, refused };

    static std::shared_ptr<Worker> spawn(const std::shared_ptr<Shared>& shared, std::shared_ptr<Call> load);
    static void work(const std::shared_ptr<Worker>& self, std::shared_ptr<Call> load);
    // Runs the call under the watch and answers it; then, when its context was started afresh,
    // that context's top level. `left` when the watch took the call, and the context with it;
    // `refused` when the program holds as many stuck threads as it may: the runner stopped, and
    // the thread is to end.
    static Performed perform(const std::shared_ptr<Worker>& self, Context& context, std::shared_ptr<Call> call);
    // Before a call or a top level runs: true once it may, counted among those running; false
    // when the program holds as many stuck threads as it may, and then the runner stopped and
    // told its calls, `call` first.
    static bool enter(const std::shared_ptr<Worker>& self, Call& call);
    // The watch's: the thread is left to its stuck step, and another serves the calls, unless the
    // runner stops; answers the call.
    static void leave(const std::shared_ptr<Worker>& worker, const std::shared_ptr<Call>& call);
    static void tellUnserved(Shared& shared, Call& call);
    // Its threads end once the calls posted have been answered.
    static void close(Shared& shared);
    // With the runner's lock: why it is stopped now, with the threads as they are.
    static Stuck stuckNow(const Shared& shared);
    // The runners stopped for stuck calls, each looked at once a left thread ends. Under the
    // threads' lock.
    static std::vector<std::weak_ptr<Shared>>& stoppedRunners();
    // Adds the runner to those, once. Under the threads' lock.
    static void noteStopped(const std::shared_ptr<Shared>& shared);
    // A left thread ended: each stopped runner with none of its own left acts again, while the
    // program has room.
    static void threadLeftEnded();

    std::shared_ptr<Shared> shared_;
};

} // namespace Quorvel
