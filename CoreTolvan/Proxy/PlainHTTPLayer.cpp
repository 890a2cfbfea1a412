#include "CoreTolvan/Proxy/PlainHTTPLayer.h"

#include "CoreTolvan/HTTP/HttpReasonPhrases.h"
#include "CoreTolvan/HTTP/HttpWireFormat.h"
#include "CoreTolvan/Proxy/AsyncSocket.h"
#include "CoreTolvan/Proxy/HTTPRequestSession.h"
#include "CoreTolvan/Proxy/ProxyServerCallbacks.h"
#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "CoreTolvan/Util/Compression.h"
#include "CoreTolvan/Util/DispatchQueue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

namespace CoreTolvan {

namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmedWhitespace(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first Content-Length as a whole decimal number, if it is one.
std::optional<std::uint64_t> contentLength(const HttpHeaderCollection& headers) {
    const auto text = headers.firstValue(HttpHeaderCollection::HeaderField::contentLength);
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value, 10);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// The length a request's body has by its head: none when it is chunked.
std::optional<std::uint64_t> requestLength(const HTTPRequestHead& head) {
    if (head.headers.firstValue(HttpHeaderCollection::HeaderField::transferEncoding)) return std::nullopt;
    return contentLength(head.headers);
}

// An event stream (text/event-stream, its parameters aside): its events are due as they come.
bool isEventStream(const HTTPResponseHead& head) {
    const auto type = head.headers.firstValue(HttpHeaderCollection::HeaderField::contentType);
    if (!type) return false;
    std::string_view media(*type);
    media = trimmedWhitespace(media.substr(0, media.find(';')));
    constexpr std::string_view eventStream = "text/event-stream";
    return media.size() == eventStream.size() && lowercased(media) == eventStream;
}

bool splitsLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The same head the writer would produce, keeping Content-Encoding.
std::vector<std::uint8_t> headBytesKeepingContentEncoding(const HttpVersion& requestVersion,
                                                          const HTTPResponseHead& head,
                                                          const std::optional<HTTPWriter::BodyType>& bodyType) {
    const HttpVersion version = requestVersion.major <= 1 && requestVersion.minor <= 1 ? requestVersion : HttpVersion{1, 1};
    if (splitsLine(head.reasonPhrase)) throw HTTPWriter::InvalidHeadError("The reason phrase holds a line break.");
    auto headers = head.headers;
    if (HTTPWriter::statusHasNoContent(head.statusCode)) HTTPWriter::frameWithoutContent(headers, head.statusCode);
    headers.setValue("close", HttpHeaderCollection::HeaderField::proxyConnection);
    headers.setValue("close", HttpHeaderCollection::HeaderField::connection);
    if (bodyType && bodyType->isChunked()) {
        headers.setValue(std::nullopt, HttpHeaderCollection::HeaderField::contentLength);
        headers.setValue("chunked", HttpHeaderCollection::HeaderField::transferEncoding);
    } else if (bodyType) {
        headers.setValue(std::to_string(bodyType->length), HttpHeaderCollection::HeaderField::contentLength);
        headers.setValue(std::nullopt, HttpHeaderCollection::HeaderField::transferEncoding);
    }
    const std::string statusLine =
        version.description() + " " + std::to_string(head.statusCode) + " " + head.reasonPhrase + "\r\n";
    std::vector<std::uint8_t> bytes(statusLine.begin(), statusLine.end());
    for (const auto& item : headers.items) {
        if (item.field.empty() || splitsLine(item.field) || splitsLine(item.value)) {
            throw HTTPWriter::InvalidHeadError("A header field holds a line break.");
        }
        item.appendLineData(bytes);
    }
    bytes.insert(bytes.end(), crlfData.begin(), crlfData.end());
    return bytes;
}

} // namespace

ProxyError PlainHTTPLayer::abortedError() {
    return {"PlainHTTPLayer.AbortedError", 0, "The client aborted the request before finishing it."};
}

ProxyError PlainHTTPLayer::answerTimeoutError() {
    return {"PlainHTTPLayer.TimeoutError", 0, "The server sent nothing in time after the client ended its request."};
}

ProxyError PlainHTTPLayer::uploadTimeoutError() {
    return {"PlainHTTPLayer.TimeoutError", 1,
            "The server took none of the request body in time while the client was held back for it."};
}

ProxyError PlainHTTPLayer::clientLeftError() {
    return {"PlainHTTPLayer.ClientLeftError", 0, "The client closed the connection before it received the whole response."};
}

PlainHTTPLayer::PlainHTTPLayer(std::int64_t id, LayerContext context, std::shared_ptr<HTTPWriter> writer,
                               std::weak_ptr<HTTPWriterDelegate> sink, std::weak_ptr<LayerIODelegate> sideBelow,
                               HTTPRequestHead requestHead)
    : context_(std::move(context)), writer_(std::move(writer)), sink_(std::move(sink)),
      sideBelow_(std::move(sideBelow)), id_(id), state_(Done{}),
      isHeadMethod_(lowercased(requestHead.method) == "head") {
    // The interim answer goes out beside the writer, which stays ready for the real response.
    if (expectsContinue(requestHead)) {
        if (auto sink = sink_.lock()) sink->write(HTTPWriter::continueResponseData());
        continueSent_ = true;
    }
    state_ = ReadingRequest{{}, std::move(requestHead)};
}

std::shared_ptr<PlainHTTPLayer> PlainHTTPLayer::make(std::int64_t id, LayerContext context,
                                                     std::shared_ptr<HTTPWriter> writer,
                                                     std::weak_ptr<HTTPWriterDelegate> sink,
                                                     std::weak_ptr<LayerIODelegate> sideBelow,
                                                     HTTPRequestHead requestHead) {
    return std::shared_ptr<PlainHTTPLayer>(new PlainHTTPLayer(id, std::move(context), std::move(writer), std::move(sink),
                                                              std::move(sideBelow), std::move(requestHead)));
}

// MARK: - Request

std::shared_ptr<ProxyServerDelegate> PlainHTTPLayer::delegateOrEnd() {
    auto delegate = context_.delegate.lock();
    if (!delegate) {
        endWithoutResponse();
        becomeDone();
    }
    return delegate;
}

void PlainHTTPLayer::didReceiveBody(std::span<const std::uint8_t> bytes) {
    if (upload_) {
        feedUpload(bytes);
        return;
    }
    auto* reading = std::get_if<ReadingRequest>(&state_);
    if (!reading) return;
    ProxyServerDelegate::BodyShortfall shortfall;
    if (!makeRoom(reading->body, bytes.size(), requestLength(reading->requestHead), false, shortfall)) {
        streamRequest(bytes, shortfall);
        return;
    }
    reading->body.append(bytes);
}

void PlainHTTPLayer::streamRequest(std::span<const std::uint8_t> piece,
                                   const ProxyServerDelegate::BodyShortfall& shortfall) {
    auto* reading = std::get_if<ReadingRequest>(&state_);
    if (!reading) return;
    auto keep = shared_from_this();
    auto delegate = delegateOrEnd();
    if (!delegate) return;
    delegate->didStreamForWantOfMemory(id_, shortfall);
    // As it came: inflating it would hold it whole.
    uploadLength_ = requestLength(reading->requestHead);
    RequestData head{std::move(reading->requestHead), reading->body.take()};
    bodyFed_ = true;
    uploadFed_ = head.body.size();
    auto request = HTTPRequest::makeFed(std::move(head), uploadLength_, context_.requestSession, weak_from_this());
    upload_ = request;
    state_ = SendingRequest{std::move(request)};
    feedUpload(piece);
}

void PlainHTTPLayer::feedUpload(std::span<const std::uint8_t> bytes) {
    uploadFed_ += bytes.size();
    upload_->feedBody(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    holdBackClientWhileServerBehind();
}

void PlainHTTPLayer::holdBackClientWhileServerBehind() {
    if (clientReadingHeld_ || !upload_ || !upload_->holdBodyUntilTaken()) return;
    clientReadingHeld_ = true;
    if (auto below = sideBelow_.lock()) below->setReadingPaused(true);
    restartServerClock();
    boundWaitForServer();
}

void PlainHTTPLayer::didTakeBody(HTTPRequest&) {
    letClientSendAgain();
}

void PlainHTTPLayer::letClientSendAgain() {
    if (!clientReadingHeld_) return;
    clientReadingHeld_ = false;
    if (auto below = sideBelow_.lock()) below->setReadingPaused(false);
}

bool PlainHTTPLayer::makeRoom(WholeBody& body, std::size_t arriving, std::optional<std::uint64_t> announced,
                              bool isResponse, ProxyServerDelegate::BodyShortfall& shortfall) {
    const auto growth = body.growthFor(arriving, announced);
    if (!growth) return true;
    const std::uintmax_t reached = body.size() + arriving;
    const bool whole = announced && *announced >= reached;
    // Held whole, an announced body takes its length at the least, whatever this step reserves.
    const std::uintmax_t wanted = std::max<std::uintmax_t>(*growth, whole ? *announced : 0);
    auto delegate = context_.delegate.lock();
    const std::uintmax_t room = delegate ? delegate->roomForWholeBody(wanted) : std::numeric_limits<std::uintmax_t>::max();
    if (room < wanted) {
        shortfall = {isResponse, whole ? *announced : reached, whole, room, wanted};
        return false;
    }
    body.reserve(*growth);
    return true;
}

void PlainHTTPLayer::requestDidEnd() {
    if (upload_) {
        upload_->endBody();
        upload_.reset();
        return;
    }
    auto* reading = std::get_if<ReadingRequest>(&state_);
    if (!reading) return;
    auto keep = shared_from_this();
    auto delegate = delegateOrEnd();
    if (!delegate) return;

    RequestData request{std::move(reading->requestHead), reading->body.take()};
    bool decoded = false;
    if (auto coding = request.head.headers.firstValue(HttpHeaderCollection::HeaderField::contentEncoding)) {
        const auto name = lowercased(trimmedWhitespace(*coding));
        auto limit = context_.callbacks ? context_.callbacks->maxInflatedRequestBodyBytes()
                                        : Compression::defaultInflateLimit;
        // Inflating takes about twice what it may give: it gives no more than the memory spared.
        limit = static_cast<std::size_t>(std::min<std::uintmax_t>(limit, delegate->roomForWholeBody(0) / 2));
        std::optional<std::vector<std::uint8_t>> inflated;
        if (name == "gzip") inflated = Compression::gzipInflate(request.body, limit);
        if (name == "deflate") inflated = Compression::zlibInflate(request.body, limit);
        if (inflated) {
            request.body = std::move(*inflated);
            decoded = true;
        }
    }

    state_ = WaitingForDelegateRequest{};
    std::weak_ptr<PlainHTTPLayer> weak = weak_from_this();
    SerialQueue* queue = context_.queue;
    delegate->didReceiveRequest(std::move(request), id_, [weak, queue, decoded](RequestInterception answer) {
        auto run = [weak, decoded, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock()) self->handleRequestAnswer(std::move(answer), decoded);
        };
        if (!queue || queue->isCurrent()) {
            run();
        } else {
            queue->async(std::move(run));
        }
    });
}

void PlainHTTPLayer::handleRequestAnswer(RequestInterception answer, bool decoded) {
    if (!std::holds_alternative<WaitingForDelegateRequest>(state_)) return;
    auto keep = shared_from_this();
    if (auto* proceed = std::get_if<RequestInterception::Proceed>(&answer.value)) {
        if (decoded) proceed->requestData.head.headers.setValue(std::nullopt, HttpHeaderCollection::HeaderField::contentEncoding);
        auto request = HTTPRequest::make(std::move(proceed->requestData), std::move(proceed->overridedTarget),
                                         context_.requestSession, weak_from_this());
        state_ = SendingRequest{std::move(request)};
        boundWaitForServer();
    } else if (auto* respond = std::get_if<RequestInterception::RespondWithoutSending>(&answer.value)) {
        state_ = SendingRequest{nullptr};
        // Played later, like a server's answer, so that it passes the same steps.
        std::weak_ptr<PlainHTTPLayer> weak = weak_from_this();
        auto play = [weak, response = std::move(respond->responseData)] {
            if (auto self = weak.lock()) self->playAnswer(response);
        };
        if (context_.queue) {
            context_.queue->async(std::move(play));
        } else {
            play();
        }
    } else {
        endWithoutResponse();
        becomeDone();
    }
}

void PlainHTTPLayer::playAnswer(const ResponseData& response) {
    auto keep = shared_from_this();
    if (std::holds_alternative<SendingRequest>(state_)) sendProgress(0, 0);
    receiveHead(response.head, true);
    if (!response.body.empty()) receiveData(response.body);
    receiveProgress(0, 0);
    complete(std::nullopt);
}

// MARK: - Upstream events

void PlainHTTPLayer::uploadProgress(HTTPRequest&, std::int64_t sent, std::int64_t total) {
    sendProgress(sent, total);
}

void PlainHTTPLayer::downloadProgress(HTTPRequest&, std::int64_t received, std::int64_t total) {
    receiveProgress(received, total);
}

void PlainHTTPLayer::didReceiveResponseHead(HTTPRequest& request, HTTPResponseHead head) {
    receiveHead(std::move(head), request.bodyWasDecoded());
}

void PlainHTTPLayer::didReceiveData(HTTPRequest&, std::vector<std::uint8_t> data) {
    receiveData(std::move(data));
}

void PlainHTTPLayer::didComplete(HTTPRequest&, std::optional<ProxyError> error) {
    complete(std::move(error));
}

void PlainHTTPLayer::sendProgress(std::int64_t sent, std::int64_t total) {
    if (!std::holds_alternative<SendingRequest>(state_)) return;
    // A body fed without a length is sent once the client ended it and all of it went.
    if (bodyFed_ && !uploadLength_) total = static_cast<std::int64_t>(uploadFed_) + (upload_ ? 1 : 0);
    if (auto delegate = context_.delegate.lock()) delegate->didSendRequestBytes(sent, total, id_);
}

void PlainHTTPLayer::receiveProgress(std::int64_t received, std::int64_t total) {
    if (!std::holds_alternative<ReceivingResponse>(state_) && !std::holds_alternative<StreamingResponse>(state_)) return;
    if (auto delegate = context_.delegate.lock()) delegate->didReceiveResponseBytes(received, total, id_);
}

void PlainHTTPLayer::receiveHead(HTTPResponseHead head, bool bodyWasDecoded) {
    auto* sending = std::get_if<SendingRequest>(&state_);
    if (!sending) return;
    auto keep = shared_from_this();
    // libcurl reports no progress for the end of a chunked body: once the client has ended it,
    // it went whole.
    if (bodyFed_ && !uploadLength_ && !upload_) sendProgress(static_cast<std::int64_t>(uploadFed_), 0);
    auto request = sending->request;
    // The server's own framing, while its body passes as it came: a head the rules changed says
    // nothing of the bytes that follow.
    serverLength_ = bodyWasDecoded || head.headers.firstValue(HttpHeaderCollection::HeaderField::transferEncoding)
                        ? std::nullopt
                        : contentLength(head.headers);
    auto delegate = context_.delegate.lock();
    if (delegate) {
        auto answer = delegate->didReceiveResponseHead(std::move(head), false, id_);
        if (auto* proceed = std::get_if<ResponseHeadInterception::Proceed>(&answer.value)) {
            using Reason = ProxyServerDelegate::StreamReason;
            keepContentEncoding_ = !bodyWasDecoded;
            holdWhole_ = proceed->holdWhole;
            const auto& answered = proceed->responseHead;
            const bool mayHaveContent = !isHeadMethod_ && !HTTPWriter::statusHasNoContent(answered.statusCode);
            const bool eventStream = mayHaveContent && isEventStream(answered);
            // An answer the rules gave is whole already: it goes as one.
            const bool passes = mayHaveContent && !holdWhole_ && request;
            state_ = ReceivingResponse{std::move(request), std::move(proceed->responseHead), {}};
            // The client has its head at once, and each piece as it comes: held back, an event
            // stream would reach it when it ends, if ever, and any answer only once all of it is here.
            if (eventStream) {
                streamResponse({}, Reason::eventStream);
            } else if (passes) {
                const auto threshold = context_.callbacks ? context_.callbacks->streamThresholdBytes() : std::nullopt;
                const bool pastThreshold = threshold && serverLength_ && *serverLength_ > *threshold;
                streamResponse({}, pastThreshold ? Reason::threshold : Reason::nothingHolds);
            }
            return;
        }
    }
    endWithoutResponse();
    becomeDone();
}

void PlainHTTPLayer::receiveData(std::vector<std::uint8_t> data) {
    if (std::holds_alternative<StreamingResponse>(state_)) {
        auto keep = shared_from_this();
        keepStreamed(data);
        writeBody(std::move(data));
        holdBackWhileClientBehind();
        return;
    }
    auto* receiving = std::get_if<ReceivingResponse>(&state_);
    if (!receiving) return;
    const auto announced = serverLength_;
    // One the settings stream from its head on needs no room: it is not held at all.
    if (receiving->body.empty() && receiving->body.growthFor(data.size(), announced) && context_.callbacks &&
        context_.callbacks->shouldStreamBody(receiving->head, {})) {
        const auto reason = settingsReason(receiving->head, 0);
        streamResponse(std::move(data), reason);
        return;
    }
    ProxyServerDelegate::BodyShortfall shortfall;
    if (!makeRoom(receiving->body, data.size(), announced, true, shortfall)) {
        if (auto delegate = context_.delegate.lock()) delegate->didStreamForWantOfMemory(id_, shortfall);
        streamResponse(std::move(data), ProxyServerDelegate::StreamReason::wantOfMemory);
        return;
    }
    receiving->body.append(std::move(data));
    if (receiving->body.empty()) return;
    if (context_.callbacks && context_.callbacks->shouldStreamBody(receiving->head, receiving->body.bytes())) {
        streamResponse({}, settingsReason(receiving->head, receiving->body.size()));
        return;
    }
    // Its client waits for the whole of it: once that is long enough to notice, the flow says why.
    if (holdWhole_ && !holdNoted_ && receiving->request && context_.queue) {
        holdNoted_ = true;
        context_.queue->after(holdNoteDelay, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !std::holds_alternative<ReceivingResponse>(self->state_)) return;
            if (auto delegate = self->context_.delegate.lock()) delegate->didHoldResponseWhole(self->id_);
        });
    }
}

