#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPResponseJSWrapper.h"

#include "Quorvel/Core/FlowHttpResponse.h"

#include <cmath>

namespace Quorvel {

namespace {

HTTPResponseJSWrapper& responseOf(JSContextRef ctx, JSObjectRef object) {
    auto* response = JSWrapperObject::of<HTTPResponseJSWrapper>(ctx, object);
    if (!response) throw JSExceptionThrown{makeScriptError(ctx, "Not an HTTP response.")};
    return *response;
}

JSValueRef statusCodeGetter(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception) {
    return runScriptCallback(ctx, exception, [&] { return responseOf(ctx, object).statusCodeValue(ctx); });
}

bool statusCodeSetter(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef value, JSValueRef* exception) {
    return runScriptSetter(ctx, exception, [&] { responseOf(ctx, object).setStatusCode(ctx, value); });
}

// The engine's conversion to an unsigned 32-bit integer (ToUint32).
std::uint32_t toUint32(double number) {
    if (!std::isfinite(number)) return 0;
    double wrapped = std::fmod(std::trunc(number), 4294967296.0);
    if (wrapped < 0) wrapped += 4294967296.0;
    return static_cast<std::uint32_t>(wrapped);
}

} // namespace

HTTPResponseJSWrapper::HTTPResponseJSWrapper(JSWrapperEnvironment& env, const FlowHttpResponse& response)
    : HTTPMessageJSWrapper(env, response), statusCode_(response.statusCode()) {}

JSClassRef HTTPResponseJSWrapper::jsClass() {
    static JSClassRef made = [] {
        static const JSStaticValue values[] = {
            {"statusCode", statusCodeGetter, statusCodeSetter, kJSPropertyAttributeDontDelete},
            {nullptr, nullptr, nullptr, 0},
        };
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "HTTPResponseJSWrapper";
        definition.parentClass = HTTPMessageJSWrapper::jsClass();
        definition.staticValues = values;
        // The root class's finalizer frees the state.
        return JSClassCreate(&definition);
    }();
    return made;
}

JSValueRef HTTPResponseJSWrapper::statusCodeValue(JSContextRef ctx) {
    return JSValueMakeNumber(ctx, statusCode_);
}

void HTTPResponseJSWrapper::setStatusCode(JSContextRef ctx, JSValueRef value) {
    JSValueRef exception = nullptr;
    const double number = JSValueToNumber(ctx, value, &exception);
    throwIfException(exception);
    statusCode_ = toUint32(number);
}

} // namespace Quorvel
