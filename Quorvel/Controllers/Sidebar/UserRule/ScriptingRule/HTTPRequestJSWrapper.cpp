#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPRequestJSWrapper.h"

#include "CoreTolvan/Util/JSText.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Core/FlowHttpRequest.h"

namespace Quorvel {

using CoreTolvan::JSText;

HTTPRequestJSWrapper::HTTPRequestJSWrapper(JSWrapperEnvironment& env, const FlowHttpRequest& request,
                                           const std::shared_ptr<HandedBodies>& handed)
    : HTTPMessageJSWrapper(env, request, handed), method_(request.method()), urlString_(request.urlString()) {}

JSClassRef HTTPRequestJSWrapper::jsClass() {
    static JSClassRef made = [] {
        using Request = HTTPRequestJSWrapper;
        static const JSStaticValue values[] = {
            {"url", getter<Request, &Request::urlValue>, nullptr, readOnlyMember},
            {"method", getter<Request, &Request::methodValue>, setter<Request, &Request::setMethod>, readWriteMember},
            {nullptr, nullptr, nullptr, 0},
        };
        return JSWrapperObject::makeClass("HTTPRequestJSWrapper", values, nullptr, HTTPMessageJSWrapper::jsClass());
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
