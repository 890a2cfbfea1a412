#include "CoreTolvan/HTTP/ContentTypeScript.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <JavaScriptCore/JavaScript.h>

#include <mutex>

namespace CoreTolvan {

namespace {

bool isPlainObject(JSContextRef ctx, JSValueRef value) {
    if (!value || !JSValueIsObject(ctx, value) || JSValueIsArray(ctx, value)) return false;
    JSObjectRef object = JSValueToObject(ctx, value, nullptr);
    return object && !JSObjectIsFunction(ctx, object);
}

} // namespace

struct ContentTypeScript::Impl {
    // JavaScriptCore locks its own engine per call; this keeps whole parses (call, then reading
    // the answer's properties) from interleaving across threads.
    std::mutex mutex;
    JSGlobalContextRef context = nullptr;
    JSObjectRef parseFunction = nullptr; // protected from collection while the context lives
};

ContentTypeScript::ContentTypeScript(std::string_view source) : impl_(std::make_unique<Impl>()) {
    ScriptTimeLimit::prepareEngine();
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    impl_->context = ctx;
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JSValueRef exception = nullptr;
    {
        JSStringHolder name("exports");
        JSObjectSetProperty(ctx, global, name.get(), JSObjectMake(ctx, nullptr, nullptr), kJSPropertyAttributeNone,
                            &exception);
    }
    if (exception) {
        log("content-type script: cannot make \"exports\"");
        return;
    }
    JSStringHolder script(JSText::create(source));
    if (!script) return;
    JSEvaluateScript(ctx, script.get(), nullptr, nullptr, 1, &exception);
    if (exception) {
        log("content-type script: evaluation failed");
        return;
    }
    JSStringHolder expression("exports.parse");
    JSValueRef function = JSEvaluateScript(ctx, expression.get(), nullptr, nullptr, 1, &exception);
    if (exception || !function || !JSValueIsObject(ctx, function)) {
        log("content-type script: no exports.parse");
        return;
    }
    JSObjectRef object = JSValueToObject(ctx, function, nullptr);
    if (!object || !JSObjectIsFunction(ctx, object)) {
        log("content-type script: exports.parse is not a function");
        return;
    }
    JSValueProtect(ctx, object);
    impl_->parseFunction = object;
}

ContentTypeScript::~ContentTypeScript() {
    if (impl_->parseFunction) JSValueUnprotect(impl_->context, impl_->parseFunction);
    JSGlobalContextRelease(impl_->context);
}

ContentTypeScript& ContentTypeScript::shared() {
    // Never released: parses may still run on other threads while the process exits.
    static ContentTypeScript* instance = [] {
        auto source = Bundle::data("content-type", "js", "JavaScripts");
        if (!source) log("content-type script: missing from the bundle");
        return new ContentTypeScript(source.value_or(std::string_view()));
    }();
    return *instance;
}

bool ContentTypeScript::hasParseFunction() const {
    return impl_->parseFunction != nullptr;
}

std::optional<ContentTypeScript::Result> ContentTypeScript::parse(std::string_view value) {
    if (!impl_->parseFunction) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    JSContextRef ctx = impl_->context;

    JSStringHolder argumentText(JSText::create(value));
    if (!argumentText) return std::nullopt;
    JSValueRef argument = JSValueMakeString(ctx, argumentText.get());
    JSValueRef exception = nullptr;
    JSValueRef answer = JSObjectCallAsFunction(ctx, impl_->parseFunction, nullptr, 1, &argument, &exception);
    if (exception || !isPlainObject(ctx, answer)) return std::nullopt;
    JSObjectRef answerObject = JSValueToObject(ctx, answer, nullptr);

    JSStringHolder typeName("type");
    JSValueRef type = JSObjectGetProperty(ctx, answerObject, typeName.get(), &exception);
    if (exception || !type || !JSValueIsString(ctx, type)) return std::nullopt;
    JSStringHolder parametersName("parameters");
    JSValueRef parameters = JSObjectGetProperty(ctx, answerObject, parametersName.get(), &exception);
    if (exception || !isPlainObject(ctx, parameters)) return std::nullopt;

    Result result;
    {
        JSStringHolder typeText(JSValueToStringCopy(ctx, type, &exception));
        if (exception || !typeText) return std::nullopt;
        result.type = JSText::utf8(typeText.get());
    }
    JSObjectRef parametersObject = JSValueToObject(ctx, parameters, nullptr);
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, parametersObject);
    const size_t count = JSPropertyNameArrayGetCount(names);
    bool wellFormed = true;
    for (size_t i = 0; i < count && wellFormed; ++i) {
        JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i); // owned by the array
        JSValueRef parameter = JSObjectGetProperty(ctx, parametersObject, name, &exception);
        if (exception || !parameter || !JSValueIsString(ctx, parameter)) {
            wellFormed = false;
            break;
        }
        JSStringHolder parameterText(JSValueToStringCopy(ctx, parameter, &exception));
        if (exception || !parameterText) {
            wellFormed = false;
            break;
        }
        result.parameters.insert_or_assign(JSText::utf8(name), JSText::utf8(parameterText.get()));
    }
    JSPropertyNameArrayRelease(names);
    if (!wellFormed) return std::nullopt;
    return result;
}

} // namespace CoreTolvan
