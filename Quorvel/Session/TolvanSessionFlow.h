#pragma once

#include "CoreTolvan/HTTP/HttpHeaderCollection.h"
#include "CoreTolvan/Util/SharedBytes.h"
#include "Quorvel/Core/FlowDate.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"
#include "Quorvel/Session/HTTPArchive.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

class Flow;
class FlowWebSocket;

// Why a saved flow could not become a live one (TolvanSession::DecodingError).
class TolvanSessionDecodingError : public std::exception {
public:
    enum class Kind {
        // A text message record without "text", or a binary one without "binary".
        webSocketMessageContentMissed,
    };

    explicit TolvanSessionDecodingError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// One flow as a session file keeps it (TolvanSession::Flow): a plain value, copied freely. What
// only matters while a flow is live (its editing state, derived content types, decoded bodies)
// is not kept; the conversion back derives it again from the heads and the bytes.
struct TolvanSessionFlow {
    using Bytes = std::vector<std::uint8_t>;
    using ViewData = std::map<std::string, std::string>;

    struct ConnectionInfo {
        std::string clientAddress;
        std::uint16_t clientPort = 0;
        bool operator==(const ConnectionInfo&) const = default;
    };

    struct Log {
        FlowDate date;
        std::string content;
        bool operator==(const Log&) const = default;
    };

    struct HttpMessage {
        using HeaderItem = CoreTolvan::HttpHeaderItem;

        struct Body {
            // "streamed" and "upgraded" stand for the shared markers of a live body; their bytes
            // are written empty and ignored on reading.
            enum class BodyType { streamed, upgraded, normal };
            BodyType type = BodyType::normal;
            // Shared with the live body: a restored or saved body is held once.
            CoreTolvan::SharedBytes data;
            // How many bytes of a streamed body passed, when known ("size", left out otherwise):
            // the live response's count of transmitted body bytes.
            std::optional<std::int64_t> size = std::nullopt;
            // A "normal" body that holds only what had arrived when its exchange ended, or when
            // the flow was saved ("cutShort", a key older readers skip).
            bool cutShort = false;
            // What let a "streamed" body go ("streamedFor", a key older readers skip). Files that
            // lack it tell it by the flow's log.
            std::optional<FlowHttpMessageBody::StreamedReason> streamedReason = std::nullopt;
            bool operator==(const Body&) const = default;

            // A "normal" body without bytes, made once.
            static const Body& emptyNormal();
            // The body of a HAR response content: Base64 when "encoding" says so, else its text
            // in the charset its message's Content-Type field (its first, `field`) or its MIME
            // type names, UTF-8 by default (see HARBodyText). `size`: the bytes the text stands
            // for, where the file counts them so.
            static Body initFromHARContent(const HTTPArchive::Log::Entry::Response::Content& content,
                                           const std::optional<std::string>& field,
                                           std::optional<std::int64_t> size = std::nullopt);
            // The body of HAR post data: its text, encoded as for a content unless it is marked
            // as bytes one character each.
            static Body initFromHARPostData(const HTTPArchive::Log::Entry::Request::PostData& postData,
                                            const std::optional<std::string>& field,
                                            std::optional<std::int64_t> size = std::nullopt);
        };

        ViewData viewData;
        std::string httpVersion; // "HTTP/1.1"
        std::vector<HeaderItem> headers;
        std::optional<Body> body;
        // The body was not kept for want of memory ("bodyNotKept"): it has no body record, as a
        // message still being received has, which is what readers that know no such key see.
        bool bodyNotKept = false;
    };

    struct HttpRequest {
        HttpMessage message;
        std::string method;
        std::string path; // the whole URL text, not only its path
        std::optional<FlowDate> startDate;
        std::optional<FlowDate> endDate;

        // The request of a HAR entry, without dates. `sizesCountBytes`: its "bodySize" says how
        // many bytes its text stands for (see HTTPArchive::sizesCountBytes).
        static HttpRequest initFromHAR(const HTTPArchive::Log::Entry::Request& request, bool sizesCountBytes = false);
    };

    struct HttpResponse {
        struct WebSocket {
            enum class Sender { client, server };

            struct Message {
                enum class MessageType { text, binary };
                MessageType type = MessageType::text;
                // The payload that matches `type`; the reader accepts a record lacking it.
                std::optional<std::string> text;
                std::optional<Bytes> binary;
                Sender sender = Sender::client;
                FlowDate date;
                bool operator==(const Message&) const = default;
            };

            struct CloseMessage {
                std::uint16_t code = 1000;
                std::optional<std::string> reason;
                Sender sender = Sender::client;
                FlowDate date;
                bool operator==(const CloseMessage&) const = default;
            };

            std::vector<Message> messages;
            std::optional<CloseMessage> closeMessage;
            // Messages that passed without being kept for want of memory ("messagesNotKept").
            std::int64_t messagesNotKept = 0;
        };

        HttpMessage message;
        std::optional<WebSocket> webSocket;
        std::uint32_t status = 0;
        std::string reason;
        std::optional<FlowDate> headDate;
        std::optional<FlowDate> endDate;

        // The response of a HAR entry, without dates; nothing when its status is absent or 0.
        // Its content's "size" counts the bytes its text stands for, in every file that gives it
        // (browsers' too), so that a reading that does not give that size is not the body.
        static std::optional<HttpResponse> initFromHAR(const HTTPArchive::Log::Entry::Response& response);
    };

    std::optional<std::int64_t> id;
    std::optional<ConnectionInfo> connectionInfo;
    std::optional<std::string> originFileName;
    HttpRequest request;
    std::optional<HttpResponse> response;
    std::optional<std::string> error;
    std::vector<Log> logs;
    ViewData viewData;

    // What of a live flow its record holds: all of it, or all but its WebSocket messages, which
    // are counted as not kept, as recording counts those it could not keep. The bodies are
    // shared with the flow; the messages are what a record copies.
    enum class Parts { whole, withoutWebSocketMessages };

    // The error of a flow that had not ended when it was saved: nothing more of it will come.
    static constexpr std::string_view unfinishedText = "Canceled: the flow had not ended when it was saved.";

    // The record of a HAR entry, without dates (HTTPArchive::makeFlows fills them in).
    static TolvanSessionFlow initFromHAREntry(const HTTPArchive::Log::Entry& entry, bool sizesCountBytes = false);
    // The saved form of a live flow; only reads it. Main thread, on window-side flows.
    static TolvanSessionFlow initFromFlow(const Flow& flow, Parts parts = Parts::whole);
    // The bytes initFromFlow copies of a live flow, beyond what the record shares with it.
    static std::uintmax_t copiedBytes(const Flow& flow);
    // The live WebSocket record of a saved one; throws TolvanSessionDecodingError at the first
    // message lacking the payload its type names.
    static std::shared_ptr<FlowWebSocket> makeWebSocketMessages(const HttpResponse::WebSocket& webSocket);
};

} // namespace Quorvel
