#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CoreTolvan/HTTP/HTTPRequestHead.h"
#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "CoreTolvan/HTTP/HttpHeaderCollection.h"
#include "CoreTolvan/HTTP/HttpVersion.h"

namespace CoreTolvan {

// Receives the bytes of one message, in order.
class HTTPWriterDelegate {
public:
    virtual ~HTTPWriterDelegate() = default;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    virtual void didEnd() = 0;
};

// Puts one HTTP/1.x message on the wire: one head, any number of body pieces, end. Every head
// is normalised the same way: Proxy-Connection and Connection "close", no Content-Encoding, and
// the length fields made to agree with the chosen framing. Used from one thread or serial queue.
class HTTPWriter {
public:
    struct BodyType {
        enum class Kind { contentLength, chunked };
        Kind kind = Kind::contentLength;
        std::size_t length = 0; // for contentLength

        static BodyType contentLength(std::size_t length) { return {Kind::contentLength, length}; }
        static BodyType chunked() { return {Kind::chunked, 0}; }
        bool isChunked() const { return kind == Kind::chunked; }
        bool operator==(const BodyType&) const = default;
    };

    enum class State {
        writingBody, // the head is written; bodyType() tells the framing
        inital,      // nothing written yet
        end,         // the message is finished
    };

    // A call in the wrong state. Nothing was written and the state is unchanged.
    class TimingError : public std::logic_error {
    public:
        TimingError();
    };

    // A start-line part or a header name or value holding CR, LF or NUL, which would split the
    // message. Nothing was written and the state is unchanged.
    class InvalidHeadError : public std::invalid_argument {
    public:
        explicit InvalidHeadError(const std::string& what) : std::invalid_argument(what) {}
    };

    // The delegate is held weakly: once it is gone, bytes go nowhere but the state still advances.
    // requestHttpVersion: the version of the request this message answers; for a request, its own.
    // answersHeadRequest: the response answers HEAD, so none of its body bytes go out.
    HTTPWriter(std::weak_ptr<HTTPWriterDelegate> delegate, HttpVersion requestHttpVersion,
               bool answersHeadRequest = false);
    virtual ~HTTPWriter() = default;
    HTTPWriter(const HTTPWriter&) = delete;
    HTTPWriter& operator=(const HTTPWriter&) = delete;

    State state() const { return state_; }
    // The framing of the body; nothing before the head, or when the caller chose none.
    std::optional<BodyType> bodyType() const { return bodyType_; }
    const HttpVersion& requestHttpVersion() const { return requestHttpVersion_; }

    // "HTTP/1.1 100 Continue" CR LF CR LF. Sent straight to the delegate, outside the state machine.
    static std::span<const std::uint8_t> continueResponseData();

    // An answer with this status has no content, whatever its head says: 1xx, 204, 205 and 304.
    static bool statusHasNoContent(std::uint32_t statusCode);
    // The length fields of an answer with such a status: none for 1xx and 204; a 304 keeps the
    // Content-Length of the representation it stands for; a 205, whose status does not end its
    // message at the head, states Content-Length 0. None has a transfer coding.
    static void frameWithoutContent(HttpHeaderCollection& headers, std::uint32_t statusCode);

    // Method in upper case, the url as given, requestHttpVersion.
    virtual void writeRequestHead(std::string_view method, std::string_view url,
                                  std::optional<HttpHeaderCollection> headers,
                                  std::optional<BodyType> bodyType);
    // The version echoes requestHttpVersion when both numbers are 0 or 1, else HTTP/1.1. Without
    // a reason phrase the standard one, or "Unknown"; an empty one is written empty. A status
    // without content is framed as such whatever the body type (frameWithoutContent), and the
    // answer to HEAD keeps the framing asked for; neither sends body bytes.
    virtual void writeResponseHead(std::uint32_t statusCode, std::optional<std::string_view> reasonPhrase,
                                   std::optional<HttpHeaderCollection> headers,
                                   std::optional<BodyType> bodyType);
    // The common part: the start line (with its CR LF), the normalised header lines, the blank line.
    // Without a body type the caller's length fields stay as given.
    virtual void writeHead(std::span<const std::uint8_t> startLine, std::optional<HttpHeaderCollection> headers,
                           std::optional<BodyType> bodyType);
    // One body piece: one chunk in chunked framing (an empty piece writes nothing there), else as
    // is; nothing for a response without content.
    virtual void writeBody(std::span<const std::uint8_t> bytes);
    // The last chunk in chunked framing, then the delegate's didEnd.
    virtual void end();
    // A whole buffered response: length framing with the body's size, except for the answer to
    // a HEAD request, whose length fields go out untouched.
    virtual void writeResponse(const HTTPResponseHead& head, std::span<const std::uint8_t> body,
                               bool isHeadRequest);

    // An HTTP/1.1 response with length framing, as bytes. Throws only InvalidHeadError.
    static std::vector<std::uint8_t> serializeResponse(std::uint32_t statusCode, std::string_view reasonPhrase,
                                                       std::optional<HttpHeaderCollection> headers,
                                                       std::span<const std::uint8_t> body);
    // A request in the head's own version with length framing, as bytes. Throws only InvalidHeadError.
    static std::vector<std::uint8_t> serializeRequest(const HTTPRequestHead& head, std::span<const std::uint8_t> body);

    // The check every head passes before it is written, for a request head that goes out by
    // other means (the upstream client): throws InvalidHeadError when the method, the URL or a
    // header name or value holds CR, LF or NUL.
    static void checkRequestHead(const HTTPRequestHead& head);

private:
    void send(std::span<const std::uint8_t> bytes);

    State state_ = State::inital;
    std::optional<BodyType> bodyType_;
    std::weak_ptr<HTTPWriterDelegate> delegate_;
    HttpVersion requestHttpVersion_;
    bool answersHeadRequest_ = false;
    // The head written answers HEAD or has a status without content: no body byte follows it.
    bool withoutContent_ = false;
};

} // namespace CoreTolvan