ProxyServerDelegate::StreamReason PlainHTTPLayer::settingsReason(const HTTPResponseHead& head, std::size_t buffered) const {
    using Reason = ProxyServerDelegate::StreamReason;
    const auto threshold = context_.callbacks ? context_.callbacks->streamThresholdBytes() : std::nullopt;
    if (!threshold) return Reason::threshold;
    const auto length = contentLength(head.headers);
    return (length && *length > *threshold) || buffered > *threshold ? Reason::threshold : Reason::settings;
}

void PlainHTTPLayer::keepStreamed(std::span<const std::uint8_t> piece) {
    auto* streaming = std::get_if<StreamingResponse>(&state_);
    if (!streaming || !streaming->kept || piece.empty()) return;
    auto& kept = *streaming->kept;
    // Let go elsewhere too: its flow was dropped, so nobody would read it.
    if (kept.isLetGo()) {
        streaming->kept.reset();
        return;
    }
    using Reason = ArrivingBody::LetGoReason;
    Reason reason = Reason::threshold;
    bool keeps = kept.size() + piece.size() <= streaming->keepLimit;
    if (keeps) {
        if (const auto growth = kept.growthFor(piece.size(), streaming->announced)) {
            const auto delegate = context_.delegate.lock();
            const std::uintmax_t room = delegate ? delegate->roomForWholeBody(*growth) : *growth;
            keeps = room >= *growth;
            if (keeps) {
                kept.reserve(*growth);
            } else {
                reason = Reason::wantOfMemory;
                // Below what the flow may keep, it would have been: its log says why it was not.
                const std::uintmax_t reached = kept.size() + piece.size();
                const bool announced = streaming->announced && *streaming->announced >= reached;
                if (delegate) {
                    delegate->didStreamForWantOfMemory(
                        id_, {true, announced ? *streaming->announced : reached, announced, room, *growth});
                }
            }
        }
    }
    if (!keeps) {
        kept.letGo(reason);
        streaming->kept.reset();
        return;
    }
    kept.append(piece);
}

