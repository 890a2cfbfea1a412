// The built-ins a scripting rule's context checks before a large step, against the engine's own in
// a context without them: at ordinary sizes each gives the same result or error, and runs the
// script's code (getters, proxy traps, toJSON, replacers, conversions) as often and in the same
// order. And a scan of a long text a character at a time never asks the program about memory.

#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"

#include <gtest/gtest.h>

#include <string>

using namespace Quorvel;
using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;

namespace {

// `outcome(f)` runs f and tells what it answered or threw, with the reads of the script's code
// that `note` recorded meanwhile; `watched(target)` is a proxy that notes every trap.
constexpr std::string_view prelude = R"JS(
var reads = [];
function note(what) { reads.push(String(what)); }
function outcome(f) {
  reads = [];
  var answer;
  try {
    var value = f();
    answer = typeof value + " " + String(value);
  } catch (error) {
    answer = "throws " + (error && error.name) + ": " + (error && error.message);
  }
  return answer + " | " + reads.join(", ");
}
function keyName(key) { return typeof key === "symbol" ? key.toString() : key; }
function watched(target) {
  return new Proxy(target, {
    get: function (t, key, receiver) { note("get " + keyName(key)); return Reflect.get(t, key, receiver); },
    set: function (t, key, value, receiver) { note("set " + keyName(key)); return Reflect.set(t, key, value, receiver); },
    has: function (t, key) { note("has " + keyName(key)); return Reflect.has(t, key); },
    ownKeys: function (t) { note("ownKeys"); return Reflect.ownKeys(t); },
    getOwnPropertyDescriptor: function (t, key) { note("describe " + keyName(key)); return Reflect.getOwnPropertyDescriptor(t, key); },
    getPrototypeOf: function (t) { note("getPrototypeOf"); return Reflect.getPrototypeOf(t); },
    defineProperty: function (t, key, d) { note("define " + keyName(key)); return Reflect.defineProperty(t, key, d); }
  });
}
function number(name, value) { return { valueOf: function () { note(name); return value; } }; }
function string(name, value) { return { toString: function () { note(name); return value; } }; }
)JS";

// Runs a table of script snippets twice, once in a bare engine context and once in a rule's
// context, and compares the two texts. Both sides evaluate the prelude first, because its outcome
// function wraps every snippet and turns an answer or an error, with the notes taken on the way,
// into one line. Each run has a context of its own, so a snippet that changes a prototype cannot
// disturb the next. A second test keeps one rule context over several scripts and measures how far
// the count of memory questions rises during a long scan.
std::string evaluate(JSContextRef ctx, std::string_view script) {
    JSStringHolder text(JSText::create(script));
    // Has to start as null, because JSEvaluateScript writes to it just when the script throws.
    // That makes it the test for failure below, which comes before any use of the value: after a
    // throw there is no value to turn into text.
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(ctx, text.get(), nullptr, nullptr, 1, &exception);
    // The opening words are searched for in the comparison test, so the two have to change
    // together. A script gets here when it fails outside outcome's own try, for instance through a
    // syntax error in a case body: the whole text is then refused and outcome never runs. An error
    // thrown while the body runs is caught by outcome and comes back as an ordinary "throws ..."
    // text.
    if (exception) return "(the case itself threw: " + JSText::ofValue(ctx, exception).value_or("?") + ")";
    return JSText::ofValue(ctx, value).value_or("(no text)");
}

// The engine as the program sets it up, without the rule context's checks.
std::string inEngine(std::string_view script) {
    // Comes before the context is made, so that the reference side runs on an engine set up as in
    // the program. A difference between the two answers then points to the checked built-ins and
    // not to that setup.
    CoreTolvan::ScriptTimeLimit::prepareEngine();
    // A new context brings new built-in objects. This matters because cases replace
    // String.prototype.toString, put accessors on Array.prototype or define
    // Object.prototype.toJSON; in a shared context those changes would leak into later cases and
    // make their result depend on the order of the table.
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    // The result is dropped, yet a broken prelude does not go unnoticed: outcome would be
    // undefined, the script after it would throw, and the reference check in the test would stop
    // on that text.
    evaluate(ctx, prelude);
    // The answer is copied into a std::string before the context is released, since script values
    // do not outlive the context that owns them.
    std::string answer = evaluate(ctx, script);
    JSGlobalContextRelease(ctx);
    return answer;
}

