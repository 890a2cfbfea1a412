#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"
#include "Quorvel/Core/BodyContent.h"
#include "Quorvel/Session/JSONCoding.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <cstdio>
#include <string>

namespace Quorvel {

using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;

namespace {

// Evaluated before any user code, with the built-ins it needs passed in, so that a script that
// replaces a built-in later changes nothing here; called with `mustStop`, the native look at the
// call's bounds. `retain` keeps values in a weak map keyed by their owner; `writeJSON` answers the
// JSON text of a value, or undefined when the value holds something that is not JSON (it cannot
// catch the time limit's termination, which stays an exception); `defineAccessor` puts a
// library's accessor on the global object; `invoke` calls a script's function (see `call`).
//
// The engine's watchdog sees only a long run of one entry, and every promise job is an entry of
// its own: a chain of short jobs would run for good. So the handlers given to `then` (which
// `catch`, `finally`, thenables and `Promise.all` and its kin go through) look at the bounds
// before they run, and while the promise an async function answered is pending, a look of ours is
// queued after the jobs of each turn. A look that finds the bounds passed loops, and the watchdog
// ends the loop there; the termination of a promise job also drops every job still queued.
constexpr std::string_view setupScript = R"JS((function (mustStop) { return (function (defineProperty, apply, weakMapGet,
          weakMapSet, WeakMapClass, create, stringify, isFinite, getOwnPropertyDescriptor, DateClass, dateNow,
          PromisePrototype, resolvedPromise) {
  var kept = new WeakMapClass();
  function retain(owner, slot, value) {
    var holder = apply(weakMapGet, kept, [owner]);
    if (holder === undefined) {
      holder = create(null);
      apply(weakMapSet, kept, [owner, holder]);
    }
    holder[slot] = value;
  }
  var invalid = false;
  function replacer(key, value) {
    var type = typeof value;
    if (type === "function" || type === "symbol" || (type === "number" && !isFinite(value))) {
      invalid = true;
    } else if (type === "string") {
      var own = getOwnPropertyDescriptor(this, key);
      if (own !== undefined && own.value instanceof DateClass) invalid = true;
    }
    return value;
  }
  function writeJSON(value) {
    invalid = false;
    var text;
    try {
      text = stringify(value, replacer);
    } catch (error) {
      return undefined;
    }
    return invalid ? undefined : text;
  }
  function defineAccessor(object, name, get, set) {
    defineProperty(object, name, { get: get, set: set, enumerable: true, configurable: true });
  }
  // The native look costs a call out of the engine: between jobs it is made once in 5 ms of the
  // clock at most, which is how late a stop may come.
  var lookedAt = 0;
  function lookAtTheBounds() {
    var now = apply(dateNow, DateClass, []);
    if (now >= lookedAt && now - lookedAt < 5) return;
    lookedAt = now;
    if (mustStop()) {
      for (;;) {}
    }
  }
  var intrinsicThen = PromisePrototype.then;
  function guarded(handler) {
    if (typeof handler !== "function") return handler;
    return function (value) {
      lookAtTheBounds();
      return apply(handler, undefined, [value]);
    };
  }
  defineProperty(PromisePrototype, "then", {
    value: function then(onFulfilled, onRejected) {
      return apply(intrinsicThen, this, [guarded(onFulfilled), guarded(onRejected)]);
    },
    writable: true, enumerable: false, configurable: true
  });
  function invoke(handler, argument) {
    var result = handler(argument);
    if ((typeof result !== "object" && typeof result !== "function") || result === null) return result;
    var pending = true;
    function settled() {
      pending = false;
    }
    try {
      apply(intrinsicThen, result, [settled, settled]);
    } catch (error) {
      return result;
    }
    function look() {
      lookAtTheBounds();
      if (pending) apply(intrinsicThen, resolvedPromise, [look]);
    }
    apply(intrinsicThen, resolvedPromise, [look]);
    return result;
  }
  return [retain, writeJSON, defineAccessor, invoke];
})(Object.defineProperty, Reflect.apply, WeakMap.prototype.get, WeakMap.prototype.set, WeakMap, Object.create,
   JSON.stringify, Number.isFinite, Object.getOwnPropertyDescriptor, Date, Date.now, Promise.prototype,
   Promise.resolve()); }))JS";

