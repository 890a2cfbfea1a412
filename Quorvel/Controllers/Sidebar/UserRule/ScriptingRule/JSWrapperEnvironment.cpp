#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"
#include "Quorvel/Core/BodyContent.h"
#include "Quorvel/Session/JSONCoding.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <atomic>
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
// The constructors of arrays, array buffers and typed arrays, and the string methods that make a long text
// from a short one, ask `allows` before a step that takes at least `checkedBytes` at once: the
// looks at the memory bound come between steps, and one step could take more than the program
// has. A refused step throws a RangeError. The constructors are wrapped in place of the engine's
// (under the same names, as every prototype's `constructor`), so that subclasses and the methods
// that make new arrays through `constructor` reach the check too.
//
// So are the steps that build one large value from what the script already has, which the looks
// between steps do not see either: a JSON text, a join, a split, a fill, a replace, the copy of a
// text in other case, and the characters of a text the engine keeps as a rope of pieces (as `+`
// and `concat` make it) when a method first needs them (`flatCost`). Each is asked about as its
// size is known: up front where the step's inputs tell it, as it goes where only the script's own
// code does (a JSON text's values, a replacing function's answers).
constexpr std::string_view setupScript = R"JS((function (runJobs, allows, checkedBytes, flatCost) { return (function (global,
          defineProperty, apply, construct, weakMapGet, weakMapSet, WeakMapClass, create, stringify, isFinite,
          getOwnPropertyDescriptor, getOwnPropertyNames, getOwnPropertySymbols, getPrototypeOf, setPrototypeOf,
          DateClass, intrinsicThen, RangeErrorClass, ArrayBufferClass, typedArrayLength, byteLength, stringPrototype,
          charCodeAt, JSONObject, isArray, StringClass, stringValueOf, RegExpClass, regExpTest, indexOf,
          arrayPrototype, symbolReplace, symbolIterator, NumberClass, BooleanClass, floor, ceil, min, max) {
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
    var counted = jsonCounter(0);
    var text;
    try {
      text = stringify(value, function (key, value) {
        counted(this, key, value);
        return apply(replacer, this, [key, value]);
      });
    } catch (error) {
      if (error === refusal) throw error;
      return undefined;
    }
    return invalid ? undefined : text;
  }
  // Puts a function in place as the engine's own methods are: writable, configurable, not enumerable.
  function setMethod(object, name, value) {
    defineProperty(object, name, { value: value, writable: true, enumerable: false, configurable: true });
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

  var refusal = null; // the last refusal thrown, which the JSON writer lets through
  function check(bytes) {
    if (bytes >= checkedBytes) {
      var answer = allows(bytes);
      if (answer !== true) throw (refusal = new RangeErrorClass(answer));
    }
  }
  function count(value) {
    value = +value;
    return value > 0 ? value : 0;
  }
  function wrapConstructor(name, bytesOf) {
    var intrinsic = global[name];
    var wrapper = function () {
      check(bytesOf(arguments, intrinsic));
      if (new.target === undefined) return apply(intrinsic, this, arguments);
      return construct(intrinsic, arguments, new.target === wrapper ? intrinsic : new.target);
    };
    var names = getOwnPropertyNames(intrinsic);
    var keys = names.concat(getOwnPropertySymbols(intrinsic));
    for (var i = 0; i < keys.length; i++) defineProperty(wrapper, keys[i], getOwnPropertyDescriptor(intrinsic, keys[i]));
    setPrototypeOf(wrapper, getPrototypeOf(intrinsic));
    setMethod(intrinsic.prototype, "constructor", wrapper);
    setMethod(global, name, wrapper);
  }
  wrapConstructor("ArrayBuffer", function (args) { return count(args[0]); });
  // An array of a given length has its slots made at once, eight bytes each.
  wrapConstructor("Array", function (args) { return args.length === 1 && typeof args[0] === "number" ? count(args[0]) * 8 : 0; });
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
  // Not named as the wrapper, whose own name would stand for it inside.
  var intrinsicResize = ArrayBufferClass.prototype.resize;
  if (typeof intrinsicResize === "function") {
    setMethod(ArrayBufferClass.prototype, "resize", function resize(newLength) {
      check(count(newLength) - count(apply(byteLength, this, [])));
      return apply(intrinsicResize, this, arguments);
    });
  }
  ["transfer", "transferToFixedLength"].forEach(function (method) {
    var intrinsic = ArrayBufferClass.prototype[method];
    if (typeof intrinsic !== "function") return;
    setMethod(ArrayBufferClass.prototype, method, { [method]: function (newLength) {
      if (newLength !== undefined) check(count(newLength));
      return apply(intrinsic, this, arguments);
    } }[method]);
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
    setMethod(stringPrototype, method, { [method]: function () {
      if (this === undefined || this === null) return apply(intrinsic, this, arguments);
      var text = `${this}`;
      var characters = lengthOf(text, arguments);
      if (characters >= checkedBytes) {
        var filler = method === "repeat" || arguments[1] === undefined ? " " : `${arguments[1]}`;
        check(characters * bytesPerCharacter([text, filler]));
      }
      return apply(intrinsic, text, arguments);
    } }[method]);
  }
  wrapStringMethod("repeat", function (text, args) { return text.length * count(args[0]); });
  wrapStringMethod("padStart", function (text, args) { return count(args[0]) - text.length; });
  wrapStringMethod("padEnd", function (text, args) { return count(args[0]) - text.length; });

  var arrayIndexOf = arrayPrototype.indexOf;
  // What making a text's characters flat takes, when the engine still keeps it as a rope.
  var flatMinimum = checkedBytes / 2;
  function textCost(text) {
    return text.length >= flatMinimum ? flatCost(text, text.length) : 0;
  }
  function place(value, length, fallback) {
    if (value === undefined) return fallback;
    value = +value;
    value = value !== value ? 0 : value < 0 ? ceil(value) : floor(value);
    return value < 0 ? max(length + value, 0) : min(value, length);
  }
  function lengthOf(object) {
    var length = +object.length;
    return length > 0 ? min(floor(length), 9007199254740991) : 0;
  }
  // How often `part` is in `text`, counted no further than `most`.
  function occurrences(text, part, most) {
    if (part.length === 0) return min(text.length + 1, most);
    var found = 0;
    for (var at = apply(indexOf, text, [part, 0]); at >= 0 && found < most; at = apply(indexOf, text, [part, at + part.length])) {
      found++;
    }
    return found;
  }
  function isRegExp(value) {
    return typeof value === "object" && value !== null && value instanceof RegExpClass;
  }
  // An array's slot and a short text's cell, for each piece of an array of texts.
  var pieceBytes = 40;

  // Methods that read a text's characters, or copy it: a rope among the text and its arguments
  // is made flat first.
  function wrapReading(object, method, copies) {
    var intrinsic = object[method];
    if (typeof intrinsic !== "function") return;
    setMethod(object, method, { [method]: function () {
      "use strict";
      var bytes = 0;
      if (typeof this === "string") bytes = textCost(this) + (copies ? 2 * this.length : 0);
      for (var i = 0; i < arguments.length; i++) {
        if (typeof arguments[i] === "string") bytes += textCost(arguments[i]);
      }
      check(bytes);
      return apply(intrinsic, this, arguments);
    } }[method]);
  }
  var special = ["constructor", "toString", "valueOf", "concat", "repeat", "padStart", "padEnd", "split", "replace",
                 "replaceAll", "match"];
  var copying = ["toUpperCase", "toLowerCase", "toLocaleUpperCase", "toLocaleLowerCase", "normalize", "toWellFormed"];
  var stringMethods = getOwnPropertyNames(stringPrototype);
  for (var m = 0; m < stringMethods.length; m++) {
    var name = stringMethods[m];
    if (apply(arrayIndexOf, special, [name]) >= 0) continue;
    if (typeof getOwnPropertyDescriptor(stringPrototype, name).value !== "function") continue;
    wrapReading(stringPrototype, name, apply(arrayIndexOf, copying, [name]) >= 0);
  }
  wrapReading(stringPrototype, symbolIterator, false);
  wrapReading(RegExpClass.prototype, "test", false);

  // Only what a text becomes is passed on, so that a script's conversion runs once.
  var stringSplit = stringPrototype.split;
  setMethod(stringPrototype, "split", function split(separator, limit) {
    "use strict";
    if (typeof this !== "string" || (typeof separator === "object" && separator !== null && !isRegExp(separator))) {
      return apply(stringSplit, this, arguments);
    }
    var text = this;
    var most = limit === undefined ? 4294967295 : limit >>> 0;
    var pieces;
    if (isRegExp(separator)) {
      pieces = text.length + 1;
    } else if (separator === undefined) {
      pieces = 1;
    } else {
      separator = `${separator}`;
      pieces = text.length * pieceBytes < checkedBytes ? text.length + 1 : occurrences(text, separator, most) + 1;
    }
    check(min(pieces, most) * pieceBytes + textCost(text));
    return apply(stringSplit, text, [separator, most]);
  });
  function makeReplacing(method, all) {
    var intrinsic = stringPrototype[method];
    setMethod(stringPrototype, method, { [method]: function (pattern, replacement) {
      "use strict";
      if (typeof this !== "string" ||
          (typeof pattern === "object" && pattern !== null && !isRegExp(pattern) && pattern[symbolReplace] != null)) {
        return apply(intrinsic, this, arguments);
      }
      var text = this;
      var length = text.length;
      var many = all || (isRegExp(pattern) && pattern.global);
      if (!isRegExp(pattern)) pattern = `${pattern}`;
      var found = many ? length + 1 : 1;
      var bytes = textCost(text);
      if (typeof replacement === "function") {
        var replacing = replacement;
        var produced = 0;
        var asked = 0;
        replacement = function () {
          var answer = `${apply(replacing, undefined, arguments)}`;
          produced += answer.length + textCost(answer);
          if (produced - asked >= checkedBytes) {
            asked = produced;
            check(produced + length);
          }
          return answer;
        };
      } else {
        replacement = `${replacement}`;
        // What "$&", "$1" and the like put in comes from matches, which never overlap; "$`" and
        // "$'" put in a text's whole start or end at each.
        var references = occurrences(replacement, "$", replacement.length);
        var ends = occurrences(replacement, "$`", 1) + occurrences(replacement, "$'", 1) > 0;
        var result = function () {
          return length + found * replacement.length + references * length + (ends ? found * length : 0);
        };
        // Counted only when a text as large as it could be would need asking.
        if (many && !isRegExp(pattern) && bytes + result() >= checkedBytes) found = occurrences(text, pattern, length + 1);
        bytes += result();
      }
      check(bytes);
      return apply(intrinsic, text, [pattern, replacement]);
    } }[method]);
  }
  makeReplacing("replace", false);
  makeReplacing("replaceAll", true);
  var stringMatch = stringPrototype.match;
  setMethod(stringPrototype, "match", function match(pattern) {
    "use strict";
    if (typeof this === "string" && isRegExp(pattern) && pattern.global) {
      check((this.length + 1) * pieceBytes + textCost(this));
    } else if (typeof this === "string") {
      check(textCost(this));
    }
    return apply(stringMatch, this, arguments);
  });

  // A join's length is known from its elements, read once here for their lengths (an element
  // array's own join is counted with it; another object's text is not known before it is made).
  function joinedLength(array, separator, seen) {
    var length = lengthOf(array);
    var characters = length > 1 ? (length - 1) * separator : 0;
    if (apply(arrayIndexOf, seen, [array]) >= 0) return characters;
    seen[seen.length] = array;
    for (var i = 0; i < length; i++) {
      var element = array[i];
      var type = typeof element;
      if (type === "string") {
        characters += element.length + textCost(element);
      } else if (type === "object" && element !== null && isArray(element)) {
        characters += joinedLength(element, 1, seen);
      } else if (element !== undefined && element !== null) {
        characters += 24;
      }
      // A long array is refused as soon as what it already counts would be.
      if ((i & 0xffff) === 0xffff) check(characters);
    }
    seen.length--;
    return characters;
  }
  var joining = [];
  var arrayJoin = arrayPrototype.join;
  setMethod(arrayPrototype, "join", function join(separator) {
    "use strict";
    if (this === undefined || this === null) return apply(arrayJoin, this, arguments);
    separator = separator === undefined ? "," : `${separator}`;
    if (apply(arrayIndexOf, joining, [this]) < 0) {
      joining[joining.length] = this;
      try {
        check(joinedLength(this, separator.length, []));
      } finally {
        joining.length--;
      }
    }
    return apply(arrayJoin, this, [separator]);
  });
  var typedArrayPrototype = getPrototypeOf(global.Uint8Array.prototype);
  var typedJoin = typedArrayPrototype.join;
  var bytePrototypes = [global.Int8Array.prototype, global.Uint8Array.prototype, global.Uint8ClampedArray.prototype];
  setMethod(typedArrayPrototype, "join", function join(separator) {
    "use strict";
    separator = separator === undefined ? "," : `${separator}`;
    var elements = apply(typedArrayLength, this, []);
    var digits = apply(arrayIndexOf, bytePrototypes, [getPrototypeOf(this)]) >= 0 ? 4 : 24;
    check(elements * (digits + separator.length));
    return apply(typedJoin, this, [separator]);
  });
  var arrayFill = arrayPrototype.fill;
  setMethod(arrayPrototype, "fill", function fill(value, start, end) {
    "use strict";
    if (this === undefined || this === null) return apply(arrayFill, this, arguments);
    var length = lengthOf(this);
    var from = place(start, length, 0);
    var to = place(end, length, length);
    check(to > from ? (to - from) * 8 : 0);
    return apply(arrayFill, this, [value, from, to]);
  });

  // What a JSON text will hold, counted value by value as the writer reaches each (in the
  // replacer, which it calls before it writes the value): a text as its characters, each of them
  // escaped when it has any to escape (short ones are taken as all escaped rather than read).
  var escaped = /[\u0000-\u001f"\\\ud800-\udfff]/;
  function jsonText(text) {
    if (text.length <= 8) return 6 * text.length + 2;
    return (apply(regExpTest, escaped, [text]) ? 6 * text.length : text.length) + 2 + textCost(text);
  }
  function jsonCounter(gap) {
    var characters = 0;
    var asked = 0;
    var depths = gap > 0 ? new WeakMapClass() : null;
    return function (holder, key, value) {
      if (!isArray(holder)) characters += jsonText(key) + 2;
      var type = typeof value;
      if (type === "string") {
        characters += jsonText(value);
      } else if (type === "object" && value !== null && value instanceof StringClass) {
        characters += jsonText(apply(stringValueOf, value, []));
      } else {
        characters += 24;
      }
      if (depths !== null) {
        var depth = (apply(weakMapGet, depths, [holder]) || 0) + 1;
        if (type === "object" && value !== null) apply(weakMapSet, depths, [value, depth]);
        characters += 2 * (gap * depth + 1);
      }
      if (characters - asked >= checkedBytes) {
        asked = characters;
        check(characters);
      }
    };
  }
  // A list of keys as the writer reads one: the object's members of those names, in that order.
  function listed(list) {
    var keys = [];
    for (var i = 0; i < lengthOf(list); i++) {
      var item = list[i];
      var key = typeof item === "string" ? item
              : typeof item === "number" || (typeof item === "object" && item !== null &&
                                            (item instanceof StringClass || item instanceof NumberClass)) ? `${item}`
              : undefined;
      if (key !== undefined && apply(arrayIndexOf, keys, [key]) < 0) keys[keys.length] = key;
    }
    return function (key, value) {
      if (typeof value !== "object" || value === null || isArray(value) || value instanceof StringClass ||
          value instanceof NumberClass || value instanceof BooleanClass) {
        return value;
      }
      var kept = {};
      for (var k = 0; k < keys.length; k++) {
        var member = value[keys[k]];
        if (member !== undefined) kept[keys[k]] = member;
      }
      return kept;
    };
  }
  setMethod(JSONObject, "stringify", { stringify: function (value, replacer, space) {
    "use strict";
    var gap = typeof space === "number" || space instanceof NumberClass ? min(10, max(0, floor(+space)))
            : typeof space === "string" || space instanceof StringClass ? min(10, `${space}`.length) : 0;
    var counted = jsonCounter(gap);
    var own = typeof replacer === "function" ? replacer : isArray(replacer) ? listed(replacer) : undefined;
    return apply(stringify, undefined, [value, function (key, value) {
      if (own !== undefined) value = apply(own, this, [key, value]);
      counted(this, key, value);
      return value;
    }, gap > 0 ? space : undefined]);
  } }.stringify);

  return [retain, writeJSON, defineAccessor, invoke];
})(globalThis, Object.defineProperty, Reflect.apply, Reflect.construct, WeakMap.prototype.get, WeakMap.prototype.set,
   WeakMap, Object.create, JSON.stringify, Number.isFinite, Object.getOwnPropertyDescriptor, Object.getOwnPropertyNames,
   Object.getOwnPropertySymbols, Object.getPrototypeOf, Object.setPrototypeOf, Date, Promise.prototype.then, RangeError,
   ArrayBuffer, Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), "length").get,
   Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get, String.prototype,
   String.prototype.charCodeAt, JSON, Array.isArray, String, String.prototype.valueOf, RegExp, RegExp.prototype.test,
   String.prototype.indexOf, Array.prototype, Symbol.replace, Symbol.iterator, Number, Boolean, Math.floor, Math.ceil,
   Math.min, Math.max); }))JS";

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

