#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/JavaScriptCoreTraps.h"
#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <jsc/jsc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <time.h>

namespace CoreTolvan {

namespace {

std::atomic<double> limitSeconds{ScriptTimeLimit::defaultSeconds};
std::atomic<int> interruptions{0};
std::atomic<std::uint64_t> interruptionsBegun{0};

// Where the sequences of this thread tell its watcher how far they may run.
thread_local std::atomic<double>* overrunSlot = nullptr;

// How much CPU time a script runs between two looks at its bounds: the most it overruns the time
// limit, how soon an interruption reaches it, and how much it can allocate past its memory bound
// (at the engine's fastest, some 40 MB).
std::atomic<double> lookPeriod{ScriptTimeLimit::defaultCheckPeriod};

double checkPeriod() {
    return lookPeriod.load(std::memory_order_relaxed);
}

double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reaching it makes the engine look for a pending termination: a loop's head is where it looks.
constexpr const char* terminationCheck = "(function () { for (var i = 0; i < 1; i++); })()";

// How soon the jobs a stopped sequence left are dropped: they run until the watchdog's next look.
constexpr double dropPeriod = 0.001;

// How much more than after the group's last collection the program may hold at the end of a long
// sequence before a collection is owed.
constexpr std::uintmax_t collectionMargin = std::uintmax_t(64) << 20;
// How much more it may hold before that collection is made at once rather than once the group is
// idle: an eighth of what the program may still take, within these. The engine sizes its heap by
// the machine's memory, not by the program's share, and in a small share its garbage would crowd
// out the next call; elsewhere its own collections keep the garbage near what the script holds.
// A forced full collection costs the call after it much of the engine's pace where that call makes
// many values, so calls that follow each other are spared it.
constexpr std::uintmax_t promptCollectionLeast = collectionMargin;
constexpr std::uintmax_t promptCollectionMost = std::uintmax_t(512) << 20;

JSValueRef runQueuedJobs(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
    // The engine let go of every lock around this callback; the jobs must run with one held, and
    // they drain here, inside the call that called us, rather than when that lock is let go.
    JSC::VM* vm = JSC::virtualMachine(JSContextGetGroup(ctx));
    JSC::JSLockHolder lock(vm);
    vm->drainMicrotasks();
    return nullptr;
}

} // namespace

double ScriptTimeLimit::seconds() {
    return limitSeconds.load(std::memory_order_relaxed);
}

void ScriptTimeLimit::setSeconds(double seconds) {
    limitSeconds.store(seconds, std::memory_order_relaxed);
}

void ScriptTimeLimit::setCheckPeriod(double seconds) {
    lookPeriod.store(seconds, std::memory_order_relaxed);
}

void ScriptTimeLimit::prepareEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        // By default the engine reaches running code by signalling its thread, and a loop its
        // optimizing compiler made with nothing in its body has no place where that can land: from
        // the third call or so, an endless loop is never stopped. Polling checks at every loop
        // head and call instead. Options are fixed once the first context exists (setting one
        // later writes to protected memory), so this must come first.
        jsc_options_set_boolean("usePollingTraps", TRUE);
        // WebAssembly's loops are not stopped by either: scripts do without it. Off, the engine
        // makes no `WebAssembly` global at all, so no script can reach it.
        jsc_options_set_boolean("useWasm", FALSE);
        gboolean polled = FALSE;
        JavaScriptCoreTraps::prepare(jsc_options_get_boolean("usePollingTraps", &polled) && polled);
    });
}

ScriptTimeLimit::ScriptTimeLimit(JSContextGroupRef group, MemoryHeadroom memoryHeadroom)
    : group_(group), memoryHeadroom_(memoryHeadroom) {
    if (memoryHeadroom_) residentCollected_ = residentBytes();
    arm(checkPeriod());
}

void ScriptTimeLimit::arm(double seconds) {
    JSContextGroupSetExecutionTimeLimit(group_, seconds, shouldTerminate, this);
}

struct ScriptTimeLimit::Hold::Lock {
    explicit Lock(JSContextGroupRef group) : holder(JSC::virtualMachine(group)) {}
    JSC::JSLockHolder holder;
};

ScriptTimeLimit::Hold::Hold(JSContextGroupRef group) : lock_(std::make_unique<Lock>(group)) {}

ScriptTimeLimit::Hold::~Hold() = default;

JSObjectRef ScriptTimeLimit::makeJobRunner(JSContextRef ctx) {
    return JSObjectMakeFunctionWithCallback(ctx, nullptr, runQueuedJobs);
}

