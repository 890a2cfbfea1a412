#pragma once

#include "CoreTolvan/HTTP/HttpHeaderCollection.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/MessageBodyJSWrapper.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <memory>
#include <optional>
#include <vector>

namespace Quorvel {

class FlowHttpMessage;
class JSWrapperEnvironment;
class NameValueCollection;

// What the request and response objects share. Scripts see the properties of
// HTTPMessageJSWrapperExport: headers and body, both read only. The object holds copies of the
// message's header items, and reaches its (immutable) body through what the call was handed,
// never the message itself; the header collection and the body object are made when the script
// first reads them.
class HTTPMessageJSWrapper : public JSWrapperObject {
public:
    // HTTPMessageJSWrapperExport, made once per process; the root of the request and response
    // classes.
    static JSClassRef jsClass();

    // The header collection when the script read `headers`; null otherwise.
    NameValueCollection* theHeaders(JSContextRef ctx) const;
    // The body object's state: null when the message has no body.
    MessageBodyJSWrapper* body(JSContextRef ctx) const;
    // The call was read back (MessageBodyJSWrapper::callEnded).
    void callEnded(JSContextRef ctx) const;

    // `headers` and `body` as scripts read them.
    JSValueRef headersValue(JSContextRef ctx);
    JSValueRef bodyValue(JSContextRef ctx);

protected:
    HTTPMessageJSWrapper(JSWrapperEnvironment& env, const FlowHttpMessage& message,
                         const std::shared_ptr<HandedBodies>& handed);

    JSWrapperEnvironment& env_;

private:
    CoreTolvan::HttpHeaderCollection headers_;
    // Until the script reads `body`, the body's state waits here; then its script object owns it.
    std::unique_ptr<MessageBodyJSWrapper> pendingBody_;
    JSObjectRef bodyObject_ = nullptr;  // kept alive by this object
    JSObjectRef theHeaders_ = nullptr;  // kept alive by this object
};

} // namespace Quorvel