// The library's bundled text inside a function whose parameter `globalThis` stands for the
// global object: the library's own assignment to its global lands on a stand-in object instead,
// so that loading never overwrites what a script put there. Made once per process.
JSStringRef librarySource(const char* resource) {
    auto text = CoreTolvan::Bundle::data(resource, "js", "JavaScripts");
    if (!text) return nullptr;
    std::string wrapped = "(function (globalThis) {\n";
    wrapped.append(*text);
    wrapped.append("\n})");
    return JSText::create(wrapped);
}

JSValueRef debugPrint(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argumentCount, const JSValueRef arguments[],
                      JSValueRef* exception) {
    return runScriptCallback(ctx, exception, [&]() -> JSValueRef {
        JSValueRef argument = argumentCount > 0 ? arguments[0] : JSValueMakeUndefined(ctx);
        auto text = JSText::ofValue(ctx, argument, exception);
        if (!text) return nullptr;
        text->push_back('\n');
        std::fwrite(text->data(), 1, text->size(), stdout);
        std::fflush(stdout);
        return nullptr;
    });
}

JSObjectRef functionAt(JSContextRef ctx, JSObjectRef array, unsigned index) {
    JSValueRef value = JSObjectGetPropertyAtIndex(ctx, array, index, nullptr);
    if (!value || !JSValueIsObject(ctx, value)) return nullptr;
    JSObjectRef function = JSValueToObject(ctx, value, nullptr);
    if (!function || !JSObjectIsFunction(ctx, function)) return nullptr;
    JSValueProtect(ctx, function);
    return function;
}

// A class of native functions whose state is a JSWrapperObject.
JSClassRef functionClass(const char* name, JSObjectCallAsFunctionCallback call) {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = name;
    definition.finalize = JSWrapperObject::finalize;
    definition.callAsFunction = call;
    return JSClassCreate(&definition);
}

} // namespace

// The getter or setter of a library's global.
class JSWrapperEnvironment::LibraryAccessor : public JSWrapperObject {
public:
    LibraryAccessor(JSWrapperEnvironment& environment, Library library, bool isSetter)
        : environment_(environment), library_(library), isSetter_(isSetter) {}

    static JSClassRef jsClass() {
        static JSClassRef made = functionClass("LibraryAccessor", call);
        return made;
    }

private:
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argumentCount,
                           const JSValueRef arguments[], JSValueRef* exception) {
        return runScriptCallback(ctx, exception, [&]() -> JSValueRef {
            auto* accessor = of<LibraryAccessor>(ctx, function);
            if (!accessor) return nullptr;
            JSWrapperEnvironment& environment = accessor->environment_;
            if (accessor->isSetter_) {
                environment.replaceGlobal(accessor->library_,
                                          argumentCount > 0 ? arguments[0] : JSValueMakeUndefined(ctx));
                return nullptr;
            }
            JSValueRef value = environment.library(accessor->library_, exception);
            if (!value) return nullptr;
            environment.replaceGlobal(accessor->library_, value);
            return value;
        });
    }

    JSWrapperEnvironment& environment_;
    Library library_;
    bool isSetter_;
};

// `mustStop` of the set-up script: whether the call's bounds are passed.
class JSWrapperEnvironment::StopCheck : public JSWrapperObject {
public:
    explicit StopCheck(JSWrapperEnvironment& environment) : environment_(environment) {}

    static JSClassRef jsClass() {
        static JSClassRef made = functionClass("StopCheck", call);
        return made;
    }

private:
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
        auto* check = of<StopCheck>(ctx, function);
        return JSValueMakeBoolean(ctx, check && check->environment_.timeLimit().mustStop());
    }

    JSWrapperEnvironment& environment_;
};

