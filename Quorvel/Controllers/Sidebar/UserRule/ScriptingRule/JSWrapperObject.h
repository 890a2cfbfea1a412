#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <exception>
#include <memory>
#include <string_view>

namespace Quorvel {

// The native state of one script object of the bridge. The script object owns it: it is deleted
// by the finalizer of the object's root class, never by the native side. Native code reaches it
// through the object (`of`) while the object is known to be alive.
class JSWrapperObject {
public:
    virtual ~JSWrapperObject() = default;

    // The script object of `state`, which it owns from now on.
    static JSObjectRef make(JSContextRef ctx, JSClassRef jsClass, std::unique_ptr<JSWrapperObject> state);
    // The finalizer of every root class.
    static void finalize(JSObjectRef object);

    // The state of a script object of ours when it is a T; null for any other value, so that a
    // method called on a foreign object fails cleanly.
    template <typename T> static T* of(JSContextRef ctx, JSValueRef value) {
        if (!value || !JSValueIsObject(ctx, value)) return nullptr;
        auto* state = static_cast<JSWrapperObject*>(JSObjectGetPrivate(JSValueToObject(ctx, value, nullptr)));
        return dynamic_cast<T*>(state);
    }

    // The script object that owns this state.
    JSObjectRef jsObject() const { return jsObject_; }

private:
    JSObjectRef jsObject_ = nullptr;
};

// A script exception on its way back to the engine through native code. Native callbacks hand it
// on as their exception, so that the time limit's termination, which scripts cannot catch, is
// never turned into an ordinary error.
struct JSExceptionThrown {
    JSValueRef value;
};

// Throws JSExceptionThrown when `exception` is set.
inline void throwIfException(JSValueRef exception) {
    if (exception) throw JSExceptionThrown{exception};
}

// A new Error with the message.
JSValueRef makeScriptError(JSContextRef ctx, std::string_view message);

// Runs the body of a native callback. No C++ exception may unwind through the engine: one that
// escapes the body becomes a script error.
template <typename Body> JSValueRef runScriptCallback(JSContextRef ctx, JSValueRef* exception, Body&& body) noexcept {
    try {
        JSValueRef result = body();
        return result ? result : JSValueMakeUndefined(ctx);
    } catch (const JSExceptionThrown& thrown) {
        if (exception) *exception = thrown.value;
    } catch (const std::exception& error) {
        if (exception) *exception = makeScriptError(ctx, error.what());
    } catch (...) {
        if (exception) *exception = makeScriptError(ctx, "Internal error");
    }
    return JSValueMakeUndefined(ctx);
}

// The same for property setters, which answer whether they took the value.
template <typename Body> bool runScriptSetter(JSContextRef ctx, JSValueRef* exception, Body&& body) noexcept {
    try {
        body();
    } catch (const JSExceptionThrown& thrown) {
        if (exception) *exception = thrown.value;
    } catch (const std::exception& error) {
        if (exception) *exception = makeScriptError(ctx, error.what());
    } catch (...) {
        if (exception) *exception = makeScriptError(ctx, "Internal error");
    }
    return true;
}

} // namespace Quorvel
