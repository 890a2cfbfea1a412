#pragma once

#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <JavaScriptCore/JavaScript.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace Quorvel {

// The script context of one scripting rule content, and what the bridge objects need of it:
// the URL class of the whatwg-url library, the global object and the cheerio library.
//
// The context lives in a group of its own, bounded by the script limits. Its globals are
// `_debugPrint`, `global`, and `cheerio` and `whatwgURL`: each of the last two is an accessor
// that evaluates its library on first read and then replaces itself by a plain value; the
// native side loads the libraries the same way, so a script that never reads them never pays
// for them. `Promise.prototype.then` is the context's own, which looks at the bounds of the call
// before each handler runs and otherwise does what the engine's does.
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

    // The bounds of the context's group: `begin` them before each sequence of calls, and `settle`
    // the context after a sequence they stopped. Its memory bound comes from the program's
    // memory headroom.
    CoreTolvan::ScriptTimeLimit& timeLimit() { return *timeLimit_; }

    // Evaluates a script; null with the exception when it throws or runs out of time.
    JSValueRef evaluate(std::string_view script, JSValueRef* exception);

    // Calls a function of the script with one argument; the promise jobs the call queues run
    // before it answers (when the engine lets go of its last lock), within the bounds of the
    // sequence, so that the script's changes are all made when they are read back. Null with the
    // exception when it throws or runs out of time; a stop inside a promise job shows only in
    // the time limit.
    JSValueRef call(JSObjectRef function, JSValueRef argument, JSValueRef* exception);

    // What the library script defines, evaluated in this context on first use. Null, with an
    // exception, when it cannot be loaded.
    JSValueRef library(Library library, JSValueRef* exception);
    // The member "URL" of the whatwg-url library; null when it is not a constructor, or with an
    // exception when the library cannot be loaded.
    JSObjectRef whatwgURLClass(JSValueRef* exception);

    // Keeps `value` alive for as long as `owner` lives, in the owner's named slot: a later value
    // in the same slot replaces it. Scripts cannot reach what is kept. Throws JSExceptionThrown.
    void retain(JSObjectRef owner, const char* slot, JSValueRef value);

    // A JSON value as a script value, through the engine's JSON parser; null when it does not
    // parse.
    JSValueRef makeJSONValue(const nlohmann::json& value);
    // A script value read back through the engine's JSON writer: an object or an array holding
    // only objects, arrays, texts, finite numbers, Booleans and null, at most 512 levels deep.
    // Anything else (a bare value, a date, a function, a symbol, a non-finite number, a cycle)
    // gives nothing; a script error or the time limit gives nothing with the exception.
    std::optional<nlohmann::json> readJSONObject(JSValueRef value, JSValueRef* exception);

private:
    class LibraryAccessor;
    class StopCheck;
    struct LibrarySlot {
        JSValueRef value = nullptr; // protected once loaded
        bool loading = false;
    };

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
};

} // namespace Quorvel
