#pragma once

#include "tests/Support/Waiting.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TolvanTest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as a local origin received it.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::string version;
    Headers headers;
    std::string rawHead; // request line, header lines and the blank line, as they crossed the wire
    std::string body;    // transfer coding removed; of one answered early and cut, what came with the head
    bool chunked = false;
    std::size_t orderOnConnection = 0; // 0 for the first request its connection carried
    std::size_t connection = 0;        // which connection carried it: 0 for the first the origin accepted
    bool whole = true;                 // false when the origin cut the connection before the request was whole

    // The first field of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

// What a local origin does with a request: bytes to write, each after an optional pause, then
// keep the connection for the next request, close it, reset it, or hold it open without a word.
struct Reply {
    enum class End { keepAlive, close, hold, reset };
    struct Step {
        std::string bytes;
        std::chrono::milliseconds delay{0};
        // When set, the step waits until it holds (asked every few milliseconds), or at most
        // `gateLimit`, before it writes. The limit outlasts a test's own wait for what opens the
        // gate: a gate that gave up first would send the rest before the test had seen the state
        // it waited for, and the test would then wait in vain.
        std::function<bool()> gate = nullptr;
        std::chrono::milliseconds gateLimit = eventTimeout + std::chrono::seconds(30);
    };

    std::vector<Step> steps;
    End end = End::keepAlive;
    // With keepAlive: once the connection has been idle this long after the response, the origin
    // answers "408 Request Timeout" unasked and closes it, as servers do whose keep-alive time ran
    // out. Whatever arrives after that is read and dropped.
    std::optional<std::chrono::milliseconds> timeOutWhenIdle = std::nullopt;

    // A response with length framing.
    static Reply fixed(int status, std::string body, Headers headers = {}, std::string reason = "OK");
    // A chunked response, one chunk per piece, with optional trailer lines ("Name: value\r\n"...).
    static Reply chunked(int status, std::vector<std::string> pieces, Headers headers = {}, std::string trailer = {});
    // The body gzip-coded, with Content-Encoding gzip and length framing.
    static Reply gzip(int status, const std::string& body, Headers headers = {});
    // Any bytes, then the given end.
    static Reply raw(std::string bytes, End end = End::close);
    // Closes the connection without a byte.
    static Reply closeWithoutAnswer();
    // Resets the connection (RST) without a byte.
    static Reply resetWithoutAnswer();
    // Never answers; the connection stays open until the client or the server ends it.
    static Reply noAnswer();

    // Puts an interim head ("HTTP/1.1 100 Continue\r\n\r\n" and the like) before the response.
    Reply withInterim(std::string interimHead) &&;
    // Writes the response in pieces of `pieceSize` bytes with a pause before each after the first.
    Reply slowly(std::size_t pieceSize, std::chrono::milliseconds pause) &&;
    // Sets `timeOutWhenIdle`.
    Reply thenTimeOutWhenIdle(std::chrono::milliseconds idle) &&;
};

// A local HTTP/1.1 origin on 127.0.0.1 with an ephemeral port, run by its own thread. It
// records every request and answers as its handler says; keep-alive connections serve
// several requests. With `tls` it speaks HTTPS with a self-signed certificate for 127.0.0.1.
class OriginServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    explicit OriginServer(Handler handler, bool tls = false);
    ~OriginServer();
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:port" + path (https with TLS).
    std::string url(std::string_view path = "/") const;

    void setHandler(Handler handler);
    // Whether requests() keeps the bodies (the handler always has them): a test that sends
    // gigabytes through keeps none.
    void setKeepsBodies(bool keeps);
    // TCP_NODELAY on the connections accepted from now on, as most servers set it. Without it
    // (the system's default) a small write waits while earlier bytes are unacknowledged, such
    // as the TLS session tickets sent after the handshake.
    void setNoDelay(bool noDelay);
    // Where the origin cuts a request off, before it has read it whole: with a reset (RST) at its
    // head, or half-way through its body (a request without a Content-Length body is cut at its
    // head). Such a request is recorded with what was read of it, `whole` false; the handler is
    // not asked.
    enum class Cut { none, resetAtHead, resetHalfwayThroughBody };
    using Cutter = std::function<Cut(const ReceivedRequest&)>;
    void setCut(Cutter cut);
    // Where the origin answers as soon as it has read a request's head, before its body, as
    // servers do that refuse an upload or need none of it. The answer's end then says what becomes
    // of the body: keepAlive reads and drops it and serves the connection on (the request is
    // recorded with it), close and reset end the connection without reading it. No answer from
    // `answer` leaves the request to the handler.
    using EarlyAnswer = std::function<std::optional<Reply>(const ReceivedRequest& head)>;
    void setEarlyAnswer(EarlyAnswer answer);
    std::vector<ReceivedRequest> requests() const;
    // Waits until at least `count` requests arrived; false on timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = eventTimeout) const;
    std::size_t connectionCount() const;
    std::size_t openConnectionCount() const;
    // The 408 answers written to idle connections so far.
    std::size_t idleTimeoutCount() const;
    // Waits until no connection is open; false on timeout.
    bool waitForNoOpenConnections(std::chrono::milliseconds timeout = eventTimeout) const;
    // Closes every connection that waits for its next request, as a server does when its
    // keep-alive time runs out (over TLS with a close_notify first).
    void closeIdleConnections();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Echoes every byte back, plain or over TLS (self-signed), on 127.0.0.1 with an ephemeral port.
class EchoServer {
public:
    explicit EchoServer(bool tls = false);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const;
    std::size_t connectionCount() const;
    std::size_t openConnectionCount() const;
    bool waitForNoOpenConnections(std::chrono::milliseconds timeout = eventTimeout) const;
    // Everything received so far on every connection, in order of arrival.
    std::string received() const;
    // The server name each TLS client sent, empty when it sent none, in order of the handshakes.
    std::vector<std::string> serverNames() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace TolvanTest
