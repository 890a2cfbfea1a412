#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPResponseJSWrapper.h"

#include "CoreTolvan/Util/JSText.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Core/FlowHttpResponse.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace Quorvel {

namespace {

// A value the script gave, as an error names it: a text quoted (and cut short), another plain
// value as the engine writes it, an object as the number it came to.
std::string described(JSContextRef ctx, JSValueRef value, double number) {
    constexpr std::size_t longest = 40;
    if (JSValueIsString(ctx, value)) {
        std::string text = CoreTolvan::JSText::ofValue(ctx, value).value_or("");
        const bool cut = text.size() > longest;
        if (cut) text.resize(longest);
        text = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return cut ? text.substr(0, text.size() - 1) + "...\"" : text;
    }
    JSValueRef plain = JSValueIsObject(ctx, value) ? JSValueMakeNumber(ctx, number) : value;
    return CoreTolvan::JSText::ofValue(ctx, plain).value_or("that value");
}

} // namespace

HTTPResponseJSWrapper::HTTPResponseJSWrapper(JSWrapperEnvironment& env, const FlowHttpResponse& response,
                                             const std::shared_ptr<HandedBodies>& handed)
    : HTTPMessageJSWrapper(env, response, handed), statusCode_(response.statusCode()) {}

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
    // The answer the client gets is a final one: an interim 1xx (100 Continue, 101 Switching
    // Protocols) would be taken for more to come, and anything else is a status line no client
    // reads.
    if (!(number >= FlowHttpResponse::lowestFinalStatus && number <= 999 && number == std::trunc(number))) {
        throw JSExceptionThrown{env_.makeRangeError("statusCode must be " + FlowHttpResponse::finalStatusRange() +
                                                    ", not " + described(ctx, value, number))};
    }
    statusCode_ = static_cast<std::uint32_t>(number);
}

} // namespace Quorvel
