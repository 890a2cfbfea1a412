#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CoreTolvan {

// The bounds on the calls into one user-facing script context group (a scripting rule's, the URL
// patterns'), so that one runaway script can neither hold the proxy queue nor take the memory the
// program needs. Each sequence of calls begun with `begin` (a rule's call with its bridge objects,
// the promise jobs it queues and what is read back, a compile, a pattern's match) may spend the
// limit in CPU time of its thread and, when the group was given a memory headroom, half of what
// the program could still take were the group's heap empty (4 GiB at most), less what the heap
// holds from earlier sequences; then the engine ends it with the uncatchable
// "JavaScript execution terminated.", and the context stays usable. Five seconds leaves room for a
// library evaluated on first use and a large page parsed by it.
//
// The engine looks at the bounds from its watchdog, which weighs each entry into the group on its
// own, and runs the promise jobs as entries of their own whenever the last call into the group
// returns: a chain of short jobs would never be looked at. So a sequence that runs the user's code
// holds the group (`Hold`) and has its jobs run by the job runner (`runJobs`), inside a call the
// watchdog weighs whole.
//
// One per group, made after the group and gone before it is released; `begin` and everything
// after it run with the context's lock.
class ScriptTimeLimit {
public:
    static constexpr double defaultSeconds = 5;
    // The engine's text of a termination, and of a sequence stopped for its time.
    static constexpr const char* terminatedText = "JavaScript execution terminated.";
    static constexpr std::uintmax_t maximumMemory = std::uintmax_t(4) << 30;

    static double seconds();
    // Tests lower it; sequences begun afterwards take the new value.
    static void setSeconds(double seconds);
    // How much CPU time a sequence runs between two looks at its bounds. Tests shorten it to have
    // the engine asked to stop scripts far more often than the program asks.
    static constexpr double defaultCheckPeriod = 0.02;
    static void setCheckPeriod(double seconds);

    // Sets the engine up so that the limit reaches every kind of code it runs, and leaves out
    // what it cannot reach. Call before the process makes its first JavaScript context: every
    // place that makes one does.
    static void prepareEngine();

    // How many more bytes the program may take (control groups and the machine's available
    // memory); read once in each sequence that runs long enough to be looked at.
    using MemoryHeadroom = std::uintmax_t (*)();

    // Without a headroom, only time bounds the group's sequences.
    explicit ScriptTimeLimit(JSContextGroupRef group, MemoryHeadroom memoryHeadroom = nullptr);
    ScriptTimeLimit(const ScriptTimeLimit&) = delete;
    ScriptTimeLimit& operator=(const ScriptTimeLimit&) = delete;

    enum class Interruptible { no, yes };
    // Starts the budget of a sequence, on the thread that runs it. An interruptible sequence is
    // also ended by an interruption that began after `mark` (by default, now), whether or not it
    // is still in force; false when one did already, and then the sequence must not start.
    bool begin(Interruptible interruptible = Interruptible::no, std::optional<std::uint64_t> mark = std::nullopt);
    // The sequence begun last is over: nothing it runs is bounded any more.
    void end();

    // A thread whose sequences another thread watches (a script left stuck in one long step of
    // the engine, which no look at the bounds reaches, is left to it) says where they keep the
    // CPU time of this thread past which the running one has overrun its time bound: infinity
    // while none runs, while it runs the program's own work, and while it collects; once it is
    // stopped, the time it was stopped at. Null: nobody watches.
    static void publishOverrunsOfThisThread(std::atomic<double>* overrunAt);
    // Which sequence was begun last: each `begin` gives a new one.
    std::uint64_t sequence() const { return sequence_; }

    // Holds the group for a sequence, on the thread that runs it, until it goes: the promise jobs
    // queued meanwhile wait for `runJobs` instead of running as the calls into the group return.
    // Run the jobs left before it goes.
    class Hold {
    public:
        explicit Hold(JSContextGroupRef group);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        struct Lock;
        std::unique_ptr<Lock> lock_;
    };

