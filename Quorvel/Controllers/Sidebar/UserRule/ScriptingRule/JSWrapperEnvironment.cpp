#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace Quorvel {

using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;

namespace {

// The set-up of the context (resources/JavaScripts/scripting-setup.js, which says what it does),
// evaluated before any user code. Made once per process.
JSStringRef setupSource() {
    auto text = CoreTolvan::Bundle::data("scripting-setup", "js", "JavaScripts");
    return text ? JSText::create(*text) : nullptr;
}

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

// How often scripts asked the program about memory, in every context.
std::atomic<std::uint64_t> memoryQuestionsAsked{0};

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

// The bytes that making a text's characters flat will take, 0 when they already are.
double flatCost(JSValueRef text, double length) {
    if (textCellsRead.load(std::memory_order_acquire) != 1) return 2 * length;
    const JSC::TextCell cell = JSC::textCell(text);
    if (!cell.rope || cell.substring) return 0;
    return cell.eightBit ? length : 2 * length;
}

// Whether the engine keeps its objects as `JSC::objectCell` reads them, looked at once in a
// context of the program's: 1 when it does, with the cell types of an array and of a proxy; -1
// when not (no object is then taken for either).
std::atomic<int> objectCellsRead{0};
std::atomic<int> arrayCellType{0};
std::atomic<int> proxyCellType{0};

// The storage shapes of indexed elements: those below `accessorShapes` hold plain data only.
constexpr std::uint8_t shapeMask = 0x0e;
constexpr std::uint8_t accessorShapes = 0x0a;
constexpr std::uint8_t isArrayBit = 0x01;

bool isPlainArrayCell(JSC::ObjectCell cell, int arrayType) {
    return cell.type == arrayType && (cell.indexing & isArrayBit) != 0 && (cell.indexing & shapeMask) < accessorShapes;
}

void lookAtObjectCells(JSContextRef ctx) {
    if (objectCellsRead.load(std::memory_order_acquire) != 0) return;
    auto cellOf = [&](const char* script) -> std::optional<JSC::ObjectCell> {
        JSStringHolder text(script);
        JSValueRef value = JSEvaluateScript(ctx, text.get(), nullptr, nullptr, 1, nullptr);
        if (!value || !JSValueIsObject(ctx, value)) return std::nullopt;
        return JSC::objectCell(value);
    };
    const auto array = cellOf("[]");
    const auto proxy = cellOf("new Proxy({}, {})");
    bool read = array && proxy && array->type != proxy->type;
    const struct {
        int array;
        int proxy;
    } types{array ? array->type : 0, proxy ? proxy->type : 0};
    for (const char* plain : {"[1, 2]", "[1.5, 2]", "['a', 'b']", "['a', , 'b']", "new Array(10)",
                              "(function () { var a = []; for (var i = 0; i < 20; i++) a.push('x' + i); return a; })()"}) {
        const auto cell = cellOf(plain);
        read = read && cell && isPlainArrayCell(*cell, types.array);
    }
    for (const char* other : {"new Proxy([], {})", "({ length: 0 })", "new Uint8Array(4)", "(function () {})",
                              "(function () { var a = ['x']; Object.defineProperty(a, 0, { get: function () { return 1; } });"
                              " return a; })()"}) {
        const auto cell = cellOf(other);
        read = read && cell && !isPlainArrayCell(*cell, types.array);
    }
    for (const char* other : {"[]", "({})", "(function () {})", "new Uint8Array(4)"}) {
        const auto cell = cellOf(other);
        read = read && cell && cell->type != types.proxy;
    }
    const auto arrayProxy = cellOf("new Proxy([], {})");
    read = read && arrayProxy && arrayProxy->type == types.proxy;
    arrayCellType.store(types.array, std::memory_order_relaxed);
    proxyCellType.store(types.proxy, std::memory_order_relaxed);
    objectCellsRead.store(read ? 1 : -1, std::memory_order_release);
}

// `cellKind` of the set-up script: 1 for an array (not a proxy of one) whose elements are plain
// data, so that reading them runs none of the script's code; 2 for a proxy; 0 for anything else,
// or when the engine's objects could not be read.
JSValueRef cellKind(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argumentCount, const JSValueRef arguments[],
                    JSValueRef*) {
    int kind = 0;
    if (objectCellsRead.load(std::memory_order_acquire) == 1 && argumentCount > 0 && JSValueIsObject(ctx, arguments[0])) {
        const JSC::ObjectCell cell = JSC::objectCell(arguments[0]);
        kind = isPlainArrayCell(cell, arrayCellType.load(std::memory_order_relaxed)) ? 1
               : cell.type == proxyCellType.load(std::memory_order_relaxed)        ? 2
                                                                                   : 0;
    }
    return JSValueMakeNumber(ctx, kind);
}

// `countIn` of the set-up script, with a piece of a text, a part and where matches may start: how
// often the part is in the piece, matches not overlapping, counted from the start no further than
// the given count, and where the next match may start. A loop of the script's own asks the engine
// once a match; a dense text has millions.
JSValueRef countIn(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argumentCount, const JSValueRef arguments[],
                   JSValueRef* exception) {
    if (argumentCount < 4 || !JSValueIsString(ctx, arguments[0]) || !JSValueIsString(ctx, arguments[1])) {
        return JSValueMakeUndefined(ctx);
    }
    JSStringHolder piece(JSValueToStringCopy(ctx, arguments[0], nullptr));
    JSStringHolder part(JSValueToStringCopy(ctx, arguments[1], nullptr));
    const double starts = JSValueToNumber(ctx, arguments[2], nullptr);
    const double most = JSValueToNumber(ctx, arguments[3], nullptr);
    if (!piece || !part || !(starts >= 0) || !(most >= 0)) return JSValueMakeUndefined(ctx);
    const JSChar* text = JSStringGetCharactersPtr(piece.get());
    const JSChar* wanted = JSStringGetCharactersPtr(part.get());
    const std::size_t length = JSStringGetLength(piece.get());
    const std::size_t partLength = JSStringGetLength(part.get());
    if (partLength == 0) return JSValueMakeUndefined(ctx);
    const std::size_t last = std::min(static_cast<std::size_t>(starts), length);
    double found = 0;
    std::size_t at = 0;
    while (at < last && at + partLength <= length && found < most) {
        if (text[at] == wanted[0] && std::equal(wanted + 1, wanted + partLength, text + at + 1)) {
            ++found;
            at += partLength;
        } else {
            ++at;
        }
    }
    JSValueRef answer[] = {JSValueMakeNumber(ctx, found), JSValueMakeNumber(ctx, static_cast<double>(std::max(at, last)))};
    return JSObjectMakeArray(ctx, 2, answer, exception);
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
        memoryQuestionsAsked.fetch_add(1, std::memory_order_relaxed);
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

// `flatCost` of the set-up script, with a text and its length: what making its characters flat
// takes. Asked about a text that may not fit the room the call has for one step: when the call has
// not looked at its memory yet, it looks now, so that the room is known for the texts after it.
class JSWrapperEnvironment::TextCost : public JSWrapperObject {
public:
    explicit TextCost(JSWrapperEnvironment& environment) : environment_(environment) {}

    static JSClassRef jsClass() {
        static JSClassRef made = functionClass("TextCost", call);
        return made;
    }

private:
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argumentCount,
                           const JSValueRef arguments[], JSValueRef*) {
        memoryQuestionsAsked.fetch_add(1, std::memory_order_relaxed);
        auto* cost = of<TextCost>(ctx, function);
        if (!cost || argumentCount < 2 || !JSValueIsString(ctx, arguments[0])) return JSValueMakeNumber(ctx, 0);
        cost->environment_.timeLimit().lookAtMemory();
        return JSValueMakeNumber(ctx, flatCost(arguments[0], JSValueToNumber(ctx, arguments[1], nullptr)));
    }

    JSWrapperEnvironment& environment_;
};

std::uint64_t JSWrapperEnvironment::memoryQuestions() {
    return memoryQuestionsAsked.load(std::memory_order_relaxed);
}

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
    if (JSValueRef rangeError = evaluate("RangeError", nullptr); rangeError && JSValueIsObject(ctx, rangeError)) {
        rangeError_ = JSValueToObject(ctx, rangeError, nullptr);
        JSValueProtect(ctx, rangeError_);
    }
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
    lookAtObjectCells(ctx);
    static JSStringRef setupText = setupSource();
    JSValueRef setup = setupText ? JSEvaluateScript(ctx, setupText, nullptr, nullptr, 1, nullptr) : nullptr;
    JSValueRef helpers = nullptr;
    // The room for one step, kept by the time limit where the set-up script reads it; the buffer
    // owns it and goes with the context.
    auto* room = new double[1]{0};
    JSObjectRef roomBuffer = JSObjectMakeArrayBufferWithBytesNoCopy(
        ctx, room, sizeof(double), [](void* bytes, void*) { delete[] static_cast<double*>(bytes); }, nullptr, nullptr);
    if (roomBuffer) timeLimit_->publishRoom(room);
    if (setup && JSValueIsObject(ctx, setup) && roomBuffer) {
        JSValueRef arguments[] = {
            jobRunner_,
            JSWrapperObject::make(ctx, AllocationCheck::jsClass(), std::make_unique<AllocationCheck>(*this)),
            JSValueMakeNumber(ctx, static_cast<double>(CoreTolvan::ScriptTimeLimit::checkedAllocation)),
            JSWrapperObject::make(ctx, TextCost::jsClass(), std::make_unique<TextCost>(*this)),
            roomBuffer,
            JSObjectMakeFunctionWithCallback(ctx, nullptr, cellKind),
            JSObjectMakeFunctionWithCallback(ctx, nullptr, countIn),
        };
        helpers = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, setup, nullptr), nullptr, 7, arguments, nullptr);
    }
    JSObjectRef helperArray = helpers && JSValueIsObject(ctx, helpers) ? JSValueToObject(ctx, helpers, nullptr) : nullptr;
    if (!helperArray) return; // only when the time limit cut the set-up short: every use then fails cleanly
    retainFunction_ = functionAt(ctx, helperArray, 0);
    writeJSONFunction_ = functionAt(ctx, helperArray, 1);
    invokeFunction_ = functionAt(ctx, helperArray, 3);
    readTextFunction_ = functionAt(ctx, helperArray, 4);
    isASCIIFunction_ = functionAt(ctx, helperArray, 5);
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
                                         CoreTolvan::ScriptTimeLimit::Interruptible interruptible,
                                         std::optional<std::uint64_t> interruptionMark)
    : environment_(environment), hold_(environment.group_),
      started_(environment.timeLimit().begin(interruptible, interruptionMark)) {}