void PlainHTTPLayer::handOverGathered(ProxyServerDelegate& delegate) {
    auto* receiving = std::get_if<ReceivingResponse>(&state_);
    // Without a byte of its body, the response is only its head.
    if (!receiving || receiving->body.empty()) return;
    delegate.didKeepResponseBody(id_, std::make_shared<ArrivingBody>(std::move(receiving->body)));
}

void PlainHTTPLayer::streamResponse(std::vector<std::uint8_t> piece, ProxyServerDelegate::StreamReason reason) {
    using Reason = ProxyServerDelegate::StreamReason;
    auto* receiving = std::get_if<ReceivingResponse>(&state_);
    if (!receiving) return;
    auto keep = shared_from_this();
    auto request = receiving->request;
    auto head = std::move(receiving->head);
    auto body = std::move(receiving->body);
    auto delegate = context_.delegate.lock();
    if (delegate) delegate->willStreamResponse(head, id_, reason);
    try {
        writeHead(head, streamFraming(head));
    } catch (const std::exception& e) {
        state_ = ReceivingResponse{request, std::move(head), std::move(body)};
        complete(ProxyError{"HTTPWriter.InvalidHeadError", 0, e.what()});
        return;
    }
    // One streamed for its size, or for want of memory, is past what its flow may keep already.
    StreamingResponse streaming{std::move(request), nullptr, 0, std::nullopt};
    const auto threshold = context_.callbacks ? context_.callbacks->streamThresholdBytes() : std::nullopt;
    // One that nothing holds is kept as it would have been held whole: within the threshold, if any.
    if (reason == Reason::nothingHolds || (threshold && (reason == Reason::eventStream || reason == Reason::settings))) {
        streaming.kept = std::make_shared<ArrivingBody>();
        streaming.keepLimit = threshold.value_or(std::numeric_limits<std::uint64_t>::max());
        streaming.announced = serverLength_;
    }
    state_ = std::move(streaming);
    keepStreamed(body.bytes());
    keepStreamed(piece);
    if (auto& kept = std::get<StreamingResponse>(state_).kept; kept && delegate) delegate->didKeepResponseBody(id_, kept);
    writeBody(body.take());
    writeBody(std::move(piece));
    if (delegate) delegate->didStartStreamingResponse(id_, reason);
    holdBackWhileClientBehind();
}

