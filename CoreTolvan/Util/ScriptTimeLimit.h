#pragma once

#include <JavaScriptCore/JavaScript.h>

namespace CoreTolvan {

// The bound on the calls into one user-facing script context group (a scripting rule's, the URL
// patterns'), so that one endless script cannot hold the proxy queue. Each sequence of calls
// begun with `begin` (a rule's call with its bridge objects and what is read back, a compile, a
// pattern's match) may spend the limit in CPU time of its thread; then the engine ends it with
// the uncatchable "JavaScript execution terminated.", and the context stays usable. Five seconds
// leaves room for a library evaluated on first use and a large page parsed by it.
//
// One per group, made after the group and gone before it is released; `begin` and everything
// after it run with the context's lock.
class ScriptTimeLimit {
public:
    static constexpr double defaultSeconds = 5;

    static double seconds();
    // Tests lower it; sequences begun afterwards take the new value.
    static void setSeconds(double seconds);

    // Sets the engine up so that the limit reaches every kind of code it runs. Call before the
    // process makes its first JavaScript context: every place that makes one does.
    static void prepareEngine();

    explicit ScriptTimeLimit(JSContextGroupRef group);
    ScriptTimeLimit(const ScriptTimeLimit&) = delete;
    ScriptTimeLimit& operator=(const ScriptTimeLimit&) = delete;

    enum class Interruptible { no, yes };
    // Starts the budget of a sequence, on the thread that runs it. An interruptible sequence is
    // also ended by an interruption; false when one is in force, and then the sequence must not
    // start.
    bool begin(Interruptible interruptible = Interruptible::no);
    // Whether an interruption, rather than the limit, ended the sequence begun last.
    bool interrupted() const { return interrupted_; }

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

    JSContextGroupRef group_;
    double budget_ = defaultSeconds;
    double started_ = 0; // CPU seconds of the thread at `begin`
    bool interruptible_ = false;
    bool interrupted_ = false;
};

} // namespace CoreTolvan
