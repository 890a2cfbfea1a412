#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"
#include "Quorvel/Core/BodyContent.h"
#include "Quorvel/Session/JSONCoding.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace Quorvel {

using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;

namespace {

// Evaluated before any user code, with the built-ins it needs passed in, so that a script that
// replaces a built-in later changes nothing here; called with the native functions it hands
// on. `retain` keeps values in a weak map keyed by their owner; `writeJSON` answers the JSON text
// of a value, or undefined when the value holds something that is not JSON (it cannot catch the
// time limit's termination, which stays an exception); `defineAccessor` puts a library's
// accessor on the global object; `invoke` calls a script's function (see `call`).
//
// The constructors of array buffers and typed arrays, and the string methods that make a long text
// from a short one, ask `allows` before a step that takes at least `checkedBytes` at once: the
// looks at the memory bound come between steps, and one step could take more than the program
// has. A refused step throws a RangeError. The constructors are wrapped in place of the engine's
// (under the same names, as every prototype's `constructor`), so that subclasses and the methods
// that make new arrays through `constructor` reach the check too.
constexpr std::string_view setupScript = R"JS((function (runJobs, allows, checkedBytes) { return (function (global,
          defineProperty, apply, construct, weakMapGet, weakMapSet, WeakMapClass, create, stringify, isFinite,
          getOwnPropertyDescriptor, getOwnPropertyNames, getOwnPropertySymbols, getPrototypeOf, setPrototypeOf,
          DateClass, intrinsicThen, RangeErrorClass, ArrayBufferClass, typedArrayLength, byteLength, stringPrototype,
          charCodeAt) {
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
  // A date reaches the replacer as the text of its toJSON, which ends in "Z" and is at least 24
  // characters long: only such texts are looked at again (a descriptor for every text cost more
  // than the rest of the writing).
  function replacer(key, value) {
    var type = typeof value;
    if (type === "function" || type === "symbol" || (type === "number" && !isFinite(value))) {
      invalid = true;
    } else if (type === "string" && value.length >= 24 && value[value.length - 1] === "Z") {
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
  // The promise jobs the call queued run before it answers, within its bounds. Answers the
  // result (for a promise, the value it was fulfilled with, which is the script's answer as a
  // plain return is), and how the promise it is ended: "rejected" (with the reason) makes the
  // call fail as a throw would; "pending" once every job has run, it never settles (scripts
  // have no timers).
  function invoke(handler, argument) {
    var result = handler(argument);
    var outcome = [result, "settled", undefined];
    if ((typeof result === "object" || typeof result === "function") && result !== null) {
      try {
        apply(intrinsicThen, result, [function (value) { outcome[0] = value; outcome[1] = "settled"; },
                                      function (reason) { outcome[1] = "rejected"; outcome[2] = reason; }]);
        outcome[1] = "pending";
      } catch (error) {
      }
    }
    runJobs();
    return outcome;
  }

  function check(bytes) {
    if (bytes >= checkedBytes) {
      var refusal = allows(bytes);
      if (refusal !== true) throw new RangeErrorClass(refusal);
    }
  }
  function count(value) {
    value = +value;
    return value > 0 ? value : 0;
  }
  function wrapConstructor(name, bytesOf) {
    var intrinsic = global[name];
    var wrapper = function () {
      if (new.target === undefined) return apply(intrinsic, this, arguments);
      check(bytesOf(arguments, intrinsic));
      return construct(intrinsic, arguments, new.target === wrapper ? intrinsic : new.target);
    };
    var names = getOwnPropertyNames(intrinsic);
    var keys = names.concat(getOwnPropertySymbols(intrinsic));
    for (var i = 0; i < keys.length; i++) defineProperty(wrapper, keys[i], getOwnPropertyDescriptor(intrinsic, keys[i]));
    setPrototypeOf(wrapper, getPrototypeOf(intrinsic));
    defineProperty(intrinsic.prototype, "constructor", { value: wrapper, writable: true, enumerable: false, configurable: true });
    defineProperty(global, name, { value: wrapper, writable: true, enumerable: false, configurable: true });
  }
  wrapConstructor("ArrayBuffer", function (args) { return count(args[0]); });
  var typedArrays = ["Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array", "Uint16Array", "Int32Array",
                     "Uint32Array", "Float16Array", "Float32Array", "Float64Array", "BigInt64Array", "BigUint64Array"];
  for (var t = 0; t < typedArrays.length; t++) {
    if (typeof global[typedArrays[t]] !== "function") continue;
    wrapConstructor(typedArrays[t], function (args, intrinsic) {
      var source = args[0];
      var elements;
      if (typeof source !== "object" || source === null) {
        elements = count(source);
      } else if (source instanceof ArrayBufferClass) {
        return 0;
      } else {
        try {
          elements = apply(typedArrayLength, source, []);
        } catch (error) {
          elements = count(source.length);
        }
      }
      return elements * intrinsic.BYTES_PER_ELEMENT;
    });
  }
  var resize = ArrayBufferClass.prototype.resize;
  if (typeof resize === "function") {
    defineProperty(ArrayBufferClass.prototype, "resize", { value: function resize(newLength) {
      check(count(newLength) - count(apply(byteLength, this, [])));
      return apply(resize, this, arguments);
    }, writable: true, enumerable: false, configurable: true });
  }
  ["transfer", "transferToFixedLength"].forEach(function (method) {
    var intrinsic = ArrayBufferClass.prototype[method];
    if (typeof intrinsic !== "function") return;
    defineProperty(ArrayBufferClass.prototype, method, { value: { [method]: function (newLength) {
      if (newLength !== undefined) check(count(newLength));
      return apply(intrinsic, this, arguments);
    } }[method], writable: true, enumerable: false, configurable: true });
  });
  // A text takes one byte a character while it holds none past U+00FF, two after; a long one is
  // taken for two rather than read through.
  function bytesPerCharacter(texts) {
    for (var i = 0; i < texts.length; i++) {
      var text = texts[i];
      if (text.length > 4096) return 2;
      for (var j = 0; j < text.length; j++) {
        if (apply(charCodeAt, text, [j]) > 0xff) return 2;
      }
    }
    return 1;
  }
  function wrapStringMethod(method, lengthOf) {
    var intrinsic = stringPrototype[method];
    defineProperty(stringPrototype, method, { value: { [method]: function () {
      if (this === undefined || this === null) return apply(intrinsic, this, arguments);
      var text = `${this}`;
      var characters = lengthOf(text, arguments);
      if (characters >= checkedBytes) {
        var filler = method === "repeat" || arguments[1] === undefined ? " " : `${arguments[1]}`;
        check(characters * bytesPerCharacter([text, filler]));
      }
      return apply(intrinsic, text, arguments);
    } }[method], writable: true, enumerable: false, configurable: true });
  }
  wrapStringMethod("repeat", function (text, args) { return text.length * count(args[0]); });
  wrapStringMethod("padStart", function (text, args) { return count(args[0]) - text.length; });
  wrapStringMethod("padEnd", function (text, args) { return count(args[0]) - text.length; });

  return [retain, writeJSON, defineAccessor, invoke];
})(globalThis, Object.defineProperty, Reflect.apply, Reflect.construct, WeakMap.prototype.get, WeakMap.prototype.set,
   WeakMap, Object.create, JSON.stringify, Number.isFinite, Object.getOwnPropertyDescriptor, Object.getOwnPropertyNames,
   Object.getOwnPropertySymbols, Object.getPrototypeOf, Object.setPrototypeOf, Date, Promise.prototype.then, RangeError,
   ArrayBuffer, Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), "length").get,
   Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get, String.prototype,
   String.prototype.charCodeAt); }))JS";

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