// Whether the engine keeps its texts as `JSC::textCell` reads them, looked at once in a context
// of the program's: 1 when it does, -1 when not (every long text is then taken for a rope).
std::atomic<int> textCellsRead{0};

void lookAtTextCells(JSContextRef ctx) {
    if (textCellsRead.load(std::memory_order_acquire) != 0) return;
    auto cellOf = [&](const char* script) -> std::optional<JSC::TextCell> {
        JSStringHolder text(script);
        JSValueRef value = JSEvaluateScript(ctx, text.get(), nullptr, nullptr, 1, nullptr);
        if (!value || !JSValueIsString(ctx, value)) return std::nullopt;
        return JSC::textCell(value);
    };
    const auto rope = cellOf("'x'.repeat(64) + 'y'.repeat(64)");
    const auto wide = cellOf("'\\u20ac'.repeat(64) + 'y'.repeat(64)");
    const auto flat = cellOf("(function () { var t = 'x'.repeat(64) + 'y'.repeat(64); t.indexOf('z'); return t; })()");
    const bool read = rope && rope->rope && !rope->substring && rope->eightBit && wide && wide->rope && !wide->eightBit &&
                      flat && !flat->rope;
    textCellsRead.store(read ? 1 : -1, std::memory_order_release);
}

// `flatCost` of the set-up script, with a text and its length: the bytes that making its
// characters flat will take, 0 when they already are.
JSValueRef flatCost(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argumentCount, const JSValueRef arguments[],
                    JSValueRef*) {
    if (argumentCount < 2 || !JSValueIsString(ctx, arguments[0])) return JSValueMakeNumber(ctx, 0);
    const double length = JSValueToNumber(ctx, arguments[1], nullptr);
    if (textCellsRead.load(std::memory_order_acquire) != 1) return JSValueMakeNumber(ctx, 2 * length);
    const JSC::TextCell cell = JSC::textCell(arguments[0]);
    if (!cell.rope || cell.substring) return JSValueMakeNumber(ctx, 0);
    return JSValueMakeNumber(ctx, cell.eightBit ? length : 2 * length);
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
    std::lock_guard lock(mutex_);
    start();
}

