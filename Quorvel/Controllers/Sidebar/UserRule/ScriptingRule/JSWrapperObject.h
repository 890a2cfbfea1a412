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
    // A class showing exactly these members (either list may be null). A class without a parent
    // is a root class: its finalizer frees the state; derived classes leave that to it.
    static JSClassRef makeClass(const char* name, const JSStaticValue* values, const JSStaticFunction* functions,
                                JSClassRef parent = nullptr);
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

// How the bridge's members are declared: none can be deleted; read-only ones ignore assignment
// (strict code gets a TypeError).
inline constexpr JSPropertyAttributes readWriteMember = kJSPropertyAttributeDontDelete;
inline constexpr JSPropertyAttributes readOnlyMember = kJSPropertyAttributeDontDelete | kJSPropertyAttributeReadOnly;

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

// The state of the object a native callback was called on; a script error when the script called
// the member on an object of another kind.
template <typename T> T& stateOf(JSContextRef ctx, JSValueRef object) {
    T* state = JSWrapperObject::of<T>(ctx, object);
    if (!state) throw JSExceptionThrown{makeScriptError(ctx, "The member was called on an object of another kind.")};
    return *state;
}

// Runs the body of a native callback and answers whether it ended without an exception. No C++
// exception may unwind through the engine: one that escapes the body becomes a script error.
template <typename Body> bool runGuarded(JSContextRef ctx, JSValueRef* exception, Body&& body) noexcept {
    const char* message = "Internal error";
    try {
        body();
        return true;
    } catch (const JSExceptionThrown& thrown) {
        if (exception) *exception = thrown.value;
        return false;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
    }
    if (exception) *exception = makeScriptError(ctx, message);
    return false;
}

// The same for a callback that answers a value (undefined for none).
template <typename Body> JSValueRef runScriptCallback(JSContextRef ctx, JSValueRef* exception, Body&& body) noexcept {
    JSValueRef result = nullptr;
    runGuarded(ctx, exception, [&] { result = body(); });
    return result ? result : JSValueMakeUndefined(ctx);
}

// Static-value callbacks that call a member of the state: `getter<&T::member>` and
// `setter<&T::member>`.
template <typename T, JSValueRef (T::*Member)(JSContextRef)>
JSValueRef getter(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception) {
    return runScriptCallback(ctx, exception, [&] { return (stateOf<T>(ctx, object).*Member)(ctx); });
}

template <typename T, void (T::*Member)(JSContextRef, JSValueRef)>
bool setter(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef value, JSValueRef* exception) {
    runGuarded(ctx, exception, [&] { (stateOf<T>(ctx, object).*Member)(ctx, value); });
    return true;
}

} // namespace Quorvel
