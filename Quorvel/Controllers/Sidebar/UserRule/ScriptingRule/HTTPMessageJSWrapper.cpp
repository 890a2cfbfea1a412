#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPMessageJSWrapper.h"

#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/NameValueCollection.h"
#include "Quorvel/Core/FlowHttpMessage.h"

namespace Quorvel {

namespace {

template <JSValueRef (HTTPMessageJSWrapper::*Getter)(JSContextRef)>
JSValueRef getter(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception) {
    return runScriptCallback(ctx, exception, [&]() -> JSValueRef {
        auto* message = JSWrapperObject::of<HTTPMessageJSWrapper>(ctx, object);
        if (!message) throw JSExceptionThrown{makeScriptError(ctx, "Not an HTTP message.")};
        return (message->*Getter)(ctx);
    });
}

} // namespace

HTTPMessageJSWrapper::HTTPMessageJSWrapper(JSWrapperEnvironment& env, const FlowHttpMessage& message)
    : env_(env), headers_(message.headers()) {
    if (message.body()) pendingBody_ = std::make_unique<MessageBodyJSWrapper>(env, message.body());
}

JSClassRef HTTPMessageJSWrapper::jsClass() {
    static JSClassRef made = [] {
        constexpr JSPropertyAttributes readOnly = kJSPropertyAttributeDontDelete | kJSPropertyAttributeReadOnly;
        static const JSStaticValue values[] = {
            {"headers", getter<&HTTPMessageJSWrapper::headersValue>, nullptr, readOnly},
            {"body", getter<&HTTPMessageJSWrapper::bodyValue>, nullptr, readOnly},
            {nullptr, nullptr, nullptr, 0},
        };
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "HTTPMessageJSWrapper";
        definition.staticValues = values;
        definition.finalize = JSWrapperObject::finalize;
        return JSClassCreate(&definition);
    }();
    return made;
}

NameValueCollection* HTTPMessageJSWrapper::theHeaders(JSContextRef ctx) const {
    return theHeaders_ ? of<NameValueCollection>(ctx, theHeaders_) : nullptr;
}

MessageBodyJSWrapper* HTTPMessageJSWrapper::body(JSContextRef ctx) const {
    return bodyObject_ ? of<MessageBodyJSWrapper>(ctx, bodyObject_) : pendingBody_.get();
}

JSValueRef HTTPMessageJSWrapper::headersValue(JSContextRef ctx) {
    if (theHeaders_) return theHeaders_;
    std::vector<NameValueCollection::NameValue> pairs;
    pairs.reserve(headers_.items.size());
    for (const auto& item : headers_.items) pairs.push_back({item.field, item.value});
    JSObjectRef collection =
        NameValueCollection::make(ctx, std::move(pairs), NameValueCollection::CompareOptions::caseInsensitive);
    env_.retain(jsObject(), "headers", collection);
    theHeaders_ = collection;
    return collection;
}

JSValueRef HTTPMessageJSWrapper::bodyValue(JSContextRef ctx) {
    if (bodyObject_) return bodyObject_;
    if (!pendingBody_) return nullptr;
    JSObjectRef object = JSWrapperObject::make(ctx, MessageBodyJSWrapper::jsClass(), std::move(pendingBody_));
    env_.retain(jsObject(), "body", object);
    bodyObject_ = object;
    return object;
}

} // namespace Quorvel
