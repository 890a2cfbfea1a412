#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPMessageJSWrapper.h"

#include <cstdint>

namespace Quorvel {

class FlowHttpResponse;

// The response object. Scripts see the properties of HTTPResponseJSWrapperExport, which refines
// HTTPMessageJSWrapperExport: statusCode (read and write, a final status: a whole number from 200
// to 999).
class HTTPResponseJSWrapper : public HTTPMessageJSWrapper {
public:
    HTTPResponseJSWrapper(JSWrapperEnvironment& env, const FlowHttpResponse& response,
                          const std::shared_ptr<HandedBodies>& handed);

    // HTTPResponseJSWrapperExport, made once per process.
    static JSClassRef jsClass();

    std::uint32_t statusCode() const { return statusCode_; }

    JSValueRef statusCodeValue(JSContextRef ctx);
    void setStatusCode(JSContextRef ctx, JSValueRef value);

private:
    std::uint32_t statusCode_;
};

} // namespace Quorvel
