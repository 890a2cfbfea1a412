#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPResponseJSWrapper.h"

#include "Quorvel/Core/FlowHttpResponse.h"

#include <cmath>

namespace Quorvel {

namespace {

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
        using Response = HTTPResponseJSWrapper;
        static const JSStaticValue values[] = {
            {"statusCode", getter<Response, &Response::statusCodeValue>, setter<Response, &Response::setStatusCode>,
             readWriteMember},
            {nullptr, nullptr, nullptr, 0},
        };
        return JSWrapperObject::makeClass("HTTPResponseJSWrapper", values, nullptr, HTTPMessageJSWrapper::jsClass());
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
