#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPRequestJSWrapper.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPResponseJSWrapper.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"

#include <memory>
#include <string>
#include <vector>

namespace Quorvel {

class Flow;
class JSWrapperEnvironment;

// The flow object handed to onRequest and onResponse. Scripts see the members of
// FlowJSWrapperExport: request and response (read only; response is undefined while the flow
// has none) and log(...).
//
// Made afresh for every call from copies of the flow's messages, whose bodies it reaches through
// what the call was handed; the request and response objects are made when the script first reads
// them. An object the script keeps for a later call still works, on its own stale copies without
// the bodies, and changes nothing of later flows.
class FlowJSWrapper : public JSWrapperObject {
public:
    // The script object for the flow; its messages' bodies are handed to `handed`.
    static JSObjectRef make(JSContextRef ctx, JSWrapperEnvironment& env, const Flow& flow,
                            const std::shared_ptr<HandedBodies>& handed);
    // FlowJSWrapperExport, made once per process.
    static JSClassRef jsClass();

    // The states of the request and response objects, whether or not the script read them;
    // the response is null when the flow had none.
    HTTPRequestJSWrapper* request(JSContextRef ctx) const;
    HTTPResponseJSWrapper* response(JSContextRef ctx) const;
    // The lines `log` wrote, in order.
    const std::vector<std::string>& logs() const { return logs_; }
    // The call was read back: the views the program held for it go (MessageBodyJSWrapper::callEnded).
    void callEnded(JSContextRef ctx) const;

    JSValueRef requestValue(JSContextRef ctx);
    JSValueRef responseValue(JSContextRef ctx);
    void log(JSContextRef ctx, size_t argumentCount, const JSValueRef arguments[]);

    FlowJSWrapper(JSWrapperEnvironment& env, const Flow& flow, const std::shared_ptr<HandedBodies>& handed);

private:
    JSWrapperEnvironment& env_;
    // Until the script reads them, the states wait here; then their script objects own them.
    std::unique_ptr<HTTPRequestJSWrapper> pendingRequest_;
    std::unique_ptr<HTTPResponseJSWrapper> pendingResponse_;
    JSObjectRef requestObject_ = nullptr;  // kept alive by this object
    JSObjectRef responseObject_ = nullptr; // kept alive by this object
    std::vector<std::string> logs_;
};

} // namespace Quorvel