JSWrapperEnvironment::JSWrapperEnvironment() {
    CoreTolvan::ScriptTimeLimit::prepareEngine();
    group_ = JSContextGroupCreate();
    context_ = JSGlobalContextCreateInGroup(group_, nullptr);
    timeLimit_ = std::make_unique<CoreTolvan::ScriptTimeLimit>(group_, [] { return CoreTolvan::memoryHeadroom(); });
    std::lock_guard lock(mutex_);
    timeLimit_->begin();
    JSContextRef ctx = context_;
    JSObjectRef global = globalObject();

    // A script of its own: it does not make the scripts after it strict.
    evaluate("\"use strict\";", nullptr);
    {
        JSStringHolder name("_debugPrint");
        JSObjectSetProperty(ctx, global, name.get(), JSObjectMakeFunctionWithCallback(ctx, name.get(), debugPrint),
                            kJSPropertyAttributeNone, nullptr);
    }
    {
        JSStringHolder name("global");
        JSObjectSetProperty(ctx, global, name.get(), global, kJSPropertyAttributeNone, nullptr);
    }

    JSValueRef setup = evaluate(setupScript, nullptr);
    JSValueRef helpers = nullptr;
    if (setup && JSValueIsObject(ctx, setup)) {
        JSValueRef check = JSWrapperObject::make(ctx, StopCheck::jsClass(), std::make_unique<StopCheck>(*this));
        helpers = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, setup, nullptr), nullptr, 1, &check, nullptr);
    }
    JSObjectRef helperArray = helpers && JSValueIsObject(ctx, helpers) ? JSValueToObject(ctx, helpers, nullptr) : nullptr;
    if (!helperArray) return; // only when the time limit cut the set-up short: every use then fails cleanly
    retainFunction_ = functionAt(ctx, helperArray, 0);
    writeJSONFunction_ = functionAt(ctx, helperArray, 1);
    invokeFunction_ = functionAt(ctx, helperArray, 3);
    JSValueRef defineAccessor = JSObjectGetPropertyAtIndex(ctx, helperArray, 2, nullptr);
    if (!defineAccessor || !JSValueIsObject(ctx, defineAccessor)) return;
    for (Library library : {Library::cheerio, Library::whatwgURL}) {
        JSValueRef arguments[] = {
            global,
            JSText::makeValue(ctx, globalName(library)),
            JSWrapperObject::make(ctx, LibraryAccessor::jsClass(), std::make_unique<LibraryAccessor>(*this, library, false)),
            JSWrapperObject::make(ctx, LibraryAccessor::jsClass(), std::make_unique<LibraryAccessor>(*this, library, true)),
        };
        JSObjectCallAsFunction(ctx, JSValueToObject(ctx, defineAccessor, nullptr), nullptr, 4, arguments, nullptr);
    }
}

JSWrapperEnvironment::~JSWrapperEnvironment() {
    {
        std::lock_guard lock(mutex_);
        for (JSValueRef value : {cheerio_.value, whatwgURL_.value, static_cast<JSValueRef>(retainFunction_),
                                 static_cast<JSValueRef>(writeJSONFunction_), static_cast<JSValueRef>(invokeFunction_)}) {
            if (value) JSValueUnprotect(context_, value);
        }
    }
    // The last reference to the group: the engine goes away with it and finalizes every bridge
    // object, which frees their native states.
    JSGlobalContextRelease(context_);
    JSContextGroupRelease(group_);
}

JSValueRef JSWrapperEnvironment::evaluate(std::string_view script, JSValueRef* exception) {
    JSStringHolder text(JSText::create(script));
    if (!text) {
        if (exception) *exception = makeScriptError(context_, "The script is too long.");
        return nullptr;
    }
    JSValueRef thrown = nullptr;
    JSValueRef result = JSEvaluateScript(context_, text.get(), nullptr, nullptr, 1, &thrown);
    if (exception) *exception = thrown;
    return thrown ? nullptr : result;
}

JSValueRef JSWrapperEnvironment::call(JSObjectRef function, JSValueRef argument, JSValueRef* exception) {
    if (!invokeFunction_) {
        if (exception) *exception = makeScriptError(context_, "The scripting context is not usable.");
        return nullptr;
    }
    JSValueRef arguments[] = {function, argument};
    JSValueRef thrown = nullptr;
    JSValueRef result = JSObjectCallAsFunction(context_, invokeFunction_, nullptr, 2, arguments, &thrown);
    if (exception) *exception = thrown;
    return thrown ? nullptr : result;
}

const char* JSWrapperEnvironment::globalName(Library library) {
    return library == Library::cheerio ? "cheerio" : "whatwgURL";
}

