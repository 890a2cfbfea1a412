#include "CoreTolvan/HTTP/ContentTypeScript.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/Log.h"

#include <JavaScriptCore/JavaScript.h>
#include <unicode/ustring.h>

#include <climits>
#include <mutex>
#include <vector>

namespace CoreTolvan {

namespace {

constexpr UChar32 replacementCharacter = 0xFFFD;

// JavaScript strings are UTF-16; ill-formed input on either side becomes U+FFFD.
JSStringRef makeJSString(std::string_view utf8) {
    if (utf8.size() > INT32_MAX / 2) return nullptr;
    std::u16string utf16(utf8.size() + 1, u'\0');
    int32_t units = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &units, utf8.data(),
                         static_cast<int32_t>(utf8.size()), replacementCharacter, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(utf16.data()), static_cast<size_t>(units));
}

std::string toUTF8(JSStringRef string) {
    const size_t units = JSStringGetLength(string);
    if (units == 0 || units > INT32_MAX / 3) return {};
    const auto* chars = reinterpret_cast<const UChar*>(JSStringGetCharactersPtr(string));
    std::string out(units * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, chars, static_cast<int32_t>(units),
                       replacementCharacter, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

struct StringHolder {
    explicit StringHolder(JSStringRef s) : string(s) {}
    explicit StringHolder(const char* s) : string(JSStringCreateWithUTF8CString(s)) {}
    ~StringHolder() {
        if (string) JSStringRelease(string);
    }
    StringHolder(const StringHolder&) = delete;
    StringHolder& operator=(const StringHolder&) = delete;
    JSStringRef string;
};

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
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    impl_->context = ctx;
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JSValueRef exception = nullptr;
    {
        StringHolder name("exports");
        JSObjectSetProperty(ctx, global, name.string, JSObjectMake(ctx, nullptr, nullptr), kJSPropertyAttributeNone,
                            &exception);
    }
    if (exception) {
        log("content-type script: cannot make \"exports\"");
        return;
    }
    StringHolder script(makeJSString(source));
    if (!script.string) return;
    JSEvaluateScript(ctx, script.string, nullptr, nullptr, 1, &exception);
    if (exception) {
        log("content-type script: evaluation failed");
        return;
    }
    StringHolder expression("exports.parse");
    JSValueRef function = JSEvaluateScript(ctx, expression.string, nullptr, nullptr, 1, &exception);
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

    StringHolder argumentText(makeJSString(value));
    if (!argumentText.string) return std::nullopt;
    JSValueRef argument = JSValueMakeString(ctx, argumentText.string);
    JSValueRef exception = nullptr;
    JSValueRef answer = JSObjectCallAsFunction(ctx, impl_->parseFunction, nullptr, 1, &argument, &exception);
    if (exception || !isPlainObject(ctx, answer)) return std::nullopt;
    JSObjectRef answerObject = JSValueToObject(ctx, answer, nullptr);

    StringHolder typeName("type");
    JSValueRef type = JSObjectGetProperty(ctx, answerObject, typeName.string, &exception);
    if (exception || !type || !JSValueIsString(ctx, type)) return std::nullopt;
    StringHolder parametersName("parameters");
    JSValueRef parameters = JSObjectGetProperty(ctx, answerObject, parametersName.string, &exception);
    if (exception || !isPlainObject(ctx, parameters)) return std::nullopt;

    Result result;
    {
        StringHolder typeText(JSValueToStringCopy(ctx, type, &exception));
        if (exception || !typeText.string) return std::nullopt;
        result.type = toUTF8(typeText.string);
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
        StringHolder parameterText(JSValueToStringCopy(ctx, parameter, &exception));
        if (exception || !parameterText.string) {
            wellFormed = false;
            break;
        }
        result.parameters.insert_or_assign(toUTF8(name), toUTF8(parameterText.string));
    }
    JSPropertyNameArrayRelease(names);
    if (!wellFormed) return std::nullopt;
    return result;
}

} // namespace CoreTolvan