void PlainHTTPLayer::holdBackWhileClientBehind() {
    auto* streaming = std::get_if<StreamingResponse>(&state_);
    if (!streaming || !streaming->request) return;
    auto below = sideBelow_.lock();
    if (!below || below->unsentBytes() <= LayerIODelegate::unsentHighWater) return;
    streaming->request->setPaused(true);
    heldBackForClient_ = true;
    below->whenUnsentLow([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->heldBackForClient_ = false;
        self->restartServerClock();
        if (auto request = self->runningRequest()) request->setPaused(false);
    });
}

void PlainHTTPLayer::complete(std::optional<ProxyError> error) {
    if (std::holds_alternative<Done>(state_)) return;
    auto keep = shared_from_this();
    auto delegate = delegateOrEnd();
    if (!delegate) return;
    if (error) {
        handOverGathered(*delegate);
        if (headWritten()) {
            // A streamed response is cut short: the client sees no final chunk.
            endWithoutResponse();
        } else {
            const auto& text = error->localizedDescription();
            HttpHeaderCollection headers{{"Content-Type", "text/plain; charset=utf-8"}};
            writer_->writeResponseHead(502, std::nullopt, headers, HTTPWriter::BodyType::contentLength(text.size()));
            if (!text.empty()) writer_->writeBody(bytesOf(text));
            writer_->end();
        }
        becomeDone();
        delegate->didFail(*error, id_);
        return;
    }
    if (auto* receiving = std::get_if<ReceivingResponse>(&state_)) {
        ResponseData response{std::move(receiving->head), receiving->body.take()};
        state_ = WaitingForDelegateResponse{};
        std::weak_ptr<PlainHTTPLayer> weak = weak_from_this();
        SerialQueue* queue = context_.queue;
        delegate->didReceiveResponse(std::move(response), id_, [weak, queue](ResponseInterception answer) {
            auto run = [weak, answer = std::move(answer)]() mutable {
                if (auto self = weak.lock()) self->handleResponseAnswer(std::move(answer));
            };
            if (!queue || queue->isCurrent()) {
                run();
            } else {
                queue->async(std::move(run));
            }
        });
        return;
    }
    if (std::holds_alternative<StreamingResponse>(state_)) {
        endMessage();
        delegate->didFinishStreamingResponse(id_);
        becomeDone();
        state_ = Done{.answered = true};
    }
}