bool ScriptTimeLimit::runJobs(JSContextRef ctx, JSObjectRef jobRunner, JSValueRef* exception) {
    const bool dropping = stop_ != Stop::none;
    if (dropping) arm(dropPeriod);
    JSValueRef thrown = nullptr;
    JSObjectCallAsFunction(ctx, jobRunner, nullptr, 0, nullptr, &thrown);
    if (dropping) arm(checkPeriod());
    if (exception) *exception = thrown;
    return !thrown;
}

bool ScriptTimeLimit::begin(Interruptible interruptible, std::optional<std::uint64_t> mark) {
    interruptible_ = interruptible == Interruptible::yes;
    interruptionMark_ = mark.value_or(interruptionMark());
    ++sequence_;
    stop_ = Stop::none;
    budget_ = seconds();
    started_ = threadCPUSeconds();
    begun_ = started_;
    memoryLookedAt_ = started_;
    residentCeiling_.reset();
    refusals_.clear();
    running_ = true;
    if (room_) *room_ = memoryHeadroom_ ? 0 : HUGE_VAL;
    if (interruptible_ && interruptedSince(interruptionMark_)) {
        stopFor(Stop::interruption);
        return false;
    }
    publishOverrun();
    return true;
}

void ScriptTimeLimit::end() {
    running_ = false;
    publishOverrun();
}

void ScriptTimeLimit::publishOverrunsOfThisThread(std::atomic<double>* overrunAt) {
    overrunSlot = overrunAt;
    if (overrunSlot) overrunSlot->store(HUGE_VAL, std::memory_order_relaxed);
}

void ScriptTimeLimit::publishOverrun() {
    if (!overrunSlot) return;
    double at = HUGE_VAL;
    if (running_ && !collecting_) {
        if (stop_ != Stop::none) {
            at = stoppedAt_;
        } else if (uncharged_ != Uncharged::Runs::programOnly) {
            at = started_ + budget_;
        }
    }
    overrunSlot->store(at, std::memory_order_relaxed);
}

void ScriptTimeLimit::stopFor(Stop stop) {
    stop_ = stop;
    stoppedAt_ = threadCPUSeconds();
    publishOverrun();
}

ScriptTimeLimit::Uncharged::Uncharged(ScriptTimeLimit& limit, Runs runs, double allowance)
    : limit_(limit), entered_(threadCPUSeconds()), outermost_(!limit.uncharged_) {
    // Within one, an inner one changes nothing: what the outer one allows holds for it.
    if (!outermost_) return;
    started_ = limit_.started_;
    limit_.uncharged_ = runs;
    if (runs == Runs::scriptCode) limit_.started_ = entered_ + allowance;
    limit_.publishOverrun();
}

ScriptTimeLimit::Uncharged::~Uncharged() {
    if (!outermost_) return;
    limit_.uncharged_.reset();
    // What the sequence had spent when this began, it has spent now.
    if (limit_.stop_ == Stop::none) limit_.started_ = started_ + seconds();
    limit_.publishOverrun();
}

double ScriptTimeLimit::Uncharged::seconds() const {
    return threadCPUSeconds() - entered_;
}

std::string ScriptTimeLimit::megabytes(std::uintmax_t bytes) {
    return std::to_string(std::max<std::uintmax_t>(bytes / 1000000, 1)) + " MB";
}

std::string ScriptTimeLimit::stopMessage() const {
    if (stop_ != Stop::memory) return terminatedText;
    return "JavaScript execution terminated: the script took more than " + megabytes(memoryAllowance_) + " of memory" +
           keptPart() + ".";
}

// When what the script keeps takes most of a sequence's share, a call that needs little more is
// stopped for it, call after call: the text says so. Not as a part of the bound: that was set from
// what the heap held at its last collection, which the latest calls may have added to.
std::string ScriptTimeLimit::keptPart() const {
    if (held_ <= memoryAllowance_ / 2) return {};
    return "; it keeps " + megabytes(held_) + " between calls";
}

bool ScriptTimeLimit::allowsWork(std::uintmax_t bytes) {
    if (!memoryHeadroom_) return true;
    if (stop_ != Stop::none) return false;
    const bool fits = fitsNow(bytes);
    memoryLookedAt_ = threadCPUSeconds();
    if (fits) return true;
    stopFor(Stop::memory);
    return false;
}

bool ScriptTimeLimit::allowsAllocation(std::uintmax_t bytes) {
    if (!memoryHeadroom_ || bytes < checkedAllocation) return true;
    return fitsNow(bytes);
}

