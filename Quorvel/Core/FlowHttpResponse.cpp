#include "Quorvel/Core/FlowHttpResponse.h"

#include "CoreTolvan/HTTP/MimeType.h"
#include "Quorvel/Core/Flow.h"

namespace Quorvel {

FlowHttpResponse::FlowHttpResponse(Key, std::uint32_t statusCode, CoreTolvan::HttpHeaderCollection headers,
                                   std::string reason, std::string httpVersion,
                                   std::shared_ptr<FlowWebSocket> webSocket)
    // Version, a blank, three digits, a blank, the reason and the line end.
    : FlowHttpMessage(std::move(headers), std::move(httpVersion), static_cast<std::int64_t>(reason.size()) + 15),
      statusCode_(statusCode),
      reason_(std::move(reason)),
      webSocket_(std::move(webSocket)) {
    if (webSocket_) setBody(Body::upgraded());
}

std::shared_ptr<FlowHttpResponse> FlowHttpResponse::make(std::uint32_t statusCode,
                                                         CoreTolvan::HttpHeaderCollection headers, std::string reason,
                                                         std::string httpVersion,
                                                         std::shared_ptr<FlowWebSocket> webSocket) {
    return std::make_shared<FlowHttpResponse>(Key{}, statusCode, std::move(headers), std::move(reason),
                                              std::move(httpVersion), std::move(webSocket));
}

std::shared_ptr<FlowHttpResponse> FlowHttpResponse::make(const CoreTolvan::HTTPResponseHead& head,
                                                         std::shared_ptr<FlowWebSocket> webSocket) {
    return make(head.statusCode, head.headers, head.reasonPhrase, head.httpVersion.description(), std::move(webSocket));
}

std::string FlowHttpResponse::finalStatusRange() {
    return "a whole number from " + std::to_string(lowestFinalStatus) + " to 999";
}

void FlowHttpResponse::setStatusCode(std::uint32_t statusCode) {
    statusCode_ = statusCode;
    emit statusCodeChanged();
}

void FlowHttpResponse::setReason(std::string reason) {
    reason_ = std::move(reason);
    emit reasonChanged();
}

void FlowHttpResponse::setHeadDate(std::optional<FlowDate> date) {
    headDate_ = date;
    emit headDateChanged();
}

void FlowHttpResponse::setEndDate(std::optional<FlowDate> date) {
    endDate_ = date;
    emit endDateChanged();
}

void FlowHttpResponse::setFlow(const std::shared_ptr<Flow>& flow) {
    FlowHttpMessage::setFlow(flow);
    if (flow && !mime()) {
        if (auto type = CoreTolvan::mimeType(flow->request()->urlString())) setMime(std::string(*type));
    }
}

std::shared_ptr<FlowHttpMessage> FlowHttpResponse::copyWithHeaders(CoreTolvan::HttpHeaderCollection headers) const {
    auto copy = make(statusCode_, std::move(headers), reason_, httpVersion(), webSocket_);
    copy->headDate_ = headDate_;
    copy->endDate_ = endDate_;
    copy->setCountOfTransmittedBodyBytes(countOfTransmittedBodyBytes());
    return copy;
}

std::string FlowHttpResponse::statusText() const {
    std::string text = std::to_string(statusCode_);
    if (!reason_.empty()) {
        text.push_back(' ');
        text += reason_;
    }
    return text;
}

} // namespace Quorvel
