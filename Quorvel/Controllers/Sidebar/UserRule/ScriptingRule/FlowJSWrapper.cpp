#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/FlowJSWrapper.h"

#include "CoreTolvan/Util/JSText.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Core/Flow.h"

namespace Quorvel {

using CoreTolvan::JSText;

namespace {

JSValueRef logMethod(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argumentCount,
                     const JSValueRef arguments[], JSValueRef* exception) {
    return runScriptCallback(ctx, exception, [&]() -> JSValueRef {
        stateOf<FlowJSWrapper>(ctx, thisObject).log(ctx, argumentCount, arguments);
        return nullptr;
    });
}

// Makes the script object of a waiting state and keeps it alive with its owner.
template <typename State>
JSObjectRef adopt(JSContextRef ctx, JSWrapperEnvironment& env, JSObjectRef owner, const char* slot,
                  std::unique_ptr<State>& pending) {
    JSObjectRef object = JSWrapperObject::make(ctx, State::jsClass(), std::move(pending));
    env.retain(owner, slot, object);
    return object;
}

} // namespace

FlowJSWrapper::FlowJSWrapper(JSWrapperEnvironment& env, const Flow& flow, const std::shared_ptr<HandedBodies>& handed)
    : env_(env), pendingRequest_(std::make_unique<HTTPRequestJSWrapper>(env, *flow.request(), handed)) {
    if (flow.response()) pendingResponse_ = std::make_unique<HTTPResponseJSWrapper>(env, *flow.response(), handed);
}

JSObjectRef FlowJSWrapper::make(JSContextRef ctx, JSWrapperEnvironment& env, const Flow& flow,
                                const std::shared_ptr<HandedBodies>& handed) {
    return JSWrapperObject::make(ctx, jsClass(), std::make_unique<FlowJSWrapper>(env, flow, handed));
}

void FlowJSWrapper::callEnded(JSContextRef ctx) const {
    if (const auto* state = request(ctx)) state->callEnded(ctx);
    if (const auto* state = response(ctx)) state->callEnded(ctx);
}

JSClassRef FlowJSWrapper::jsClass() {
    static JSClassRef made = [] {
        static const JSStaticValue values[] = {
            {"request", getter<FlowJSWrapper, &FlowJSWrapper::requestValue>, nullptr, readOnlyMember},
            {"response", getter<FlowJSWrapper, &FlowJSWrapper::responseValue>, nullptr, readOnlyMember},
            {nullptr, nullptr, nullptr, 0},
        };
        static const JSStaticFunction functions[] = {
            {"log", logMethod, readWriteMember},
            {nullptr, nullptr, 0},
        };
        return JSWrapperObject::makeClass("FlowJSWrapper", values, functions);
    }();
    return made;
}

HTTPRequestJSWrapper* FlowJSWrapper::request(JSContextRef ctx) const {
    return requestObject_ ? of<HTTPRequestJSWrapper>(ctx, requestObject_) : pendingRequest_.get();
}

HTTPResponseJSWrapper* FlowJSWrapper::response(JSContextRef ctx) const {
    return responseObject_ ? of<HTTPResponseJSWrapper>(ctx, responseObject_) : pendingResponse_.get();
}

JSValueRef FlowJSWrapper::requestValue(JSContextRef ctx) {
    if (!requestObject_ && pendingRequest_) requestObject_ = adopt(ctx, env_, jsObject(), "request", pendingRequest_);
    return requestObject_;
}

JSValueRef FlowJSWrapper::responseValue(JSContextRef ctx) {
    if (!responseObject_ && pendingResponse_) {
        responseObject_ = adopt(ctx, env_, jsObject(), "response", pendingResponse_);
    }
    return responseObject_;
}

void FlowJSWrapper::log(JSContextRef ctx, size_t argumentCount, const JSValueRef arguments[]) {
    std::string line;
    bool first = true;
    for (size_t i = 0; i < argumentCount; ++i) {
        // A conversion that throws is handed on: the time limit's termination must reach the
        // engine, and the script learns why its value has no text.
        JSValueRef exception = nullptr;
        auto text = JSText::ofValue(ctx, arguments[i], &exception);
        throwIfException(exception);
        if (!text) continue;
        if (!first) line.push_back(' ');
        line.append(*text);
        first = false;
    }
    logs_.push_back(std::move(line));
}

} // namespace Quorvel
