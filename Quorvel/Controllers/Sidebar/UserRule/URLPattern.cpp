#include "Quorvel/Controllers/Sidebar/UserRule/URLPattern.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Session/JSONCoding.h"

#include <cstdlib>

namespace Quorvel {

using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;

URLPatternContext::URLPatternContext(std::string_view source) {
    CoreTolvan::ScriptTimeLimit::prepareEngine();
    group_ = JSContextGroupCreate();
    context_ = JSGlobalContextCreateInGroup(group_, nullptr);
    timeLimit_ = std::make_unique<CoreTolvan::ScriptTimeLimit>(group_);
    std::lock_guard lock(mutex_);
    timeLimit_->begin();
    JSStringHolder script(JSText::create(source));
    if (!script) return;
    JSValueRef exception = nullptr;
    JSEvaluateScript(context_, script.get(), nullptr, nullptr, 1, &exception);
    if (exception) {
        CoreTolvan::log("url-pattern script: evaluation failed: %s",
                        JSText::ofValue(context_, exception).value_or("").c_str());
        return;
    }
    JSStringHolder name("UrlPattern");
    JSValueRef constructor = JSObjectGetProperty(context_, JSContextGetGlobalObject(context_), name.get(), &exception);
    if (exception || !constructor || !JSValueIsObject(context_, constructor)) return;
    JSObjectRef object = JSValueToObject(context_, constructor, nullptr);
    if (!object || !JSObjectIsConstructor(context_, object)) return;
    JSValueProtect(context_, object);
    constructor_ = object;
}

URLPatternContext::~URLPatternContext() {
    {
        std::lock_guard lock(mutex_);
        if (constructor_) JSValueUnprotect(context_, constructor_);
    }
    JSGlobalContextRelease(context_);
    JSContextGroupRelease(group_);
}

URLPatternContext& URLPatternContext::shared() {
    // Never released: patterns held by rules live until the process ends.
    static URLPatternContext* instance = [] {
        auto source = CoreTolvan::Bundle::data("url-pattern", "js", "JavaScripts");
        if (!source) {
            CoreTolvan::log("The resource JavaScripts/url-pattern.js is missing from the application.");
            std::abort();
        }
        auto* context = new URLPatternContext(*source);
        if (!context->hasConstructor()) {
            CoreTolvan::log("The url-pattern script defines no UrlPattern constructor.");
            std::abort();
        }
        return context;
    }();
    return *instance;
}

struct URLPattern::Compiled {
    Compiled(URLPatternContext& context, JSObjectRef object) : context(context), object(object) {}
    ~Compiled() {
        std::lock_guard lock(context.mutex_);
        JSValueUnprotect(context.context_, object);
    }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    // Calls the object's method with one argument; nothing when it is not a function, throws or
    // runs out of time. Call with the context's lock, within a sequence begun.
    JSValueRef invoke(const char* method, JSValueRef argument) const {
        JSContextRef ctx = context.context_;
        JSStringHolder name(method);
        JSValueRef exception = nullptr;
        JSValueRef function = JSObjectGetProperty(ctx, object, name.get(), &exception);
        if (exception || !function || !JSValueIsObject(ctx, function)) return nullptr;
        JSObjectRef callable = JSValueToObject(ctx, function, nullptr);
        if (!callable || !JSObjectIsFunction(ctx, callable)) return nullptr;
        JSValueRef answer = JSObjectCallAsFunction(ctx, callable, object, 1, &argument, &exception);
        return exception ? nullptr : answer;
    }

    URLPatternContext& context;
    JSObjectRef object; // protected
};

std::optional<URLPattern> URLPattern::compile(std::string patternString) {
    return compile(std::move(patternString), URLPatternContext::shared());
}

std::optional<URLPattern> URLPattern::compile(std::string patternString, URLPatternContext& context) {
    if (!context.constructor_) return std::nullopt;
    std::lock_guard lock(context.mutex_);
    JSContextRef ctx = context.context_;
    context.timeLimit_->begin();
    JSValueRef argument = JSText::makeValue(ctx, patternString);
    if (!argument) return std::nullopt;
    JSValueRef exception = nullptr;
    JSObjectRef object = JSObjectCallAsConstructor(ctx, context.constructor_, 1, &argument, &exception);
    if (exception || !object) return std::nullopt;
    JSValueProtect(ctx, object);
    auto compiled = std::shared_ptr<const Compiled>(new Compiled(context, object));
    return URLPattern(std::move(compiled), std::move(patternString));
}

URLPattern URLPattern::decode(const JSONValueReader& reader) {
    auto pattern = compile(reader.string());
    if (!pattern) reader.fail(DecodingError::Kind::dataCorrupted, "");
    return std::move(*pattern);
}

std::optional<URLPattern::Values> URLPattern::match(std::string_view text) const {
    URLPatternContext& context = jsPattern_->context;
    std::lock_guard lock(context.mutex_);
    JSContextRef ctx = context.context_;
    context.timeLimit_->begin();
    JSValueRef argument = JSText::makeValue(ctx, text);
    if (!argument) return std::nullopt;
    JSValueRef answer = jsPattern_->invoke("match", argument);
    if (!answer || !JSValueIsObject(ctx, answer)) return std::nullopt;
    JSObjectRef object = JSValueToObject(ctx, answer, nullptr);
    if (!object) return std::nullopt;

    Values values;
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
    const size_t count = JSPropertyNameArrayGetCount(names);
    bool allText = true;
    for (size_t i = 0; i < count; ++i) {
        JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i); // owned by the array
        JSValueRef exception = nullptr;
        JSValueRef value = JSObjectGetProperty(ctx, object, name, &exception);
        if (exception || !value || !JSValueIsString(ctx, value)) {
            allText = false;
            break;
        }
        auto valueText = JSText::ofValue(ctx, value);
        if (!valueText) {
            allText = false;
            break;
        }
        values.insert_or_assign(JSText::utf8(name), std::move(*valueText));
    }
    JSPropertyNameArrayRelease(names);
    if (!allText) return std::nullopt;
    return values;
}

std::optional<std::string> URLPattern::stringify(const Values& values) const {
    URLPatternContext& context = jsPattern_->context;
    std::lock_guard lock(context.mutex_);
    JSContextRef ctx = context.context_;
    context.timeLimit_->begin();
    // Without a prototype, a name the map lacks finds nothing rather than an inherited member.
    JSObjectRef map = JSObjectMake(ctx, nullptr, nullptr);
    JSObjectSetPrototype(ctx, map, JSValueMakeNull(ctx));
    for (const auto& [name, value] : values) {
        JSStringHolder nameText(JSText::create(name));
        JSValueRef valueText = JSText::makeValue(ctx, value);
        if (!nameText || !valueText) return std::nullopt;
        JSValueRef exception = nullptr;
        JSObjectSetProperty(ctx, map, nameText.get(), valueText, kJSPropertyAttributeNone, &exception);
        if (exception) return std::nullopt;
    }
    JSValueRef answer = jsPattern_->invoke("stringify", map);
    if (!answer || !JSValueIsString(ctx, answer)) return std::nullopt;
    return JSText::ofValue(ctx, answer);
}

} // namespace Quorvel