void JSWrapperEnvironment::start() {
    CoreTolvan::ScriptTimeLimit::prepareEngine();
    group_ = JSContextGroupCreate();
    context_ = JSGlobalContextCreateInGroup(group_, nullptr);
    timeLimit_ = std::make_unique<CoreTolvan::ScriptTimeLimit>(group_, [] { return CoreTolvan::memoryHeadroom(); });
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

    lookAtTextCells(ctx);
    JSValueRef setup = evaluate(setupScript, nullptr);
    JSValueRef helpers = nullptr;
    if (setup && JSValueIsObject(ctx, setup)) {
        JSValueRef arguments[] = {
            jobRunner_,
            JSWrapperObject::make(ctx, AllocationCheck::jsClass(), std::make_unique<AllocationCheck>(*this)),
            JSValueMakeNumber(ctx, static_cast<double>(CoreTolvan::ScriptTimeLimit::checkedAllocation)),
            JSObjectMakeFunctionWithCallback(ctx, nullptr, flatCost),
        };
        helpers = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, setup, nullptr), nullptr, 4, arguments, nullptr);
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
        unprotectAll();
    }
    release();
}

void JSWrapperEnvironment::unprotectAll() {
    for (JSValueRef value : {cheerio_.value, whatwgURL_.value, static_cast<JSValueRef>(retainFunction_),
                             static_cast<JSValueRef>(writeJSONFunction_), static_cast<JSValueRef>(invokeFunction_),
                             static_cast<JSValueRef>(jobRunner_)}) {
        if (value) JSValueUnprotect(context_, value);
    }
}

void JSWrapperEnvironment::release() {
    // The last reference to the group: the engine goes away with it and finalizes every bridge
    // object, which frees their native states.
    JSGlobalContextRelease(context_);
    JSContextGroupRelease(group_);
}

void JSWrapperEnvironment::restart() {
    unprotectAll();
    release();
    timeLimit_.reset();
    cheerio_ = {};
    whatwgURL_ = {};
    retainFunction_ = writeJSONFunction_ = invokeFunction_ = jobRunner_ = nullptr;
    start();
    // What the old heap held is the allocator's until handed back.
    WTF::releaseFastMallocFreeMemory();
    CoreTolvan::releaseFreedMemory();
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