JSWrapperEnvironment::Sequence::~Sequence() {
    auto& limit = environment_.timeLimit();
    JSContextRef ctx = environment_.context_;
    environment_.runJobs(nullptr);
    limit.settle(ctx);
    limit.end();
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
                             static_cast<JSValueRef>(readTextFunction_), static_cast<JSValueRef>(isASCIIFunction_),
                             static_cast<JSValueRef>(jobRunner_), static_cast<JSValueRef>(rangeError_)}) {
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
    retainFunction_ = writeJSONFunction_ = invokeFunction_ = readTextFunction_ = isASCIIFunction_ = jobRunner_ = rangeError_ = nullptr;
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

JSValueRef JSWrapperEnvironment::makeRangeError(std::string_view message) {
    JSValueRef text = JSText::makeValue(context_, message);
    if (!text) text = JSValueMakeUndefined(context_);
    JSValueRef error = rangeError_ ? JSObjectCallAsConstructor(context_, rangeError_, 1, &text, nullptr) : nullptr;
    return error ? error : makeScriptError(context_, message);
}

void JSWrapperEnvironment::retain(JSObjectRef owner, const char* slot, JSValueRef value) {
    if (!retainFunction_) throw JSExceptionThrown{makeScriptError(context_, "The scripting context is not usable.")};
    JSValueRef arguments[] = {owner, JSText::makeValue(context_, slot), value};
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(context_, retainFunction_, nullptr, 3, arguments, &exception);
    throwIfException(exception);
}

namespace {

// The pieces a long text is made in: their conversions take memory the allocator has at hand.
constexpr std::size_t textPiece = 32 << 10;

bool isLong(std::string_view text) {
    return text.size() >= 4 * textPiece;
}

} // namespace

JSValueRef JSWrapperEnvironment::readText(std::string_view utf8, bool parse) {
    if (!readTextFunction_) return nullptr;
    JSContextRef ctx = context_;
    std::vector<JSValueRef> pieces;
    pieces.reserve(utf8.size() / textPiece + 1);
    // Held from the engine's collector until the array holds them.
    struct Held {
        JSContextRef ctx;
        std::vector<JSValueRef>& values;
        ~Held() {
            for (JSValueRef value : values) JSValueUnprotect(ctx, value);
        }
    } held{ctx, pieces};
    for (std::size_t at = 0; at < utf8.size();) {
        std::size_t end = std::min(at + textPiece, utf8.size());
        // Each piece ends before a character's first byte; a run of stray continuation bytes
        // (ill-formed, each replaced alike) may be cut anywhere.
        std::size_t cut = end;
        while (cut > at && cut < utf8.size() && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
        if (cut > at) end = cut;
        JSValueRef piece = JSText::makeValue(ctx, utf8.substr(at, end - at));
        if (!piece) return nullptr;
        JSValueProtect(ctx, piece);
        pieces.push_back(piece);
        at = end;
    }
    JSValueRef exception = nullptr;
    JSObjectRef array = JSObjectMakeArray(ctx, pieces.size(), pieces.data(), &exception);
    if (!array || exception) return nullptr;
    JSValueRef arguments[] = {array, JSValueMakeBoolean(ctx, parse)};
    JSValueRef made = JSObjectCallAsFunction(ctx, readTextFunction_, nullptr, 2, arguments, &exception);
    return exception ? nullptr : made;
}

JSValueRef JSWrapperEnvironment::makeText(std::string_view utf8) {
    if (!isLong(utf8)) return JSText::makeValue(context_, utf8);
    JSValueRef text = readText(utf8, false);
    return text && JSValueIsString(context_, text) ? text : nullptr;
}

JSValueRef JSWrapperEnvironment::makeJSONValue(std::string_view text) {
    if (isLong(text)) {
        JSValueRef parsed = readText(text, true);
        if (!parsed || !JSValueIsObject(context_, parsed)) return nullptr;
        return JSObjectGetPropertyAtIndex(context_, JSValueToObject(context_, parsed, nullptr), 0, nullptr);
    }
    // Plain ASCII, as most JSON is, stays one byte a character in the engine: half the memory of
    // the two-byte form, and its parser reads it faster. A NUL is kept, and refused by the parser.
    JSStringHolder string(JSText::create(text));
    if (!string) return nullptr;
    return JSValueMakeFromJSONString(context_, string.get());
}

std::optional<std::vector<std::uint8_t>> JSWrapperEnvironment::writeJSONText(JSValueRef value, JSValueRef* exception,
                                                                             bool* infinite) {
    if (!writeJSONFunction_) return std::nullopt;
    JSValueRef thrown = nullptr;
    JSValueRef arguments[] = {value, JSValueMakeBoolean(context_, infinite != nullptr)};
    JSValueRef text = JSObjectCallAsFunction(context_, writeJSONFunction_, nullptr, 2, arguments, &thrown);
    if (thrown) {
        if (exception) *exception = thrown;
        return std::nullopt;
    }
    if (infinite) *infinite = false;
    // [the text]: it holds an infinite number, written as one past the range of a double.
    if (infinite && text && JSValueIsObject(context_, text)) {
        *infinite = true;
        text = JSObjectGetPropertyAtIndex(context_, JSValueToObject(context_, text, nullptr), 0, nullptr);
    }
    if (!text || !JSValueIsString(context_, text)) return std::nullopt;
    // Read as UTF-8 straight from the engine's text, which is kept one byte a character when it
    // is ASCII: no two-byte copy of it. The writer escapes lone surrogates, so the strict
    // conversion cannot fail on its text.
    JSStringHolder string(JSValueToStringCopy(context_, text, nullptr));
    if (!string) return std::nullopt;
    if (std::vector<std::uint8_t> ascii; isASCII(text) && JSText::asciiInto(string.get(), ascii)) return ascii;
    const std::size_t capacity = JSStringGetMaximumUTF8CStringSize(string.get());
    const std::unique_ptr<char[]> utf8(new (std::nothrow) char[capacity]);
    if (!utf8) return std::nullopt;
    const std::size_t size = JSStringGetUTF8CString(string.get(), utf8.get(), capacity);
    if (size == 0) return std::nullopt;
    return std::vector<std::uint8_t>(utf8.get(), utf8.get() + size - 1);
}

std::optional<std::string> JSWrapperEnvironment::textOf(JSValueRef value, JSValueRef* exception) {
    if (!JSValueIsString(context_, value) || !isASCII(value)) return JSText::ofValue(context_, value, exception);
    JSStringHolder string(JSValueToStringCopy(context_, value, exception));
    if (!string) return std::nullopt;
    if (std::string ascii; JSText::asciiInto(string.get(), ascii)) return ascii;
    return JSText::utf8(string.get());
}

bool JSWrapperEnvironment::isASCII(JSValueRef text) {
    if (!isASCIIFunction_) return false;
    JSValueRef answer = JSObjectCallAsFunction(context_, isASCIIFunction_, nullptr, 1, &text, nullptr);
    return answer && JSValueToBoolean(context_, answer);
}

} // namespace Quorvel
