#pragma once

#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace Quorvel {

// The script context of one scripting rule content, and what the bridge objects need of it:
// the URL class of the whatwg-url library, the global object and the cheerio library.
//
// The context lives in a group of its own, bounded by the script limits. Its globals are
// `_debugPrint`, `global`, and `cheerio` and `whatwgURL`: each of the last two is an accessor
// that evaluates its library on first read and then replaces itself by a plain value; the
// native side loads the libraries the same way, so a script that never reads them never pays
// for them. The built-ins that make one large value in one step are the context's own (its set-up
// script, resources/JavaScripts/scripting-setup.js), which refuse with a RangeError a step that
// would take the call past its memory bound, and otherwise answer as the engine's do.
//
// Threading: made on one thread and entered from others. Hold `mutex()` across every sequence
// of calls into the context; native callbacks run under it and never take it again.
class JSWrapperEnvironment {
public:
    enum class Library { cheerio, whatwgURL };

    JSWrapperEnvironment();
    ~JSWrapperEnvironment();
    JSWrapperEnvironment(const JSWrapperEnvironment&) = delete;
    JSWrapperEnvironment& operator=(const JSWrapperEnvironment&) = delete;

    std::mutex& mutex() { return mutex_; }
    JSGlobalContextRef context() const { return context_; }
    JSObjectRef globalObject() const { return JSContextGetGlobalObject(context_); }

    // The rest needs the lock.

    // Drops the context with everything scripts kept in it, and makes a new one as the
    // constructor does. Not within a sequence; the values had of the old context are gone.
    void restart();

    // The bounds of the context's group. Its memory bound comes from the program's memory
    // headroom.
    CoreTolvan::ScriptTimeLimit& timeLimit() { return *timeLimit_; }
    const CoreTolvan::ScriptTimeLimit& timeLimit() const { return *timeLimit_; }

    // One sequence of calls into the context, on one thread, from its start to its end: the
    // bounds begun, the group held so that the promise jobs queued meanwhile wait for `runJobs`
    // (or the end), and at the end the jobs left run within the bounds (or dropped after a stop)
    // and the context settled after a stop. Every sequence that runs the user's code is one.
    // What it left behind is collected afterwards, from a frame that holds none of its values
    // (`ScriptTimeLimit::collectAfterSequence`).
    class Sequence {
    public:
        explicit Sequence(JSWrapperEnvironment& environment,
                          CoreTolvan::ScriptTimeLimit::Interruptible interruptible =
                              CoreTolvan::ScriptTimeLimit::Interruptible::no,
                          std::optional<std::uint64_t> interruptionMark = std::nullopt);
        ~Sequence();
        Sequence(const Sequence&) = delete;
        Sequence& operator=(const Sequence&) = delete;

        // False when an interruption was in force: nothing may run.
        bool started() const { return started_; }

    private:
        JSWrapperEnvironment& environment_;
        CoreTolvan::ScriptTimeLimit::Hold hold_;
        bool started_;
    };

    // Runs the promise jobs queued so far within the running sequence's bounds; false with the
    // exception when the bounds ended them.
    bool runJobs(JSValueRef* exception);

    // Evaluates a script; null with the exception when it throws or runs out of time.
    JSValueRef evaluate(std::string_view script, JSValueRef* exception);

    // Calls a function of the script with one argument, inside a sequence; the promise jobs the
    // call queues run before it answers, within the bounds of the sequence, so that the script's
    // changes are all made when they are read back. Answers what the function returned or, when
    // that is a promise or another thenable, the value it was fulfilled with. Null with the exception when it throws, when
    // the promise it answered is rejected by then (with the reason) or still pending (with the
    // time limit's text: nothing could settle it later), or when it runs out of time.
    JSValueRef call(JSObjectRef function, JSValueRef argument, JSValueRef* exception);

    // What the library script defines, evaluated in this context on first use. Null, with an
    // exception, when it cannot be loaded.
    JSValueRef library(Library library, JSValueRef* exception);
    // The member "URL" of the whatwg-url library; null when it is not a constructor, or with an
    // exception when the library cannot be loaded.
    JSObjectRef whatwgURLClass(JSValueRef* exception);

    // A new RangeError of the engine's with the message, whatever the script did to the global.
    JSValueRef makeRangeError(std::string_view message);

    // Keeps `value` alive for as long as `owner` lives, in the owner's named slot: a later value
    // in the same slot replaces it. Scripts cannot reach what is kept. Throws JSExceptionThrown.
    void retain(JSObjectRef owner, const char* slot, JSValueRef value);

    // A text (UTF-8) as a script value, as JSText::makeValue makes it. A long one (a body) is made
    // a piece at a time and joined by the engine: made at once, its conversion took three times
    // its size of memory the process had not touched, which costs more than the conversion.
    JSValueRef makeText(std::string_view utf8);
    // A JSON text (UTF-8) as a script value, through the engine's JSON parser; null when it does
    // not parse.
    JSValueRef makeJSONValue(std::string_view text);
    // The text of a script value through the engine's JSON writer, as UTF-8 bytes. A value holding
    // anything but objects, arrays, texts, finite numbers, Booleans and null (a date, a function,
    // a symbol, a non-finite number, a cycle) gives nothing; a script error or the time limit
    // gives nothing with the exception. With `infinite`, an infinite number is written as 1e999
    // or -1e999 instead, which is what a number past the range of a double in a body reads as,
    // and `*infinite` says whether there was one: such a text is for comparing with a body's.
    std::optional<std::vector<std::uint8_t>> writeJSONText(JSValueRef value, JSValueRef* exception,
                                                           bool* infinite = nullptr);
    // The engine's string conversion of a value, read out as UTF-8 (JSText::ofValue): a text of
    // ASCII, as most are, without a copy of it.
    std::optional<std::string> textOf(JSValueRef value, JSValueRef* exception);

    // How often the scripts of every context have asked the program about memory (a step's
    // size, or what a text takes to be made flat).
    static std::uint64_t memoryQuestions();

private:
    class LibraryAccessor;
    class AllocationCheck;
    class TextCost;
    struct LibrarySlot {
        JSValueRef value = nullptr; // protected once loaded
        bool loading = false;
    };

    void start();
    // A long text made in pieces, and parsed when asked: the text, or [the value] (undefined when
    // it does not parse); null when it cannot be made.
    JSValueRef readText(std::string_view utf8, bool parse);
    // Whether a string value holds only ASCII; false when that cannot be told.
    bool isASCII(JSValueRef text);
    void unprotectAll();
    void release();
    static const char* globalName(Library library);
    LibrarySlot& slot(Library library) { return library == Library::cheerio ? cheerio_ : whatwgURL_; }
    // Replaces the accessor of the library's global by a plain value.
    void replaceGlobal(Library library, JSValueRef value);

    std::mutex mutex_;
    JSContextGroupRef group_ = nullptr;
    JSGlobalContextRef context_ = nullptr;
    std::unique_ptr<CoreTolvan::ScriptTimeLimit> timeLimit_;
    LibrarySlot cheerio_;
    LibrarySlot whatwgURL_;
    // Functions made before any user code ran, so that scripts cannot change how they work;
    // protected while the context lives.
    JSObjectRef retainFunction_ = nullptr;
    JSObjectRef writeJSONFunction_ = nullptr;
    JSObjectRef invokeFunction_ = nullptr;
    JSObjectRef readTextFunction_ = nullptr;
    JSObjectRef isASCIIFunction_ = nullptr;
    JSObjectRef jobRunner_ = nullptr;
    JSObjectRef rangeError_ = nullptr;
};

} // namespace Quorvel
