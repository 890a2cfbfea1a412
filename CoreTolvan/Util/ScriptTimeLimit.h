#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <optional>
#include <string>

namespace CoreTolvan {

// The bounds on the calls into one user-facing script context group (a scripting rule's, the URL
// patterns'), so that one runaway script can neither hold the proxy queue nor take the memory the
// program needs. Each sequence of calls begun with `begin` (a rule's call with its bridge objects,
// the promise jobs it queues and what is read back, a compile, a pattern's match) may spend the
// limit in CPU time of its thread and, when the group was given a memory headroom, half of what
// the program may still take (4 GiB at most); then the engine ends it with the uncatchable
// "JavaScript execution terminated.", and the context stays usable. Five seconds leaves room for a
// library evaluated on first use and a large page parsed by it.
//
// The engine looks at the bounds from its watchdog, which only sees a long run of one entry into
// the group: a script that runs as a chain of short promise jobs must look itself, between its
// jobs (`mustStop`).
//
// One per group, made after the group and gone before it is released; `begin` and everything
// after it run with the context's lock.
class ScriptTimeLimit {
public:
    static constexpr double defaultSeconds = 5;
    static constexpr std::uintmax_t maximumMemory = std::uintmax_t(4) << 30;

    static double seconds();
    // Tests lower it; sequences begun afterwards take the new value.
    static void setSeconds(double seconds);

    // Sets the engine up so that the limit reaches every kind of code it runs. Call before the
    // process makes its first JavaScript context: every place that makes one does.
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
    // also ended by an interruption; false when one is in force, and then the sequence must not
    // start.
    bool begin(Interruptible interruptible = Interruptible::no);

    // What ended the sequence begun last before its end, if anything did.
    enum class Stop { none, time, memory, interruption };
    Stop stop() const { return stop_; }
    bool interrupted() const { return stop_ == Stop::interruption; }
    // The text of a time or memory stop, as the script's error.
    std::string stopMessage() const;

    // Whether the sequence must end now: an interruption, its CPU budget spent, or (looked at once
    // a check period) its memory bound passed. Once true, true until the next `begin`. The
    // watchdog asks it; so do the script's own looks between promise jobs.
    bool mustStop();

    // After a stopped sequence, leaves the context fit for the next one: a termination inside a
    // promise job stays pending in the engine, and one that a native callback handed on as an
    // ordinary exception is thrown again at the next entry, either of which would fail the next,
    // innocent call; and the memory the script took is collected now, not at some later call.
    // Nothing to do after a sequence that was not stopped.
    void settle(JSContextRef ctx);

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

private:
    static bool shouldTerminate(JSContextRef ctx, void* limit);
    void arm();
    bool memoryPassed(double cpuSeconds);

    JSContextGroupRef group_;
    MemoryHeadroom memoryHeadroom_;
    double budget_ = defaultSeconds;
    double started_ = 0;         // CPU seconds of the thread at `begin`
    double memoryLookedAt_ = 0;  // CPU seconds of the thread at the last look at memory
    std::optional<std::uintmax_t> residentCeiling_; // set at the sequence's first look
    std::uintmax_t memoryAllowance_ = 0;
    bool interruptible_ = false;
    Stop stop_ = Stop::none;
};

} // namespace CoreTolvan