    // The program's own work for the script within a sequence: turning a body into the value the
    // script reads, and what the script set back into bytes. It grows with the body, not with what
    // the script does, so its CPU time is not the script's: when it ends, the sequence has as much
    // left as before it. Work that runs only the program's code always ends and is not bounded in
    // time; work that may run the script's own code on the way (a `toJSON`, a patched prototype)
    // has a budget of its own, the sequence's and `allowance` besides, and stops the sequence when
    // it spends it. A stop within gives nothing back. Callers use one once for each thing they
    // convert, and only for what the sequence was begun for, so that a script cannot have the work
    // done again and again, or on what it kept from earlier calls, without paying.
    class Uncharged {
    public:
        enum class Runs { programOnly, scriptCode };
        Uncharged(ScriptTimeLimit& limit, Runs runs, double allowance = 0);
        ~Uncharged();
        Uncharged(const Uncharged&) = delete;
        Uncharged& operator=(const Uncharged&) = delete;

        // The CPU time it has taken so far.
        double seconds() const;

    private:
        ScriptTimeLimit& limit_;
        double entered_;
        double started_ = 0; // the sequence's, before this
        bool outermost_;
    };

    // A native function of the context that runs the promise jobs queued in its group, as part of
    // the call into the group that called it.
    static JSObjectRef makeJobRunner(JSContextRef ctx);
    // Runs the jobs queued so far through the context's job runner, within the sequence's bounds;
    // after a stop, drops them (they run no further than the next look at the bounds). False, with
    // the exception, when the bounds ended them.
    bool runJobs(JSContextRef ctx, JSObjectRef jobRunner, JSValueRef* exception);

    // The program's own work for the script that will take about `bytes` (a body turned into the
    // value the script reads, or back): false, with the sequence stopped for its memory, when it
    // would take the sequence past its bound. Looks at the memory whatever the size, so that what
    // work already done took is seen before the script goes on.
    bool allowsWork(std::uintmax_t bytes);

    // Whether the sequence may take `bytes` more in one step without passing its memory bound; a
    // group without a headroom allows anything, and so does a step below `checkedAllocation`,
    // which the looks at the bound between steps catch soon enough (reading the memory costs more).
    static constexpr std::uintmax_t checkedAllocation = std::uintmax_t(8) << 20;
    bool allowsAllocation(std::uintmax_t bytes);
    // Where to keep the room the sequence has for one step: the bytes it may take now without
    // passing its memory bound, as the last look at memory saw it (0 until the sequence's first
    // look; unbounded in a group without a headroom). Code in the context reads it there, to ask
    // only about steps that may not fit. It must stay valid while the limit is used.
    void publishRoom(double* room);
    // Looks at memory now when the sequence has not yet, so that its room is known.
    void lookAtMemory();
    // A size as the bounds' texts give it: whole megabytes, at least one.
    static std::string megabytes(std::uintmax_t bytes);
    // The text of an allocation `allowsAllocation` refused just now, as the script's RangeError:
    // what the script holds, what the step asks and the bound. The sequence notes it.
    std::string refusedAllocationMessage(std::uintmax_t bytes);
    // Each refusal the sequence gave, with its text as it reads now. What it says the script
    // holds counts what the sequence took before the step and what the heap kept at its last
    // collection, which the calls since may have added to: once the sequence's memory was
    // collected, what the heap keeps is told when it is more.
    std::vector<std::pair<std::string, std::string>> refusalsRestated() const;

    // What ended the sequence begun last before its end, if anything did.
    enum class Stop { none, time, memory, interruption };
    Stop stop() const { return stop_; }
    bool interrupted() const { return stop_ == Stop::interruption; }
    // The text of a time or memory stop, as the script's error. Read after the sequence, for what
    // the heap then keeps.
    std::string stopMessage() const;

    // Whether the sequence must end now: an interruption, its CPU budget spent, or (looked at once
    // a check period) its memory bound passed. Once true, true until the next `begin`. The
    // watchdog asks it; so do the script's own looks between promise jobs.
    bool mustStop();

    // After a stopped sequence, leaves the context fit for the next one: a termination inside a
    // promise job stays pending in the engine, and one that a native callback handed on as an
    // ordinary exception is thrown again at the next entry, either of which would fail the next,
    // innocent call. Nothing to do after a sequence that was not stopped.
    void settle(JSContextRef ctx);