// The counterpart of inEngine: the same two scripts in the same order, but in the context a
// scripting rule gets. Any step added to one of the two functions belongs in the other as well, or
// the answers stop being comparable.
std::string inRuleContext(std::string_view script) {
    JSWrapperEnvironment env;
    std::lock_guard lock(env.mutex());
    // Opened under the environment's lock and kept over both scripts. Locals are destroyed in
    // reverse order, so the sequence ends first, then the mutex is released, and the environment
    // that owns both goes last. Declaring them in another order would break that.
    JSWrapperEnvironment::Sequence sequence(env);
    // The helpers run on the checked built-ins here: the join that lists the notes and the Proxy
    // behind watched are this context's own. A wrapper that called script code once too often
    // would therefore show up in the notes of the case being run.
    evaluate(env.context(), prelude);
    return evaluate(env.context(), script);
}

// One snippet and the name under which it is reported. There is no expected text, as the bare
// engine supplies it on each run. The answer must not vary between two runs, so a snippet may not
// depend on the current time or on random numbers; where a date is needed the table uses new
// Date(0).
struct Case {
    const char* name;
    // The body needs its own return, or the answer is just "undefined undefined". It can use the
    // prelude's note, watched, number and string. Take "ab".repeat(number("count", 2)): the
    // conversion notes "count" once and the text is "string abab | count". A wrapper that
    // converted the argument to check the size and then passed the object on would give "string
    // abab | count, count".
    const char* body; // of a function whose answer (or error) is compared
};

