#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CoreTolvan {

// The HTTP/1.1 upgrade that opens a WebSocket connection (RFC 6455 section 4), for both ends:
// the request a client sends and the 101 answer it checks, the request a server checks and the
// answer it sends. No extension is ever offered or accepted, so frames never carry compressed data.
class WebSocketHandshake {
public:
    // Header fields in wire order; names compare without regard to case.
    using Fields = std::vector<std::pair<std::string, std::string>>;

    enum class Error {
        malformedHead,
        headTooLarge,
        notGetRequest,
        oldHttpVersion,
        missingUpgrade,
        missingConnectionUpgrade,
        badKey,
        unsupportedVersion,
        notSwitchingProtocols,
        badAccept,
        unofferedExtension,
        unofferedProtocol,
    };
    static std::string_view description(Error error);

    struct Request {
        std::string method;
        std::string target;
        int versionMajor = 1;
        int versionMinor = 1;
        Fields fields;
    };
    struct Response {
        int versionMajor = 1;
        int versionMinor = 1;
        int statusCode = 0;
        std::string reason;
        Fields fields;
    };

    // A head read from the start of a byte stream: `incomplete` until its blank line arrived;
    // `length` counts the bytes it took, blank line included, so what follows is frame data.
    template <class Head>
    struct Parsed {
        enum class Status { incomplete, complete, failed };
        Status status = Status::incomplete;
        Head head;
        std::size_t length = 0;
        Error error = Error::malformedHead;
    };

    static constexpr std::size_t defaultMaxHeadLength = 64 * 1024;

    static Parsed<Request> parseRequest(std::string_view bytes, std::size_t maxLength = defaultMaxHeadLength);
    static Parsed<Response> parseResponse(std::string_view bytes, std::size_t maxLength = defaultMaxHeadLength);

    // The value of the first field of that name.
    static std::optional<std::string_view> field(const Fields& fields, std::string_view name);

    // A fresh Sec-WebSocket-Key: 16 bytes from the CSPRNG in base64; none when it fails.
    static std::optional<std::string> generateKey();
    // The Sec-WebSocket-Accept value that answers a key.
    static std::string acceptKey(std::string_view key);

    // Client side. The upgrade request for `target` (origin form) on `host` (the Host value), with
    // `fields` after the handshake's own; fields the handshake owns or that belong to this hop only
    // (Host, Upgrade, Connection, Sec-WebSocket-Key, -Version, -Extensions, -Accept, the framing and
    // proxy fields) and fields that are not well formed are left out. None when the target or host
    // cannot stand in a request head.
    static std::optional<std::string> clientRequest(std::string_view target, std::string_view host,
                                                    const Fields& fields, std::string_view key);
    // Checks a server's answer to a request made with `key` and carrying `requestFields`.
    static std::optional<Error> validateResponse(const Response& response, std::string_view key,
                                                 const Fields& requestFields);

    // Whether the Upgrade fields list websocket among the protocols a request offers.
    static bool offersWebSocket(const Fields& fields);
    // Server side. Checks a client's upgrade request.
    static std::optional<Error> validateRequest(const Request& request);
    // The 101 answer to a request with `clientKey`, with `extraFields` after the handshake's own
    // (left out as for `clientRequest`).
    static std::string serverResponse(std::string_view clientKey, const Fields& extraFields = {});
};

} // namespace CoreTolvan
