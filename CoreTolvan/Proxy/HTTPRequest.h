#pragma once

#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "CoreTolvan/Proxy/OverridedTarget.h"
#include "CoreTolvan/Proxy/ProxyError.h"
#include "CoreTolvan/Proxy/RequestData.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CoreTolvan {

class HTTPRequest;
class HTTPRequestSession;

// The events of one upstream transfer, delivered in the order they happened on the session's
// delegate queue (the proxy queue), and only while the delegate exists.
class HTTPRequestDelegate {
public:
    virtual ~HTTPRequestDelegate() = default;
    virtual void uploadProgress(HTTPRequest& request, std::int64_t sent, std::int64_t total) = 0;
    // total is 0 while the size is not known.
    virtual void downloadProgress(HTTPRequest& request, std::int64_t received, std::int64_t total) = 0;
    virtual void didReceiveResponseHead(HTTPRequest& request, HTTPResponseHead head) = 0;
    virtual void didReceiveData(HTTPRequest& request, std::vector<std::uint8_t> data) = 0;
    // No error means success. A transfer that failed may report a second completion; the first counts.
    virtual void didComplete(HTTPRequest& request, std::optional<ProxyError> error) = 0;
    // A body fed while it arrives (HTTPRequest::makeFed) is down to what may wait unsent, after
    // holdBodyUntilTaken asked to be told.
    virtual void didTakeBody(HTTPRequest& /*request*/) {}
};

// One request sent upstream with one libcurl transfer on one of the session's transfer threads,
// each of which drives many transfers at once. No redirects, no cookies; a request that dies on a
// kept connection before any byte of the answer goes once more, whole, on a fresh connection. The
// transfer keeps the object alive until it has ended.
class HTTPRequest : public std::enable_shared_from_this<HTTPRequest> {
public:
    // The errors of a transfer, in case order; domain "HTTPRequest.Error".
    enum class ErrorCode { curlError, unknown, invalidHeadFormat, unaskedProtocolSwitch };
    static constexpr const char* errorDomain = "HTTPRequest.Error";
    // "curl (" code ") " and libcurl's text, or "(empty error message)".
    static ProxyError curlError(std::uint32_t code, std::optional<std::string> description);
    // "Unknown".
    static ProxyError unknownError();
    // "The format of the received head was invalid".
    static ProxyError invalidHeadFormatError();
    // A 101 Switching Protocols, which no request of this client asks for.
    static ProxyError unaskedProtocolSwitchError();

    // Starts the transfer at once and returns.
    static std::shared_ptr<HTTPRequest> make(RequestData requestData, OverridedTarget target,
                                             std::shared_ptr<HTTPRequestSession> session,
                                             std::weak_ptr<HTTPRequestDelegate> delegate);
    // The same for a body that is sent as it arrives: `requestData` has its first bytes, the rest
    // comes through feedBody until endBody. `length` is the body's whole size when the client
    // gave it; without it the body goes chunked. Such a body cannot be sent twice: the request
    // takes a fresh connection, and is not sent again once any of it went.
    static std::shared_ptr<HTTPRequest> makeFed(RequestData requestData, std::optional<std::uint64_t> length,
                                                std::shared_ptr<HTTPRequestSession> session,
                                                std::weak_ptr<HTTPRequestDelegate> delegate);
    ~HTTPRequest();

    // More of a fed body, and its end. Any thread.
    void feedBody(std::vector<std::uint8_t> bytes);
    void endBody();
    // True when more of a fed body waits unsent than a client should be let send ahead
    // (LayerIODelegate::unsentHighWater): the delegate is told (didTakeBody) once it is down to
    // unsentLowWater. False when there is room, and nothing is told. Any thread.
    bool holdBodyUntilTaken();

    // Whether libcurl removed a content coding from the body the delegate receives. Known once
    // the head has been delivered.
    bool bodyWasDecoded() const { return bodyWasDecoded_.load(); }

    // The connect-to entry for a target: "::" host ":" port, absent parts left empty.
    static std::string connectToEntry(const OverridedTarget& target);

    // Nobody wants the answer any more (the client left): the transfer ends as soon as it can,
    // its connection closed, and what it still reports is of no use. Any thread.
    void cancel();
    // When the server last sent a byte or took one (a line of the head counts once it is whole).
    // Any thread.
    std::chrono::steady_clock::time_point lastServerActivity() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastServerActivity_.load()));
    }
    // While paused, no more of the body is taken from the server, which then waits on its own
    // connection: the client reads more slowly than the server sends. Any thread.
    void setPaused(bool paused);

private:
    struct Transfer;
    struct Loop;
    class Loops;
    // The pieces of a fed body not yet handed to libcurl.
    struct Feed {
        std::mutex mutex;
        std::deque<std::vector<std::uint8_t>> pieces; // guarded by mutex, as is everything below
        std::size_t frontOffset = 0;                  // in the first piece
        std::size_t waiting = 0;                      // bytes not yet handed over
        std::optional<std::uint64_t> length;          // set before the transfer starts
        bool ended = false;
        bool handedOver = false;   // libcurl has had some of it: it cannot be sent again
        bool readerPaused = false; // libcurl waits for more
        bool takenWanted = false;  // the delegate waits to hear it went down
    };
    HTTPRequest(std::weak_ptr<HTTPRequestDelegate> delegate, std::shared_ptr<HTTPRequestSession> session);
    static std::shared_ptr<HTTPRequest> start(RequestData requestData, OverridedTarget target,
                                              std::shared_ptr<HTTPRequestSession> session,
                                              std::weak_ptr<HTTPRequestDelegate> delegate, std::unique_ptr<Feed> feed);
    // After the feed changed: a transfer that waits for it goes on.
    void resumeFeedReader(bool wanted);

    // Body bytes posted to the delegate queue and not yet handled there. The transfer stops
    // taking the body while there are too many, so a slow proxy queue does not pile up the whole
    // body in posts, and while paused.
    static constexpr std::size_t maxBytesInFlight = 1024 * 1024;
    // False: the transfer holds back, to be resumed once there is room.
    bool takeRoom(std::size_t count);
    void bytesHandled(std::size_t count);
    // With flowMutex_ held: asks the loop to resume a held-back transfer that may go on now.
    bool resumeIfRoomLocked();

    std::weak_ptr<HTTPRequestDelegate> delegate_;
    std::shared_ptr<HTTPRequestSession> session_;
    std::unique_ptr<Feed> feed_; // for a fed body; set before the transfer starts
    std::atomic<bool> bodyWasDecoded_{false};
    Loop* loop_ = nullptr; // the thread driving the transfer; set before it starts
    std::mutex flowMutex_;
    std::size_t bytesInFlight_ = 0; // guarded by flowMutex_
    bool paused_ = false;           // guarded by flowMutex_
    bool heldBack_ = false;         // the body is held back; guarded by flowMutex_
    std::atomic<bool> resumeWanted_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<std::chrono::steady_clock::rep> lastServerActivity_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

} // namespace CoreTolvan