// Each in a context of its own: some change the prototypes.
const Case cases[] = {
    // JSON.stringify
    {"replacer list keeps the list's order", R"(return JSON.stringify({ b: 1, "1": 2, "0": 3 }, ["b", "1", "0"]);)"},
    {"replacer list on a cycle", R"(var o = { a: 1 }; o.self = o; return JSON.stringify(o, ["a", "self"]);)"},
    {"replacer list reads each listed getter once",
     R"(var o = { get a() { note("a"); return 1; }, get b() { note("b"); return [2]; }, get c() { note("c"); } };
        return JSON.stringify(o, ["b", "a", "b", 1]);)"},
    {"replacer list on a proxy", R"(return JSON.stringify(watched({ a: 1, b: 2 }), ["a"]);)"},
    {"replacer list of boxed keys", R"(var key = new String("a"); key.toString = function () { note("key"); return "a"; };
        return JSON.stringify({ a: 1, 2: 2, x: 3 }, [key, new Number(2), "a", {}]);)"},
    {"replacer list read once", R"(return JSON.stringify({ a: 1, b: 2 }, watched(["b", "a"]));)"},
    {"replacer list with boxed, raw and function values",
     R"(return JSON.stringify({ n: new Number(3), s: new String("x"), b: new Boolean(false), r: JSON.rawJSON("1e1000"),
                                f: function () {}, a: [{ n: 1, z: 2 }, null] }, ["n", "s", "b", "r", "f", "a"]);)"},
    {"replacer list and toJSON", R"(return JSON.stringify({ a: { toJSON: function (k) { note("toJSON " + k); return { a: 5, b: 6 }; } } }, ["a"]);)"},
    {"replacer function and toJSON",
     R"(return JSON.stringify({ a: { toJSON: function (k) { note("toJSON " + k); return [1, , 3]; } }, b: undefined },
                              function (k, v) { note("replacer " + k); return v; });)"},
    {"space read once, after the replacer",
     R"(var space = new Number(2); space.valueOf = function () { note("space"); return 2; };
        return JSON.stringify([1, { a: [] }], watched(["a"]), space);)"},
    {"space text", R"(var space = new String("--"); space.toString = function () { note("space"); return "--------------"; };
        return JSON.stringify({ a: [1] }, null, space);)"},
    {"a proxy written whole", R"(return JSON.stringify(watched({ a: 1, b: [1, , 2] }));)"},
    {"sparse and odd values", R"(return JSON.stringify([1, , undefined, NaN, -0, "\u2028\ud800", new Date(0)]);)"},
    {"a cycle", R"(var a = [1]; a.push({ a: a }); return JSON.stringify(a);)"},
    {"a BigInt", R"(return JSON.stringify({ a: 1n });)"},
    // Array.prototype.join
    {"join reads a getter once", R"(var a = [1, 2, 3]; Object.defineProperty(a, 1, { get: function () { note("get 1"); return "x"; } });
        return a.join("-");)"},
    {"join of a proxy", R"(return Array.prototype.join.call(watched(["a", , "c"]), "+");)"},
    {"join of an array-like", R"(return Array.prototype.join.call({ get length() { note("length"); return 3; }, 0: string("text 0", "a"), 1: null }, string("separator", ";"));)"},
    {"join of nested and cyclic arrays", R"(var a = [1, [2, [3]], null, undefined, , 0]; a.push(a); return a.join() + "|" + String(a);)"},
    {"join's length converted once", R"(return Array.prototype.join.call({ length: number("length", 2), 0: "a", 1: "b" });)"},
    {"join of nothing", R"(return Array.prototype.join.call(null);)"},
    {"join with a symbol", R"(return [Symbol("s")].join();)"},
    {"join with a BigInt length", R"(return Array.prototype.join.call({ length: 1n });)"},
    {"typed array join", R"(return new Uint8Array([1, 2]).join(string("separator", "-")) + new Float64Array([1.5]).join();)"},
    {"typed array join on another object", R"(return Uint8Array.prototype.join.call([1], string("separator", "-"));)"},
    // Array.prototype.fill
    {"fill of an array-like", R"(var o = { get length() { note("length"); return 2; } };
        return JSON.stringify(Array.prototype.fill.call(o, 7, number("start", 0), number("end", 5)));)"},
    {"fill of a proxy", R"(return JSON.stringify(Array.prototype.fill.call(watched({ length: 2 }), 1));)"},
    {"fill of an array", R"(return [1, 2, 3, 4].fill(0, number("start", 1), number("end", -1)).join();)"},
    {"fill of a frozen array", R"(return Object.freeze([1, 2]).fill(0);)"},
    // String methods that make long texts
    {"repeat converts once", R"(return "ab".repeat(number("count", 2));)"},
    {"repeat of an object", R"(return String.prototype.repeat.call(string("this", "x"), 3);)"},
    {"repeat of nothing", R"(return String.prototype.repeat.call(undefined, 2);)"},
    {"repeat too often", R"(return "a".repeat(-1);)"},
    {"repeat with a symbol", R"(return "a".repeat(Symbol());)"},
    {"a text's own toString", R"(String.prototype.toString = function () { note("toString"); return "?"; };
        String.prototype.valueOf = function () { note("valueOf"); return "?"; };
        return "ab".repeat(2) + "ab".padStart(4) + "ab".indexOf("b") + "a,b".split(",") + "ab".replace("a", "c");)"},
    {"padStart converts once", R"(return "ab".padStart(number("length", 5), string("filler", "-")) + "ab".padEnd(3);)"},
    {"padEnd that does not grow", R"(return "abc".padEnd(number("length", 2), string("filler", "-"));)"},
    // Methods that read a text
    {"reading methods convert once", R"(return "abc".indexOf(string("search", "b")) + String.prototype.at.call(string("this", "xy"), -1) +
        "abc".slice(number("start", 1)) + /b/.test(string("input", "abc"));)"},
    {"their names and lengths", R"(return [''.indexOf, ''.slice, ''.at, ''.padStart, ''.repeat, ''.split, ''.replace, ''.match,
        ''[Symbol.iterator], [].join, [].fill, JSON.stringify, /x/.test, ArrayBuffer.prototype.resize, Uint8Array.prototype.join,
        ArrayBuffer, Uint8Array, Array].map(function (f) { return f.name + "/" + f.length; }).join();)"},
    {"split with a splitter of its own", R"(return "a,b".split({ [Symbol.split]: function (s, l) { note("splitter " + l); return ["x"]; } }, 5);)"},
    {"split with a proxy", R"(return "a,b".split(watched({ toString: function () { return ","; } })).join("|");)"},
    {"split converts its limit once", R"(return "a,b,c".split(",", number("limit", 2)).join("|") + "a1b".split(/\d/).join("|");)"},
    {"replace with an object", R"(return "aXb".replace("X", string("replacement", "y")) + "aXb".replaceAll(string("pattern", "X"), "$&$&");)"},
    {"replace of a regular expression's own", R"(RegExp.prototype[Symbol.replace] = function (s, r) { note("replacing with " + typeof r); return "z"; };
        return "ab".replace(/a/, string("replacement", "x")) + "ab".replace("a", string("replacement", "y"));)"},
    {"replace with a proxy", R"(return "ab".replace(watched(/a/g), "x");)"},
    {"replace with a function", R"(return "aXbX".replaceAll("X", function (m, i) { note("call " + i); return string("answer " + i, "y"); }) +
        "a1b22".replace(/\d+/g, "[$`$']");)"},
    {"replaceAll with a lone match", R"(return "aXbX".replaceAll(/X/, "y");)"},
    {"match with a proxy", R"(return "abc".match(watched(/b/g)).join();)"},
    {"a regular expression's own global", R"(Object.defineProperty(RegExp.prototype, "global", { get: function () { note("global"); return false; } });
        return "abcb".match(/b/g).length + "abcb".replace(/b/g, "x") + "a,b".split(/,/);)"},
    // Constructors and buffers
    {"ArrayBuffer converts once", R"(return new ArrayBuffer(number("length", 8)).byteLength;)"},
    {"ArrayBuffer without new", R"(return ArrayBuffer(number("length", 8));)"},
    {"typed array of an array-like", R"(return new Uint8Array({ get length() { note("length"); return 2; }, get 0() { note("0"); return 7; } }).join();)"},
    {"typed array of a proxy", R"(return new Uint8Array(watched({ length: 1, 0: 3 })).join();)"},
    {"typed array of an iterable", R"(return new Float64Array(new Set([1, 2.5])).join() + new Uint8Array(new String("12")).join();)"},
    {"typed array of primitives", R"(return new Uint8Array("3").length + " " + new Int16Array(number("length", 2)).length;)"},
    {"typed array of a symbol", R"(return new Uint8Array(Symbol()).length;)"},
    {"typed array without new", R"(return Uint8Array(number("length", 2));)"},
    {"subclasses", R"(class A extends Array {} class U extends Uint8Array {} var a = new A(2); var u = new U([1, 2]);
        return a.length + " " + (a.map(String) instanceof A) + " " + (u.subarray(1) instanceof U) + " " + [].constructor.name;)"},
    {"resize converts once", R"(var b = new ArrayBuffer(8, { maxByteLength: 16 }); b.resize(number("length", 12)); return b.byteLength;)"},
    {"resize of a fixed buffer", R"(return new ArrayBuffer(8).resize(number("length", 4));)"},
    {"transfer converts once", R"(return new ArrayBuffer(8).transfer(number("length", 4)).byteLength + " " +
        new ArrayBuffer(8).transferToFixedLength().byteLength;)"},
    // What takes no memory, and sizes the engine refuses with its own error
    {"padding with nothing", R"(return "x".padStart(Infinity, "") + "x".padEnd(1e10, "") + "x".padEnd(2**40, string("filler", "")).length;)"},
    {"padding past the longest text", R"(return "ab".padStart(2**31, "x");)"},
    {"repeat forever", R"(return "ab".repeat(Infinity);)"},
    {"repeat past the longest text", R"(return "ab".repeat(2**31);)"},
    {"repeat of nothing, often", R"(return "".repeat(1e10).length;)"},
    {"an array longer than its slots", R"(return new Array(4294967295).length + " " + Array(2**27).length;)"},
    {"an array too long", R"(return new Array(2**32);)"},
    {"an array of a fraction", R"(return Array(1.5);)"},
    {"a buffer too large", R"(return new ArrayBuffer(2**53);)"},
    {"a buffer of a negative length", R"(return new ArrayBuffer(-1);)"},
    {"a typed array too large", R"(return new Float64Array(2**33);)"},
    {"a typed array of an array-like too large", R"(return new Uint8Array({ length: 2**40 });)"},
    {"a resize past the most", R"(return new ArrayBuffer(8, { maxByteLength: 16 }).resize(2**40);)"},
    {"a transfer too large", R"(return new ArrayBuffer(8).transfer(2**53);)"},
    // The wrapped built-ins as the engine's own: no constructors, no prototype, native text
    {"methods are not constructors", R"(return new String.prototype.at(0);)"},
    {"nor constructed by reflection", R"(return Reflect.construct(JSON.stringify, []);)"},
    {"their own properties", R"(return [''.at, ''.repeat, ''.split, [].join, [].fill, JSON.stringify, Uint8Array.prototype.join,
        ArrayBuffer.prototype.resize, Object.defineProperty, Proxy].map(function (f) {
          return Object.getOwnPropertyNames(f).join("+"); }).join();)"},
    {"their text", R"(return [''.at, ''[Symbol.iterator], ''.padStart, [].fill, JSON.stringify, /x/.test, Array, Uint8Array,
        ArrayBuffer, Proxy, Proxy.revocable, Object.defineProperty, Function.prototype.toString].map(function (f) {
          return Function.prototype.toString.call(f); }).join("|") + String(''.at) + ''.at.bind(null);)"},
    {"the text of others", R"(return (function f(a) { return a; }).toString() + Function.prototype.toString.call(class A {}) +
        Function.prototype.toString.call(new Proxy(function () {}, {}));)"},
    {"toString of what is no function", R"(return Function.prototype.toString.call({});)"},
    {"Proxy without new", R"(return Proxy({}, {});)"},
    {"a revocable proxy", R"(var r = Proxy.revocable({ a: 1 }, {}); var before = r.proxy.a; r.revoke(); return before + " " + typeof r.proxy;)"},
    // Reads of the script's code as the engine's
    {"fill through a proxy of an array", R"(return JSON.stringify(Array.prototype.fill.call(watched([1, 2]), 0));)"},
    {"a typed array of a proxy of an array", R"(return new Uint8Array(watched([1, 2])).join();)"},
    {"a typed array of an array-like changed as it is read",
     R"(var source = { length: 3, 0: { valueOf: function () { note("0"); source[1] = 9; source.length = 1; return 1; } }, 1: 2, 2: 3 };
        return new Uint8Array(source).join();)"},
    {"a typed array of an array-like with BigInts", R"(return new BigInt64Array({ length: 2, 0: 1n, 1: { valueOf: function () { note("1"); return 2n; } } }).join();)"},
    {"a subclass of a typed array of an array-like", R"(class U extends Uint16Array {} var u = new U({ length: 1, 0: 7 });
        return (u instanceof U) + " " + u.join();)"},
    // JSON.stringify: reading each getter, proxy trap and toJSON once, however the text is made
    {"a getter in a literal", R"(var o = { get a() { note("a"); return [1]; }, b: "x" }; return JSON.stringify(o) + JSON.stringify([o], null, 1);)"},
    {"a getter defined later", R"(var o = { a: 1 }; var first = JSON.stringify(o);
        Object.defineProperty(o, "b", { get: function () { note("b"); return 2; }, enumerable: true });
        return first + JSON.stringify(o) + JSON.stringify({ inner: o });)"},
    {"a getter through defineProperties and create", R"(var a = Object.defineProperties({}, { x: { get: function () { note("x"); return 1; }, enumerable: true } });
        var b = Object.create(Object.prototype, { y: { get: function () { note("y"); return 2; }, enumerable: true } });
        var c = {}; c.__defineGetter__("z", function () { note("z"); return 3; });
        return JSON.stringify([a, b, c]);)"},
    {"a getter after members already read", R"(var o = { a: [1, { b: "x" }], get c() { note("c"); return 3; }, d: 4 };
        return JSON.stringify([o, o]) + JSON.stringify({ o: o }, null, 2);)"},
    {"an accessor put on an array's element later", R"(var a = [1, 2, [3]]; var first = JSON.stringify({ a: a });
        Object.defineProperty(a, 1, { get: function () { note("1"); return 7; }, enumerable: true, configurable: true });
        var p = new Proxy([4, 5], {}); JSON.stringify(p); Object.defineProperty(p, 0, { get: function () { note("p0"); return 6; } });
        return first + JSON.stringify({ a: a }) + JSON.stringify([p]);)"},
    {"a getter defined through a proxy", R"(var o = { a: 1 }; JSON.stringify(o); var p = new Proxy(o, {});
        Reflect.defineProperty(p, "b", { get: function () { note("b"); return 2; }, enumerable: true }); return JSON.stringify(o);)"},
    {"a proxy inside", R"(return JSON.stringify([1, { a: watched({ b: [2] }) }]) + JSON.stringify({ x: watched([3]) }, null, "	");)"},
    {"a hole read from the prototype", R"(Object.defineProperty(Array.prototype, 1, { get: function () { note("hole"); return 5; }, configurable: true });
        var text = JSON.stringify([0, , 2]); delete Array.prototype[1]; return text + JSON.stringify([0, , 2]);)"},
    {"toJSON on the prototypes", R"(Object.prototype.toJSON = function (k) { note("toJSON " + k); return "o"; };
        var text = JSON.stringify({ a: [1] }); delete Object.prototype.toJSON; return text + JSON.stringify({ a: [1] });)"},
    {"a hidden member", R"(var o = { a: 1 }; JSON.stringify(o); Object.defineProperty(o, "b", { value: 2 });
        Object.defineProperty(o, "c", { get: function () { note("c"); return 3; } }); return JSON.stringify([o]) + o.b + o.c;)"},
    {"a prototype of its own", R"(class A { constructor() { this.a = 1; } get b() { note("b"); return 2; } }
        var o = Object.setPrototypeOf({ c: 3 }, { get d() { note("d"); return 4; } });
        return JSON.stringify([new A(), o, new Date(0), new Number(5), Object.create(null)]);)"},
    {"texts that escape and widen", R"(return JSON.stringify(["\u0001\"\\", "\ud800x", "\u20ac".repeat(40), "a\nb".repeat(20), { "k\u0002": 1 }], null, 2);)"},
    {"odd numbers", R"(return JSON.stringify([NaN, -0, 1e21, 2**31, -(2**31), 0.1, Infinity, [undefined, function () {}, Symbol()]]);)"},
    {"space as a number and a text", R"(return JSON.stringify({ a: [1, { b: 2 }], c: {} }, 5, 4) + JSON.stringify([[]], undefined, "--");)"},
    {"a cycle written plainly", R"(var a = [1]; var o = { a: a }; a.push(o); return JSON.stringify(o);)"},
    {"deep nesting", R"(var v = []; for (var i = 0; i < 600; i++) v = [v]; return JSON.stringify(v).length;)"},
    {"a BigInt inside", R"(return JSON.stringify({ a: [1, 2n] });)"},
    // A revoked proxy: the error of the first step that meets it, as the engine's.
    {"a revoked proxy written", R"(var r = Proxy.revocable({}, {}); r.revoke(); return JSON.stringify(r.proxy);)"},
    {"a revoked proxy inside", R"(var r = Proxy.revocable([1], {}); r.revoke(); return JSON.stringify({ a: [r.proxy] }, null, 2);)"},
    {"a revoked proxy with a replacer list", R"(var r = Proxy.revocable({}, {}); r.revoke(); return JSON.stringify(r.proxy, ["a"]);)"},
    {"a revoked proxy from toJSON", R"(var r = Proxy.revocable({}, {}); r.revoke();
        return JSON.stringify({ toJSON: function () { return r.proxy; } }, ["a"]);)"},
    {"a revoked proxy as the replacer and the space", R"(var r = Proxy.revocable({}, {}); r.revoke();
        var first; try { JSON.stringify({ a: 1 }, r.proxy); } catch (e) { first = String(e); }
        return first + JSON.stringify({ a: 1 }, null, r.proxy);)"},
    {"a proxy revoked as it is read", R"(var p = Proxy.revocable({ a: 1, b: 2 }, { get: function (t, k) { if (k === "b") p.revoke(); return t[k]; } });
        var q = Proxy.revocable({ a: 1 }, { get: function (t, k) { p2.revoke(); return t[k]; } }); var p2 = q;
        var first; try { JSON.stringify(q.proxy); } catch (e) { first = String(e); }
        return first + " " + JSON.stringify(p.proxy);)"},
    {"a revoked proxy joined, filled, split and replaced", R"(var r = Proxy.revocable({}, {}); r.revoke(); var out = [];
        [function () { return [r.proxy].join(); }, function () { return Array.prototype.join.call(r.proxy); },
         function () { return Array.prototype.fill.call(r.proxy, 1); }, function () { return new Uint8Array(r.proxy); },
         function () { return "a".split(r.proxy); }, function () { return "a".replace(r.proxy, "b"); }].forEach(function (f) {
          try { out.push(String(f())); } catch (e) { out.push(String(e)); } });
        return out.join("|");)"},
};

} // namespace