void PlainHTTPLayer::handleResponseAnswer(ResponseInterception answer) {
    if (!std::holds_alternative<WaitingForDelegateResponse>(state_)) return;
    auto keep = shared_from_this();
    becomeDone();
    auto* proceed = std::get_if<ResponseInterception::Proceed>(&answer.value);
    if (!proceed) {
        endWithoutResponse();
        return;
    }
    try {
        writeWholeResponse(proceed->responseData.head, proceed->responseData.body);
        state_ = Done{.answered = true};
    } catch (const std::exception& e) {
        // A head that cannot be written as it is (a line break inside a field): the client gets
        // the failure, like any other; the flow keeps the body the rules gave it.
        state_ = SendingRequest{};
        complete(ProxyError{"HTTPWriter.InvalidHeadError", 0, e.what()});
    }
}

PlainHTTPLayer::~PlainHTTPLayer() {
    if (auto request = runningRequest()) request->cancel();
    // Dropped unfinished (the server stopped): what had arrived stays with the flow, which the
    // stop cancels.
    if (auto delegate = context_.delegate.lock()) handOverGathered(*delegate);
}

std::shared_ptr<HTTPRequest> PlainHTTPLayer::runningRequest() const {
    if (auto* sending = std::get_if<SendingRequest>(&state_)) return sending->request;
    if (auto* receiving = std::get_if<ReceivingResponse>(&state_)) return receiving->request;
    if (auto* streaming = std::get_if<StreamingResponse>(&state_)) return streaming->request;
    return nullptr;
}

