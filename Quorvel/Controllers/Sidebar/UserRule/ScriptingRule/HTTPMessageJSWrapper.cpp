#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPMessageJSWrapper.h"

#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/NameValueCollection.h"
#include "Quorvel/Core/FlowHttpMessage.h"

namespace Quorvel {

HTTPMessageJSWrapper::HTTPMessageJSWrapper(JSWrapperEnvironment& env, const FlowHttpMessage& message,
                                           const std::shared_ptr<HandedBodies>& handed)
    : env_(env), headers_(message.headers()) {
    // Read once: a body still arriving is read anew at every reading.
    if (auto body = message.bodyNow()) {
        pendingBody_ = std::make_unique<MessageBodyJSWrapper>(env, handed, handed->hand(std::move(body)));
    }
}

JSClassRef HTTPMessageJSWrapper::jsClass() {
    static JSClassRef made = [] {
        using Message = HTTPMessageJSWrapper;
        static const JSStaticValue values[] = {
            {"headers", getter<Message, &Message::headersValue>, nullptr, readOnlyMember},
            {"body", getter<Message, &Message::bodyValue>, nullptr, readOnlyMember},
            {nullptr, nullptr, nullptr, 0},
        };
        return JSWrapperObject::makeClass("HTTPMessageJSWrapper", values, nullptr);
    }();
    return made;
}

NameValueCollection* HTTPMessageJSWrapper::theHeaders(JSContextRef ctx) const {
    return theHeaders_ ? of<NameValueCollection>(ctx, theHeaders_) : nullptr;
}

MessageBodyJSWrapper* HTTPMessageJSWrapper::body(JSContextRef ctx) const {
    return bodyObject_ ? of<MessageBodyJSWrapper>(ctx, bodyObject_) : pendingBody_.get();
}

void HTTPMessageJSWrapper::callEnded(JSContextRef ctx) const {
    if (auto* state = body(ctx)) state->callEnded();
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