// The reference is worked out by the engine at hand, so error messages and function texts need not
// be written down here. In return the test proves agreement and not correctness: whatever the bare
// engine does counts as right. The sizes in the table lie at the limits on purpose: new
// Array(4294967295) is the longest array the language allows and is accepted, while new
// Array(2**32) asks for one more and must fail with the engine's own error, not with one from the
// check.
TEST(CheckedBuiltIns, AnswerAndRunTheScriptsCodeAsTheEnginesOwn) {
    for (const auto& c : cases) {
        // Every failure below, the fatal one included, then carries the name of the case. Without
        // it the message would show two long texts and no hint of which entry made them.
        SCOPED_TRACE(c.name);
        // The body is pasted in as text, between "outcome(function () {" and "})". It may span
        // lines and declare variables, which stay local to the function. It must not end in a line
        // comment, which would swallow the closing brackets.
        const std::string script = std::string("outcome(function () {") + c.body + "})";
        // The bare engine goes first, so a snippet that is itself broken is found before the
        // rule's context is tried.
        const std::string expected = inEngine(script);
        // Needed because equality alone would let a broken case through: a snippet with a syntax
        // error gives the same failure text on both sides and would pass without testing anything.
        // Being fatal, it also ends the loop, so the entries after a broken one are not run.
        ASSERT_EQ(expected.find("(the case itself threw"), std::string::npos) << expected;
        // Compares the kind of the answer, its text, the error's name and message, and the notes
        // in their order. For the array-like given to fill, the length 2 is read first, then start
        // and end are converted, and the end 5 is cut to 2. JSON.stringify then reads length
        // again, which gives string {"0":7,"1":7,"length":2} | length, start, end, length. A check
        // that looked at length by itself would add one more note at the front.
        EXPECT_EQ(inRuleContext(script), expected);
    }
}