    // After the sequence, from a frame that holds none of its values (the engine takes any value
    // still on the stack for one in use): collects what it let go and hands the freed memory back
    // when it was stopped or refused a step for memory, so that what the script keeps is known
    // before it is told or weighed; and when it ran long enough to be looked at and the program
    // holds much more than after the group's last collection (the garbage of a call that
    // rewrote a large body), so that the next call starts where this one did rather than at its
    // peak. Garbage that is small beside what the program may still take is left to the engine
    // while calls follow each other, and owed until the group is idle (`collectIfOwed`).
    void collectAfterSequence(JSContextRef ctx);
    // Whether a long sequence left garbage whose collection waits for the group to be idle.
    bool owesCollection() const { return collectionOwed_; }
    // From a frame that holds none of the group's values, when no sequence has come for a while:
    // the owed collection, with what it gives back.
    void collectIfOwed(JSContextRef ctx);

    // What the group's heap held after its last full collection: what scripts keep between
    // sequences.
    std::uintmax_t held() const { return held_; }
    // Whether, at its last collection, the heap held more than a sequence may take: only dropping
    // the group's contexts gives that memory back. Its bound then, for a report: less than `held`.
    bool holdsTooMuch() const { return holdsTooMuch_; }
    std::uintmax_t heldBound() const { return heldBound_; }

    // While one lives, every interruptible sequence ends at its next check (a small part of a
    // second) and none begins: a stop of the proxy ends the exchanges in flight, and their
    // scripts must not hold it up.
    class Interruption {
    public:
        Interruption();
        ~Interruption();
        Interruption(const Interruption&) = delete;
        Interruption& operator=(const Interruption&) = delete;
    };
    // A mark of the interruptions so far, taken when a sequence is asked for; `interruptedSince`
    // tells whether one has begun since: a call queued before a stop of the proxy belongs to an
    // exchange the stop ended, and must not run once the stop is over.
    static std::uint64_t interruptionMark();
    static bool interruptedSince(std::uint64_t mark);

private:
    static bool shouldTerminate(JSContextRef ctx, void* limit);
    void arm(double seconds);
    void stopFor(Stop stop);
    // Tells the thread's watcher, if it has one, where the running sequence now stands.
    void publishOverrun();
    bool memoryPassed(double cpuSeconds);
    std::string keptPart() const;
    std::string refusalText(std::uintmax_t bytes, std::uintmax_t holds) const;
    // Sets the sequence's memory bound from the resident memory now.
    void lookAtMemoryFirst(std::uintmax_t resident);
    // Keeps the room the sequence has with the program at `resident`.
    void noteRoom(std::uintmax_t resident);
    // Whether `bytes` more now stay within the sequence's memory bound (set at this first look).
    bool fitsNow(std::uintmax_t bytes);
    void collect(JSContextRef ctx);
    // What a sequence may take in all, what the heap holds included, with that much room left.
    static std::uintmax_t allowanceFor(std::uintmax_t headroom, std::uintmax_t held);

    JSContextGroupRef group_;
    MemoryHeadroom memoryHeadroom_;
    double budget_ = defaultSeconds;
    double started_ = 0;         // CPU seconds of the thread at `begin`
    double memoryLookedAt_ = 0;  // CPU seconds of the thread at the last look at memory
    std::optional<std::uintmax_t> residentCeiling_; // set at the sequence's first look
    std::uintmax_t memoryAllowance_ = 0;
    // at the group's making, then after its last collection; lowered to where a sequence first
    // looked at memory when the rest of the program gave memory back since
    std::optional<std::uintmax_t> residentCollected_;
    std::uintmax_t held_ = 0;
    bool holdsTooMuch_ = false;
    std::uintmax_t heldBound_ = 0;
    double begun_ = 0;         // CPU seconds of the thread at `begin`, whatever was uncharged since
    double unlookedSeconds_ = 0; // CPU time of the sequences ended since the last look at memory
    bool interruptible_ = false;
    std::uint64_t interruptionMark_ = 0;
    std::uint64_t sequence_ = 0;
    std::optional<Uncharged::Runs> uncharged_; // within an Uncharged
    double* room_ = nullptr;
    Stop stop_ = Stop::none;
    double stoppedAt_ = 0;  // CPU seconds of the thread when the sequence was stopped
    struct Refusal {
        std::uintmax_t bytes;
        std::uintmax_t holds;
        std::string text;
    };
    std::uintmax_t roomNow_ = 0; // what the last look at memory left the sequence
    std::vector<Refusal> refusals_; // the sequence's; the first few
    bool running_ = false;  // between `begin` and `end`
    bool collecting_ = false;
    bool collectionOwed_ = false;
};

} // namespace CoreTolvan