// `allows` of the set-up script: true when the sequence may take so many bytes at once, otherwise
// the text of the RangeError that refuses them.
class JSWrapperEnvironment::AllocationCheck : public JSWrapperObject {
public:
    explicit AllocationCheck(JSWrapperEnvironment& environment) : environment_(environment) {}

    static JSClassRef jsClass() {
        static JSClassRef made = functionClass("AllocationCheck", call);
        return made;
    }

private:
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argumentCount,
                           const JSValueRef arguments[], JSValueRef*) {
        auto* check = of<AllocationCheck>(ctx, function);
        const double requested = argumentCount > 0 ? JSValueToNumber(ctx, arguments[0], nullptr) : 0;
        if (!check || !(requested > 0)) return JSValueMakeBoolean(ctx, true);
        // Past any memory there is; the engine refuses such sizes on its own as well.
        const auto bytes = requested < 0x1p62 ? static_cast<std::uintmax_t>(requested) : std::uintmax_t(1) << 62;
        auto& limit = check->environment_.timeLimit();
        if (limit.allowsAllocation(bytes)) return JSValueMakeBoolean(ctx, true);
        return JSText::makeValue(ctx, limit.refusedAllocationMessage(bytes));
    }

    JSWrapperEnvironment& environment_;
};

JSWrapperEnvironment::JSWrapperEnvironment() {
    CoreTolvan::ScriptTimeLimit::prepareEngine();
    group_ = JSContextGroupCreate();
    context_ = JSGlobalContextCreateInGroup(group_, nullptr);
    timeLimit_ = std::make_unique<CoreTolvan::ScriptTimeLimit>(group_, [] { return CoreTolvan::memoryHeadroom(); });
    std::lock_guard lock(mutex_);
    JSContextRef ctx = context_;
    jobRunner_ = CoreTolvan::ScriptTimeLimit::makeJobRunner(ctx);
    JSValueProtect(ctx, jobRunner_);
    Sequence sequence(*this);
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
        JSValueRef arguments[] = {
            jobRunner_,
            JSWrapperObject::make(ctx, AllocationCheck::jsClass(), std::make_unique<AllocationCheck>(*this)),
            JSValueMakeNumber(ctx, static_cast<double>(CoreTolvan::ScriptTimeLimit::checkedAllocation)),
        };
        helpers = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, setup, nullptr), nullptr, 3, arguments, nullptr);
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

