#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/HTTPMessageJSWrapper.h"

#include <optional>
#include <string>

namespace Quorvel {

class FlowHttpRequest;

// The request object. Scripts see the properties of HTTPRequestJSWrapperExport, which refines
// HTTPMessageJSWrapperExport: url (read only; a URL object of the whatwg-url library, made on
// first read) and method (read and write).
class HTTPRequestJSWrapper : public HTTPMessageJSWrapper {
public:
    HTTPRequestJSWrapper(JSWrapperEnvironment& env, const FlowHttpRequest& request,
                         const std::shared_ptr<HandedBodies>& handed);

    // HTTPRequestJSWrapperExport, made once per process.
    static JSClassRef jsClass();

    const std::string& method() const { return method_; }
    // The URL object's text (its string conversion, with the script's changes) when the script
    // read `url`; nothing otherwise. Throws JSExceptionThrown when the conversion throws.
    std::optional<std::string> urlText(JSContextRef ctx) const;

    JSValueRef urlValue(JSContextRef ctx);
    JSValueRef methodValue(JSContextRef ctx);
    void setMethod(JSContextRef ctx, JSValueRef value);

private:
    std::string method_;
    std::string urlString_;
    JSValueRef theURL_ = nullptr; // kept alive by this object
};

} // namespace Quorvel