bool ScriptTimeLimit::fitsNow(std::uintmax_t bytes) {
    const std::uintmax_t resident = residentBytes();
    if (!residentCeiling_) lookAtMemoryFirst(resident);
    noteRoom(resident);
    return bytes <= *residentCeiling_ && resident <= *residentCeiling_ - bytes;
}

std::string ScriptTimeLimit::refusedAllocationMessage(std::uintmax_t bytes) {
    // What counts against the bound now: what the heap kept, and what the sequence took since its
    // first look at memory.
    const std::uintmax_t holds = memoryAllowance_ > roomNow_ ? memoryAllowance_ - roomNow_ : 0;
    std::string text = refusalText(bytes, holds);
    // A script that catches its refusals and asks again has them told alike.
    constexpr std::size_t noted = 8;
    if (refusals_.size() < noted) refusals_.push_back({bytes, holds, text});
    return text;
}

std::string ScriptTimeLimit::refusalText(std::uintmax_t bytes, std::uintmax_t holds) const {
    return "Out of memory: the script holds " + megabytes(holds) + ", and this step asks for " + megabytes(bytes) +
           " more, past the " + megabytes(memoryAllowance_) + " it may take.";
}

std::vector<std::pair<std::string, std::string>> ScriptTimeLimit::refusalsRestated() const {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& refusal : refusals_) {
        texts.emplace_back(refusal.text, refusalText(refusal.bytes, std::max(refusal.holds, held_)));
    }
    return texts;
}

bool ScriptTimeLimit::mustStop() {
    if (stop_ != Stop::none) return true;
    // One that began and ended since the last look still ended the sequence's exchange.
    if (interruptible_ && interruptedSince(interruptionMark_)) {
        stopFor(Stop::interruption);
        return true;
    }
    const double now = threadCPUSeconds();
    if (uncharged_ != Uncharged::Runs::programOnly && now - started_ >= budget_) {
        stopFor(Stop::time);
        return true;
    }
    if (memoryPassed(now)) {
        stopFor(Stop::memory);
        return true;
    }
    return false;
}

// The process's resident memory is what the kernel weighs against the limits; what the sequence
// added to it is what it has allocated (beside what other threads take meanwhile, which weighs
// against the same limits). A sequence short of one check period is never looked at, so plain
// calls pay nothing for this.
bool ScriptTimeLimit::memoryPassed(double cpuSeconds) {
    if (!memoryHeadroom_ || cpuSeconds - memoryLookedAt_ < checkPeriod()) return false;
    memoryLookedAt_ = cpuSeconds;
    const std::uintmax_t resident = residentBytes();
    if (!residentCeiling_) {
        lookAtMemoryFirst(resident);
        noteRoom(resident);
        return false;
    }
    noteRoom(resident);
    return resident > *residentCeiling_;
}

void ScriptTimeLimit::lookAtMemoryFirst(std::uintmax_t resident) {
    // What the heap keeps is part of the sequence's share: calls that each keep what they may
    // would otherwise add up past anything the program has.
    memoryAllowance_ = allowanceFor(memoryHeadroom_(), held_);
    residentCeiling_ = resident + (memoryAllowance_ > held_ ? memoryAllowance_ - held_ : 0);
    // What the rest of the program gave back since the group's last collection is no part of
    // what a call leaves: garbage is weighed from where the program stood.
    if (residentCollected_ && resident < *residentCollected_) residentCollected_ = resident;
}

void ScriptTimeLimit::publishRoom(double* room) {
    room_ = room;
    if (room_) *room_ = memoryHeadroom_ ? 0 : HUGE_VAL;
}

void ScriptTimeLimit::lookAtMemory() {
    if (!memoryHeadroom_ || residentCeiling_) return;
    const std::uintmax_t resident = residentBytes();
    lookAtMemoryFirst(resident);
    noteRoom(resident);
}

void ScriptTimeLimit::noteRoom(std::uintmax_t resident) {
    roomNow_ = resident < *residentCeiling_ ? *residentCeiling_ - resident : 0;
    if (room_) *room_ = static_cast<double>(roomNow_);
}

std::uintmax_t ScriptTimeLimit::allowanceFor(std::uintmax_t headroom, std::uintmax_t held) {
    // Half of what there would be without the heap, so that the rest of the program keeps the
    // other half.
    return std::min(headroom / 2 + held / 2, maximumMemory);
}

