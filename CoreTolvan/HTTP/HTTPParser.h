#pragma once

// Bytes in the HTTP codec: owned bytes are std::vector<std::uint8_t>, views are
// std::span<const std::uint8_t>. Text is std::string holding UTF-8, except header names and
// values, which hold the bytes of the head as they came.

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "CoreTolvan/HTTP/HTTPRequestHead.h"
#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "CoreTolvan/HTTP/HttpMessageType.h"

namespace CoreTolvan {

class HTTPParser;

// The owner's answer to a complete head.
enum class HeadersCompleteIndicator : int {
    Default = 0,                  // the body follows as the head announces it
    NoBody = 1,                   // no body whatever the head says (the answer to HEAD)
    NoBodyOrFurtherResponses = 2, // no body, and the stream after the head is no longer HTTP
};

// Every delegate call runs synchronously inside HTTPParser::execute, in stream order.
class HttpParserDelegateBase {
public:
    virtual ~HttpParserDelegateBase() = default;
    virtual void didBeginMessage(HTTPParser& parser) = 0;
    // The next piece of the body after transfer decoding (chunk framing removed, content coding
    // untouched). The bytes are valid only during the call.
    virtual void didReceiveBody(HTTPParser& parser, std::span<const std::uint8_t> bytes) = 0;
    virtual void didCompleteMessage(HTTPParser& parser) = 0;
};

class HttpRequestParserDelegate : public virtual HttpParserDelegateBase {
public:
    // isUpgrade: a CONNECT request, or an Upgrade field together with a Connection field naming upgrade.
    virtual HeadersCompleteIndicator didReceiveRequestHead(HTTPParser& parser, HTTPRequestHead head,
                                                           bool isUpgrade) = 0;
};

class HttpResponseParserDelegate : public virtual HttpParserDelegateBase {
public:
    virtual HeadersCompleteIndicator didReceiveResponseHead(HTTPParser& parser, HTTPResponseHead head) = 0;
};

// Thrown when the byte stream is not HTTP/1.x or passes the library's limits (a head of more
// than 80 KiB, for one). The parser stays in error: every later execute throws again.
class HttpParserExecuteError : public std::exception {
public:
    HttpParserExecuteError(std::string name, std::string errorDescription);

    const std::string& name() const { return name_; } // the library's symbolic name, "HPE_INVALID_METHOD"
    const std::string& errorDescription() const { return errorDescription_; }
    // "HTTPParser Error (" name ") " errorDescription.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string name_;
    std::string errorDescription_;
    std::string description_;
};

// Turns one byte stream into HTTP/1.x message events: any number of messages, fed in pieces of
// any size. Not thread-safe: one thread or serial queue feeds it.
class HTTPParser {
public:
    // A request parser. The delegate is not owned; it must outlive the parser or be detached
    // with detachDelegate() first.
    explicit HTTPParser(HttpRequestParserDelegate* delegate);
    // A response parser; same rule for the delegate.
    explicit HTTPParser(HttpResponseParserDelegate* delegate);
    // May run inside one of this parser's own callbacks: the rest of that execute call is then
    // dropped and execute returns without throwing.
    ~HTTPParser();
    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;

    HttpMessageType messageType() const { return messageType_; }

    // From now on every event is dropped; heads complete with HeadersCompleteIndicator::Default.
    void detachDelegate();

    // Feeds the next bytes of the stream and returns how many were consumed. Fewer than given
    // only after a head whose stream goes on as another protocol (CONNECT, an upgrade, or the
    // indicator NoBodyOrFurtherResponses): the rest belongs to whatever takes over the stream.
    // No bytes mean the end of the stream, which completes a body that runs until the close.
    // Throws HttpParserExecuteError.
    std::size_t execute(std::span<const std::uint8_t> bytes);

    // The owner's own value; the parser never reads it.
    std::any userData;

private:
    struct Impl;
    const HttpMessageType messageType_;
    // Shared with a running execute, so that the parser can be destroyed from its own callbacks.
    std::shared_ptr<Impl> impl_;
};

} // namespace CoreTolvan