// A scan of a long text one character at a time makes nothing large: once the call knows the room
// it has, no call of a string method on that text asks the program anything, as every one did.
TEST(CheckedBuiltIns, AScanOfALongTextDoesNotAskTheProgram) {
    // One environment serves all the scripts of this test, unlike in the comparison, because the
    // text made by the first script is a global that the second one scans. The prelude is not
    // loaded, as nothing here takes notes.
    JSWrapperEnvironment env;
    std::lock_guard lock(env.mutex());
    JSWrapperEnvironment::Sequence sequence(env);
    // The line has 13 characters with its line feed, and 800000 of them make 10400000. The search
    // for "!" finds nothing and so runs to the end of the text; it is there as a first read, made
    // before counting starts, and its result is dropped. The script's value is its last
    // expression, the length. The check is fatal, since a text of another size would make the scan
    // below meaningless.
    ASSERT_EQ(evaluate(env.context(), "var text = 'line of text\\n'.repeat(800000); text.indexOf('!'); text.length"), "10400000");
    // The counter belongs to the class and not to this environment, so its absolute value may
    // include questions from elsewhere. Just the rise from here on is judged, and it is read after
    // the large text has been made, which may well need to ask.
    const auto before = JSWrapperEnvironment::memoryQuestions();
    // The loop calls charCodeAt 10400000 times and counts code 10, the line feed, once per line.
    // The last character is a line feed, so at(-2) is the "t" that ends "text"; slice(0, 4) is
    // "line", and the "x" is found in "text". Comparing the whole answer also proves that the loop
    // ran to its end: a scan cut short would ask little too, and would otherwise pass.
    EXPECT_EQ(evaluate(env.context(), "var lines = 0; for (var i = 0; i < text.length; i++) if (text.charCodeAt(i) === 10) lines++;"
                                      "lines + ' ' + text.at(-2) + ' ' + text.slice(0, 4) + ' ' + text.includes('x')"),
              "800000 t line true");
    // A method that asked on each call would push the difference above ten million, so the bound
    // of 1 separates the two behaviours clearly while leaving space for a single renewed look
    // during the second script.
    EXPECT_LE(JSWrapperEnvironment::memoryQuestions() - before, 1u) << "at most one look, for the room";
}
