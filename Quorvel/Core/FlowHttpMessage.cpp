#include "Quorvel/Core/FlowHttpMessage.h"

#include "Quorvel/Core/Flow.h"

#include "CoreTolvan/Proxy/ArrivingBody.h"
#include "CoreTolvan/Util/Log.h"

#include <algorithm>
#include <unordered_map>

namespace Quorvel {

namespace {

// Messages of one site carry the same few Content-Type values: parse each once per thread and
// share the result, which is never changed once made.
std::shared_ptr<const CoreTolvan::ContentType> parseContentType(const std::string& value) {
    thread_local std::unordered_map<std::string, std::shared_ptr<const CoreTolvan::ContentType>> cache;
    if (auto found = cache.find(value); found != cache.end()) return found->second;
    std::shared_ptr<const CoreTolvan::ContentType> parsed = CoreTolvan::ContentType::parse(value);
    if (cache.size() >= 256) cache.clear();
    cache.emplace(value, parsed);
    return parsed;
}

} // namespace

const FlowHttpMessage::ViewData& FlowHttpMessage::noViewData() {
    static const ViewData empty;
    return empty;
}

void FlowHttpMessage::setViewData(ViewData viewData) {
    viewData_ = viewData.empty() ? nullptr : std::make_unique<ViewData>(std::move(viewData));
}

FlowHttpMessage::FlowHttpMessage(CoreTolvan::HttpHeaderCollection headers, std::string httpVersion,
                                 std::int64_t firstLineLength)
    : headers_(std::move(headers)), httpVersion_(std::move(httpVersion)) {
    std::int64_t size = firstLineLength + 2;
    for (const auto& item : headers_.items) {
        size += static_cast<std::int64_t>(item.field.size() + 2 + item.value.size()) + 2;
    }
    headSize_ = size;
    for (const auto& item : headers_.items) {
        if (CoreTolvan::HttpHeaderCollection::fieldNamesMatch(
                item.field, CoreTolvan::HttpHeaderCollection::rawValue(CoreTolvan::HttpHeaderCollection::HeaderField::contentType))) {
            contentType_ = parseContentType(item.value);
            break;
        }
    }
    if (contentType_) mime_ = contentType_->type();
}

FlowHttpMessage::~FlowHttpMessage() = default;

void FlowHttpMessage::setFlow(const std::shared_ptr<Flow>& flow) {
    flow_ = flow;
    emit flowChanged();
}

std::vector<std::string> FlowHttpMessage::headerLines() const {
    std::vector<std::string> lines;
    lines.reserve(headers_.items.size());
    for (const auto& item : headers_.items) lines.push_back(item.description());
    return lines;
}

std::optional<CoreTolvan::TextEncoding> FlowHttpMessage::charsetEncoding() const {
    if (!contentType_) return std::nullopt;
    return contentType_->encoding();
}

void FlowHttpMessage::setCountOfTransmittedBodyBytes(std::int64_t count) {
    countOfTransmittedBodyBytes_ = count;
    emit countOfTransmittedBodyBytesChanged();
}

void FlowHttpMessage::setStreaming(bool streaming) {
    const bool wasReceiving = isReceivingBody();
    streaming_ = streaming;
    emit streamingChanged();
    if (isReceivingBody() != wasReceiving) emit receivingBodyChanged();
}

void FlowHttpMessage::setBody(std::shared_ptr<Body> body) {
    if (arriving_) {
        std::lock_guard lock(arriving_->mutex);
        body_ = std::move(body);
        arriving_->read = arriving_->body->size();
        arriving_->unannounced = false;
    } else {
        body_ = std::move(body);
    }
    emit bodyChanged();
}

bool FlowHttpMessage::announceArrivedBody() {
    if (!arriving_) return false;
    readArrivingBody(false);
    {
        std::lock_guard lock(arriving_->mutex);
        // Not whether this reading gave a new body: another reader may have read it first (a viewer
        // as the body began to be kept, an export), and the views would never hear of it.
        if (!arriving_->unannounced) return false;
        arriving_->unannounced = false;
    }
    emit bodyChanged();
    return true;
}

const std::shared_ptr<CoreTolvan::ArrivingBody>& FlowHttpMessage::arrivingBody() const {
    static const std::shared_ptr<CoreTolvan::ArrivingBody> none;
    return arriving_ ? arriving_->body : none;
}

void FlowHttpMessage::setArrivingBody(std::shared_ptr<CoreTolvan::ArrivingBody> body) {
    if (body == arrivingBody()) return;
    arriving_ = body ? std::make_unique<Arriving>(std::move(body)) : nullptr;
    // Also when the message still receives: what follows the arrivals has another body to follow.
    emit receivingBodyChanged();
}

std::optional<FlowHttpMessage::Body::StreamedReason> FlowHttpMessage::letGoReason(const CoreTolvan::ArrivingBody& body) {
    using Reason = CoreTolvan::ArrivingBody::LetGoReason;
    switch (body.letGoReason().value_or(Reason::unread)) {
    case Reason::threshold: return Body::StreamedReason::threshold;
    case Reason::wantOfMemory: return Body::StreamedReason::wantOfMemory;
    case Reason::unread: return std::nullopt;
    }
    return std::nullopt;
}

std::shared_ptr<FlowHttpMessage::Body> FlowHttpMessage::readArrivingBody(bool whateverTheTime) const {
    auto& arriving = *arriving_;
    std::lock_guard lock(arriving.mutex);
    const std::size_t size = arriving.body->size();
    if (size == 0) {
        // Let go past what the flow may keep: shown streamed, as it will end, without the last copy.
        if ((!body_ || !body_->isStreamedMarker()) && arriving.body->isLetGo()) {
            body_ = Body::streamed(letGoReason(*arriving.body).value_or(streamedReason_));
            arriving.read = 0;
            arriving.unannounced = true;
        }
        return body_;
    }
    if (size == arriving.read) return body_;
    const auto start = std::chrono::steady_clock::now();
    if (!whateverTheTime && start < arriving.nextRead) return body_;
    // Once the exchange has taken the bytes, this is them, shared: no copy.
    auto bytes = arriving.body->snapshot();
    if (!bytes) return body_;
    arriving.read = bytes->size();
    body_ = Body::initWithDataContent(std::move(*bytes), mime_, charsetEncoding());
    arriving.unannounced = true;
    const auto end = std::chrono::steady_clock::now();
    arriving.nextRead = end + (end - start) * 9;
    return body_;
}

bool FlowHttpMessage::setBodyContent(const BodyContent& content) {
    std::string error;
    auto body = Body::initWithContent(content, mime_, charsetEncoding(), &error);
    if (!body) {
        CoreTolvan::log("A body was left unchanged: %s", error.c_str());
        return false;
    }
    setBody(std::move(body));
    return true;
}

std::shared_ptr<FlowHttpMessage> FlowHttpMessage::replaceBody(const BodyContent& content) {
    if (content.kind() == BodyContent::Kind::json && !BodyContent::isSerializable(content)) {
        CoreTolvan::log("A body was left unchanged: the value cannot be written as JSON.");
        return nullptr;
    }
    const auto& types = BodyContent::compatibleMimeTypes(content);
    if (types.empty() || (mime_ && std::find(types.begin(), types.end(), *mime_) != types.end())) {
        setBodyContent(content);
        return nullptr;
    }
    auto headers = headers_;
    headers.setValue(std::string(types.front()) + "; charset=utf-8",
                     CoreTolvan::HttpHeaderCollection::HeaderField::contentType);
    auto copy = copyWithHeaders(std::move(headers));
    copy->setViewData(viewData());
    copy->setBodyContent(content);
    return copy;
}

} // namespace Quorvel