void PlainHTTPLayer::becomeDone() {
    // A transfer still under way has nobody left to deliver to: it ends with its connection.
    if (auto request = runningRequest()) request->cancel();
    state_ = Done{};
    upload_.reset();
    letClientSendAgain();
}

void PlainHTTPLayer::close(std::optional<ProxyError> error) {
    auto keep = shared_from_this();
    // Past its request, a client that goes (closing, resetting, or ending its TLS session: an end
    // without an error) leaves its answer behind.
    const bool requestWhole = !std::holds_alternative<ReadingRequest>(state_) && !upload_;
    if (auto delegate = context_.delegate.lock()) handOverGathered(*delegate);
    becomeDone();
    if (requestWhole && (!error || AsyncSocket::isPeerGone(error->domain, error->code))) error = clientLeftError();
    if (auto delegate = context_.delegate.lock()) delegate->didFail(error ? *error : abortedError(), id_);
}

void PlainHTTPLayer::connectionDidEnd(std::optional<ProxyError> error) {
    // An exchange that failed, or ended without its answer, has said so already.
    const auto* done = std::get_if<Done>(&state_);
    if (!error || !done || !done->answered) return;
    if (AsyncSocket::isPeerGone(error->domain, error->code)) error = clientLeftError();
    if (auto delegate = context_.delegate.lock()) delegate->didFail(*error, id_);
}

