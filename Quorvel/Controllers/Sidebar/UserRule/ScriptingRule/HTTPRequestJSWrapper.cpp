#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPRequestJSWrapper.h"

#include "CoreTolvan/Util/JSText.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Core/FlowHttpRequest.h"

namespace Quorvel {

using CoreTolvan::JSText;

namespace {

HTTPRequestJSWrapper& requestOf(JSContextRef ctx, JSObjectRef object) {
    auto* request = JSWrapperObject::of<HTTPRequestJSWrapper>(ctx, object);
    if (!request) throw JSExceptionThrown{makeScriptError(ctx, "Not an HTTP request.")};
    return *request;
}

template <JSValueRef (HTTPRequestJSWrapper::*Getter)(JSContextRef)>
JSValueRef getter(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception) {
    return runScriptCallback(ctx, exception, [&] { return (requestOf(ctx, object).*Getter)(ctx); });
}

bool methodSetter(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef value, JSValueRef* exception) {
    return runScriptSetter(ctx, exception, [&] { requestOf(ctx, object).setMethod(ctx, value); });
}

} // namespace

HTTPRequestJSWrapper::HTTPRequestJSWrapper(JSWrapperEnvironment& env, const FlowHttpRequest& request)
    : HTTPMessageJSWrapper(env, request), method_(request.method()), urlString_(request.urlString()) {}

JSClassRef HTTPRequestJSWrapper::jsClass() {
    static JSClassRef made = [] {
        constexpr JSPropertyAttributes readWrite = kJSPropertyAttributeDontDelete;
        constexpr JSPropertyAttributes readOnly = kJSPropertyAttributeDontDelete | kJSPropertyAttributeReadOnly;
        static const JSStaticValue values[] = {
            {"url", getter<&HTTPRequestJSWrapper::urlValue>, nullptr, readOnly},
            {"method", getter<&HTTPRequestJSWrapper::methodValue>, methodSetter, readWrite},
            {nullptr, nullptr, nullptr, 0},
        };
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "HTTPRequestJSWrapper";
        definition.parentClass = HTTPMessageJSWrapper::jsClass();
        definition.staticValues = values;
        // The root class's finalizer frees the state.
        return JSClassCreate(&definition);
    }();
    return made;
}

std::optional<std::string> HTTPRequestJSWrapper::urlText(JSContextRef ctx) const {
    if (!theURL_) return std::nullopt;
    JSValueRef exception = nullptr;
    auto text = JSText::ofValue(ctx, theURL_, &exception);
    throwIfException(exception);
    return text;
}

JSValueRef HTTPRequestJSWrapper::urlValue(JSContextRef ctx) {
    if (theURL_) return theURL_;
    JSValueRef exception = nullptr;
    JSObjectRef urlClass = env_.whatwgURLClass(&exception);
    throwIfException(exception);
    if (!urlClass) return nullptr;
    JSValueRef argument = JSText::makeValue(ctx, urlString_);
    if (!argument) throw JSExceptionThrown{makeScriptError(ctx, "The URL is too long.")};
    JSObjectRef url = JSObjectCallAsConstructor(ctx, urlClass, 1, &argument, &exception);
    throwIfException(exception);
    env_.retain(jsObject(), "url", url);
    theURL_ = url;
    return url;
}

JSValueRef HTTPRequestJSWrapper::methodValue(JSContextRef ctx) {
    return JSText::makeValue(ctx, method_);
}

void HTTPRequestJSWrapper::setMethod(JSContextRef ctx, JSValueRef value) {
    JSValueRef exception = nullptr;
    auto text = JSText::ofValue(ctx, value, &exception);
    throwIfException(exception);
    method_ = text.value_or(std::string());
}

} // namespace Quorvel