JSValueRef JSWrapperEnvironment::library(Library library, JSValueRef* exception) {
    LibrarySlot& loaded = slot(library);
    if (loaded.value) return loaded.value;
    JSContextRef ctx = context_;
    const char* name = globalName(library);
    auto fail = [&](JSValueRef thrown, const char* reason) -> JSValueRef {
        loaded.loading = false;
        if (exception) {
            *exception = thrown ? thrown : makeScriptError(ctx, std::string("The ") + name + " library " + reason);
        }
        return nullptr;
    };
    if (loaded.loading) return fail(nullptr, "is still loading.");

    static JSStringRef cheerioSource = librarySource("cheerio");
    static JSStringRef whatwgURLSource = librarySource("whatwg-url");
    JSStringRef source = library == Library::cheerio ? cheerioSource : whatwgURLSource;
    if (!source) return fail(nullptr, "is missing from the application.");

    loaded.loading = true;
    JSValueRef thrown = nullptr;
    JSValueRef function = JSEvaluateScript(ctx, source, nullptr, nullptr, 1, &thrown);
    if (thrown || !function || !JSValueIsObject(ctx, function)) return fail(thrown, "does not evaluate.");
    // Reads fall through to the real global object; writes stay on the stand-in.
    JSObjectRef standIn = JSObjectMake(ctx, nullptr, nullptr);
    JSObjectSetPrototype(ctx, standIn, globalObject());
    JSValueRef argument = standIn;
    JSObjectCallAsFunction(ctx, JSValueToObject(ctx, function, nullptr), nullptr, 1, &argument, &thrown);
    if (thrown) return fail(thrown, "does not evaluate.");
    JSStringHolder nameText(name);
    JSValueRef value = JSObjectGetProperty(ctx, standIn, nameText.get(), &thrown);
    if (thrown) return fail(thrown, "does not evaluate.");
    if (!value || !JSValueIsObject(ctx, value)) return fail(nullptr, "defines nothing.");
    loaded.loading = false;
    JSValueProtect(ctx, value);
    loaded.value = value;
    return value;
}

void JSWrapperEnvironment::replaceGlobal(Library library, JSValueRef value) {
    JSStringHolder name(globalName(library));
    JSObjectRef global = globalObject();
    JSObjectDeleteProperty(context_, global, name.get(), nullptr);
    JSObjectSetProperty(context_, global, name.get(), value, kJSPropertyAttributeNone, nullptr);
}

JSObjectRef JSWrapperEnvironment::whatwgURLClass(JSValueRef* exception) {
    JSValueRef whatwgURL = library(Library::whatwgURL, exception);
    if (!whatwgURL) return nullptr;
    JSStringHolder name("URL");
    JSValueRef urlClass = JSObjectGetProperty(context_, JSValueToObject(context_, whatwgURL, nullptr), name.get(), exception);
    if (!urlClass || !JSValueIsObject(context_, urlClass)) return nullptr;
    JSObjectRef constructor = JSValueToObject(context_, urlClass, nullptr);
    return constructor && JSObjectIsConstructor(context_, constructor) ? constructor : nullptr;
}

void JSWrapperEnvironment::retain(JSObjectRef owner, const char* slot, JSValueRef value) {
    if (!retainFunction_) throw JSExceptionThrown{makeScriptError(context_, "The scripting context is not usable.")};
    JSValueRef arguments[] = {owner, JSText::makeValue(context_, slot), value};
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(context_, retainFunction_, nullptr, 3, arguments, &exception);
    throwIfException(exception);
}

JSValueRef JSWrapperEnvironment::makeJSONValue(const nlohmann::json& value) {
    JSStringHolder text(JSText::create(dumpJSONDocument(value)));
    if (!text) return nullptr;
    return JSValueMakeFromJSONString(context_, text.get());
}

std::optional<nlohmann::json> JSWrapperEnvironment::readJSONObject(JSValueRef value, JSValueRef* exception) {
    if (!writeJSONFunction_) return std::nullopt;
    JSValueRef thrown = nullptr;
    JSValueRef text = JSObjectCallAsFunction(context_, writeJSONFunction_, nullptr, 1, &value, &thrown);
    if (thrown) {
        if (exception) *exception = thrown;
        return std::nullopt;
    }
    if (!text || !JSValueIsString(context_, text)) return std::nullopt;
    auto written = JSText::ofValue(context_, text);
    if (!written) return std::nullopt;
    try {
        auto json = parseJSONDocument(*written, BodyContent::maximumJsonDepth);
        if (!json.is_object() && !json.is_array()) return std::nullopt;
        if (!BodyContent::isSerializableJson(json)) return std::nullopt;
        return json;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace Quorvel