JSWrapperEnvironment::Sequence::Sequence(JSWrapperEnvironment& environment,
                                         CoreTolvan::ScriptTimeLimit::Interruptible interruptible)
    : environment_(environment), hold_(environment.group_), started_(environment.timeLimit().begin(interruptible)) {}

JSWrapperEnvironment::Sequence::~Sequence() {
    auto& limit = environment_.timeLimit();
    JSContextRef ctx = environment_.context_;
    environment_.runJobs(nullptr);
    limit.settle(ctx);
    limit.giveBackMemory(ctx);
}

bool JSWrapperEnvironment::runJobs(JSValueRef* exception) {
    return timeLimit_->runJobs(context_, jobRunner_, exception);
}

JSWrapperEnvironment::~JSWrapperEnvironment() {
    {
        std::lock_guard lock(mutex_);
        for (JSValueRef value : {cheerio_.value, whatwgURL_.value, static_cast<JSValueRef>(retainFunction_),
                                 static_cast<JSValueRef>(writeJSONFunction_), static_cast<JSValueRef>(invokeFunction_),
                                 static_cast<JSValueRef>(jobRunner_)}) {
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
    JSValueRef outcome = JSObjectCallAsFunction(context_, invokeFunction_, nullptr, 2, arguments, &thrown);
    JSObjectRef record = !thrown && outcome && JSValueIsObject(context_, outcome) ? JSValueToObject(context_, outcome, nullptr)
                                                                                 : nullptr;
    if (record) {
        const auto settled = JSText::ofValue(context_, JSObjectGetPropertyAtIndex(context_, record, 1, nullptr));
        if (settled == "rejected") thrown = JSObjectGetPropertyAtIndex(context_, record, 2, nullptr);
        // Answered as the time limit would have stopped it, without spending the limit on it.
        if (settled == "pending") thrown = JSText::makeValue(context_, CoreTolvan::ScriptTimeLimit::terminatedText);
    }
    if (exception) *exception = thrown;
    return thrown || !record ? nullptr : JSObjectGetPropertyAtIndex(context_, record, 0, nullptr);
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

JSValueRef JSWrapperEnvironment::makeJSONValue(const std::string& written) {
    // Compact JSON is well-formed UTF-8 without a NUL (escaped), which the engine keeps one byte a
    // character when it is ASCII, as most JSON is: half the memory of the two-byte form, and its
    // parser reads it faster.
    JSStringHolder text(JSStringCreateWithUTF8CString(written.c_str()));
    if (!text) return nullptr;
    return JSValueMakeFromJSONString(context_, text.get());
}

std::optional<std::string> JSWrapperEnvironment::writeJSONText(JSValueRef value, JSValueRef* exception) {
    if (!writeJSONFunction_) return std::nullopt;
    JSValueRef thrown = nullptr;
    JSValueRef text = JSObjectCallAsFunction(context_, writeJSONFunction_, nullptr, 1, &value, &thrown);
    if (thrown) {
        if (exception) *exception = thrown;
        return std::nullopt;
    }
    if (!text || !JSValueIsString(context_, text)) return std::nullopt;
    // Read as UTF-8 straight from the engine's text, which is kept one byte a character when it
    // is ASCII: no two-byte copy of it. The writer escapes lone surrogates, so the strict
    // conversion cannot fail on its text.
    JSStringHolder string(JSValueToStringCopy(context_, text, nullptr));
    if (!string) return std::nullopt;
    const std::size_t capacity = JSStringGetMaximumUTF8CStringSize(string.get());
    const std::unique_ptr<char[]> utf8(new (std::nothrow) char[capacity]);
    if (!utf8) return std::nullopt;
    const std::size_t size = JSStringGetUTF8CString(string.get(), utf8.get(), capacity);
    if (size == 0) return std::nullopt;
    return std::string(utf8.get(), size - 1);
}

std::optional<nlohmann::json> JSWrapperEnvironment::readJSONText(std::string_view written) {
    try {
        // What the parser accepts is well-formed, finite and within the depth: serializable.
        auto json = parseJSONDocument(written, BodyContent::maximumJsonDepth);
        if (!json.is_object() && !json.is_array()) return std::nullopt;
        return json;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace Quorvel