void PlainHTTPLayer::clientDidEndSending() {
    if (clientEnded_) return;
    clientEnded_ = true;
    askWhetherClientStays();
    restartServerClock();
    boundWaitForServer();
}

void PlainHTTPLayer::askWhetherClientStays() {
    // A client that closed its connection and one that only ended its sending side look the same
    // until something reaches them: the one gone answers with a reset, which ends the exchange and
    // its transfer then rather than once the answer is whole (an event stream, never). An interim
    // answer is the one thing an HTTP/1.1 client must take before its answer and may ignore; it
    // goes only to one whose answer is not under way soon after, as most are.
    // A client that has its 100 Continue is sent no other: one that took that as the go-ahead for
    // its body reads the next head as its answer. Nothing short of bytes tells a client that left
    // from one that only ended its sending side (a keep-alive probe carries none, and a closed
    // socket still acknowledges it while it lingers), so such a client is found gone when its
    // answer meets the reset, the wait for the server bounded as for any client meanwhile.
    const auto& version = writer_->requestHttpVersion();
    if (continueSent_ || version.major != 1 || version.minor < 1 || !context_.queue) return;
    context_.queue->after(clientCheckDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || std::holds_alternative<Done>(self->state_) || self->headWritten()) return;
        if (auto sink = self->sink_.lock()) sink->write(HTTPWriter::continueResponseData());
    });
}

void PlainHTTPLayer::restartServerClock() {
    if (clientEnded_ || clientReadingHeld_) clockStart_ = std::chrono::steady_clock::now();
}

std::chrono::milliseconds PlainHTTPLayer::answerTimeLimit() const {
    return context_.callbacks ? context_.callbacks->answerTimeLimitAfterClientEnd()
                              : ProxyServerCallbacks::defaultAnswerTimeLimitAfterClientEnd;
}

std::chrono::steady_clock::duration PlainHTTPLayer::serverSilence(const HTTPRequest& request) const {
    return std::chrono::steady_clock::now() - std::max(clockStart_, request.lastServerActivity());
}

void PlainHTTPLayer::boundWaitForServer() {
    auto request = runningRequest();
    if ((!clientEnded_ && !clientReadingHeld_) || silenceCheckScheduled_ || !request || !context_.queue) return;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(answerTimeLimit() - serverSilence(*request));
    silenceCheckScheduled_ = true;
    context_.queue->after(std::max(wait, std::chrono::milliseconds(1)), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkServerSilence();
    });
}