void ScriptTimeLimit::collect(JSContextRef ctx) {
    // The program's own work, which always ends: a stopped sequence has its time to end from here.
    collecting_ = true;
    publishOverrun();
    JSSynchronousGarbageCollectForDebugging(ctx);
    WTF::releaseFastMallocFreeMemory();
    releaseFreedMemory();
    collecting_ = false;
    collectionOwed_ = false;
    if (stop_ != Stop::none) stoppedAt_ = threadCPUSeconds();
    publishOverrun();
    residentCollected_ = residentBytes();
    if (!memoryHeadroom_) return;
    held_ = 0;
    if (JSObjectRef statistics = JSGetMemoryUsageStatistics(ctx)) {
        JSStringHolder name("heapSize");
        const double size = JSValueToNumber(ctx, JSObjectGetProperty(ctx, statistics, name.get(), nullptr), nullptr);
        if (size > 0) held_ = static_cast<std::uintmax_t>(size);
    }
    heldBound_ = allowanceFor(memoryHeadroom_(), held_);
    // After a stop for memory, the sequence is still past its bound when what the heap keeps
    // holds it there; dropping the heap is then the only way back under.
    const bool stillPast = stop_ == Stop::memory && residentCeiling_ && *residentCollected_ > *residentCeiling_ &&
                           held_ > *residentCollected_ - *residentCeiling_;
    holdsTooMuch_ = held_ > heldBound_ || stillPast;
    // Then it may hold what leaves the program within the sequence's bound.
    if (stillPast) heldBound_ = held_ - (*residentCollected_ - *residentCeiling_);
}

void ScriptTimeLimit::collectAfterSequence(JSContextRef ctx) {
    if (!memoryHeadroom_) {
        if (stop_ != Stop::none) collect(ctx);
        return;
    }
    if (stop_ != Stop::none || !refusals_.empty()) {
        unlookedSeconds_ = 0;
        collect(ctx);
        return;
    }
    // A sequence that was looked at may have grown much; short ones add up, and are looked at
    // once they have run a check period between them (at the engine's fastest, some 40 MB kept).
    unlookedSeconds_ += threadCPUSeconds() - begun_;
    if (!residentCeiling_ && unlookedSeconds_ < checkPeriod()) return;
    unlookedSeconds_ = 0;
    const std::uintmax_t resident = residentBytes();
    if (resident <= *residentCollected_ + collectionMargin) return;
    const std::uintmax_t prompt = std::clamp(memoryHeadroom_() / 8, promptCollectionLeast, promptCollectionMost);
    if (resident > *residentCollected_ + prompt) {
        collect(ctx);
    } else {
        collectionOwed_ = true;
    }
}

void ScriptTimeLimit::collectIfOwed(JSContextRef ctx) {
    if (collectionOwed_) collect(ctx);
}

void ScriptTimeLimit::settle(JSContextRef ctx) {
    if (stop_ == Stop::none) return;
    // A call that catches exceptions takes a pending one; the script that follows meets a
    // termination waiting for the next check, if there is one. Neither is anyone's error.
    JSValueRef ignored = nullptr;
    if (JSStringRef text = JSValueToStringCopy(ctx, JSValueMakeUndefined(ctx), &ignored)) JSStringRelease(text);
    if (JSStringRef check = JSStringCreateWithUTF8CString(terminationCheck)) {
        JSEvaluateScript(ctx, check, nullptr, nullptr, 1, &ignored);
        JSStringRelease(check);
    }
}

// Called by the engine on the script's own thread, within the sequence, every check period of
// CPU time that one entry into the group runs.
bool ScriptTimeLimit::shouldTerminate(JSContextRef, void* context) {
    auto& limit = *static_cast<ScriptTimeLimit*>(context);
    if (limit.mustStop()) return true;
    // The engine takes its timer for running when a callback declines and never looks again:
    // the next look is set here.
    limit.arm(checkPeriod());
    return false;
}

ScriptTimeLimit::Interruption::Interruption() {
    interruptionsBegun.fetch_add(1, std::memory_order_acq_rel);
    interruptions.fetch_add(1, std::memory_order_acq_rel);
}

ScriptTimeLimit::Interruption::~Interruption() {
    interruptions.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint64_t ScriptTimeLimit::interruptionMark() {
    // One taken while an interruption is in force is already past it.
    const std::uint64_t begun = interruptionsBegun.load(std::memory_order_acquire);
    return interruptions.load(std::memory_order_acquire) > 0 ? begun - 1 : begun;
}

bool ScriptTimeLimit::interruptedSince(std::uint64_t mark) {
    return interruptionsBegun.load(std::memory_order_acquire) != mark;
}

} // namespace CoreTolvan