void PlainHTTPLayer::checkServerSilence() {
    silenceCheckScheduled_ = false;
    auto request = runningRequest();
    if (!request || (!clientEnded_ && !clientReadingHeld_)) return;
    // A client slow to take what it was sent holds the server back; the server is not silent.
    if (heldBackForClient_) restartServerClock();
    if (serverSilence(*request) < answerTimeLimit()) {
        boundWaitForServer();
        return;
    }
    auto keep = shared_from_this();
    complete(clientEnded_ ? answerTimeoutError() : uploadTimeoutError()); // which cancels the transfer
}

// MARK: - Writing the response

std::optional<HTTPWriter::BodyType> PlainHTTPLayer::streamFraming(HTTPResponseHead& head) const {
    if (serverLength_) return HTTPWriter::BodyType::contentLength(*serverLength_);
    const auto& version = writer_->requestHttpVersion();
    if (version.major > 1 || (version.major == 1 && version.minor >= 1)) return HTTPWriter::BodyType::chunked();
    // An HTTP/1.0 client knows no chunks: its body ends with the connection, which every answer closes.
    head.headers.setValue(std::nullopt, HttpHeaderCollection::HeaderField::contentLength);
    head.headers.setValue(std::nullopt, HttpHeaderCollection::HeaderField::transferEncoding);
    return std::nullopt;
}

void PlainHTTPLayer::writeHead(const HTTPResponseHead& head, std::optional<HTTPWriter::BodyType> bodyType) {
    if (auto below = sideBelow_.lock()) below->answerFollows();
    // Whatever set the status (the server, a rule, an edit), such an answer carries no body bytes:
    // a client that kept the connection would read them as its next answer.
    withoutContent_ = isHeadMethod_ || HTTPWriter::statusHasNoContent(head.statusCode);
    if (withoutContent_) bodyType.reset();
    if (keepContentEncoding_ && head.headers.firstValue(HttpHeaderCollection::HeaderField::contentEncoding)) {
        if (headWritten()) throw HTTPWriter::TimingError();
        auto bytes = headBytesKeepingContentEncoding(writer_->requestHttpVersion(), head, bodyType);
        ownFraming_ = bodyType;
        if (auto sink = sink_.lock()) sink->write(bytes);
        return;
    }
    writer_->writeResponseHead(head.statusCode, head.reasonPhrase, head.headers, bodyType);
}

template <typename Put>
void PlainHTTPLayer::writeFramed(std::size_t size, Put&& put) {
    if (size == 0 || withoutContent_) return; // an empty chunk would end a chunked body early
    const auto framing = ownFraming_ ? *ownFraming_ : writer_->bodyType();
    auto below = sideBelow_.lock();
    if (!below) return;
    // Framed exactly as the writer frames a body piece, handed down without a copy.
    if (framing && framing->isChunked()) {
        char line[24];
        const int length = std::snprintf(line, sizeof line, "%zX\r\n", size);
        below->writeOwned(std::vector<std::uint8_t>(line, line + length));
        put(*below);
        below->writeOwned(std::vector<std::uint8_t>(crlfData.begin(), crlfData.end()));
    } else {
        put(*below);
    }
}

void PlainHTTPLayer::writeBody(std::vector<std::uint8_t> bytes) {
    writeFramed(bytes.size(), [&bytes](LayerIODelegate& below) { below.writeOwned(std::move(bytes)); });
}

void PlainHTTPLayer::writeBody(const SharedBytes& bytes) {
    // A recorded body stays with its flow: the socket keeps a reference until it is sent.
    writeFramed(bytes.size(), [&bytes](LayerIODelegate& below) { below.writeShared(bytes.shared()); });
}

void PlainHTTPLayer::endMessage() {
    if (!ownFraming_) {
        writer_->end();
        return;
    }
    auto sink = sink_.lock();
    if (!sink) return;
    if (*ownFraming_ && (*ownFraming_)->isChunked()) sink->write(encodeChunk({}));
    sink->didEnd();
}

void PlainHTTPLayer::writeWholeResponse(const HTTPResponseHead& head, const SharedBytes& body) {
    // As the writer frames a whole response: the answer to HEAD keeps its length fields.
    const auto framing = isHeadMethod_ ? std::nullopt
                                       : std::optional<HTTPWriter::BodyType>(HTTPWriter::BodyType::contentLength(body.size()));
    writeHead(head, framing);
    writeBody(body);
    endMessage();
}

bool PlainHTTPLayer::headWritten() const {
    return ownFraming_.has_value() || writer_->state() != HTTPWriter::State::inital;
}

void PlainHTTPLayer::endWithoutResponse() {
    if (auto sink = sink_.lock()) sink->didEnd();
}

} // namespace CoreTolvan
