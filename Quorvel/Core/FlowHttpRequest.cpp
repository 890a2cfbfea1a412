#include "Quorvel/Core/FlowHttpRequest.h"

#include "Quorvel/Core/FlowText.h"

#include <algorithm>

namespace Quorvel {

namespace {

// Method, a blank, the target in origin form, a blank, "HTTP/x.y" and the line end.
std::int64_t requestLineLength(const std::string& method, const CoreTolvan::FlowURL& url) {
    return static_cast<std::int64_t>(method.size() + url.path().size()) + 12;
}

} // namespace

FlowHttpRequest::FlowHttpRequest(Key, std::shared_ptr<CoreTolvan::FlowURL> url, std::string method,
                                 CoreTolvan::HttpHeaderCollection headers, std::string httpVersion)
    : FlowHttpMessage(std::move(headers), std::move(httpVersion), requestLineLength(method, *url)),
      url_(std::move(url)),
      method_(std::move(method)) {}

std::shared_ptr<FlowHttpRequest> FlowHttpRequest::make(std::string urlString, std::string method,
                                                       CoreTolvan::HttpHeaderCollection headers,
                                                       std::string httpVersion) {
    auto url = CoreTolvan::FlowURL::parse(urlString, true);
    return std::make_shared<FlowHttpRequest>(Key{}, std::move(url), std::move(method), std::move(headers),
                                             std::move(httpVersion));
}

std::shared_ptr<FlowHttpRequest> FlowHttpRequest::make(const CoreTolvan::HTTPRequestHead& head) {
    return make(head.url, head.method, head.headers, head.httpVersion.description());
}

std::size_t FlowHttpRequest::pathStart() const {
    const std::string& text = urlString();
    return std::min(text.find_first_of("/?#", url_->schemeComponent().size()), text.size());
}

std::string FlowHttpRequest::originFormTarget() const {
    std::string_view pathAndQuery = std::string_view(urlString()).substr(pathStart());
    pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
    std::string target;
    if (!pathAndQuery.starts_with('/')) target.push_back('/');
    FlowText::appendForRequestLine(target, pathAndQuery);
    return target;
}

void FlowHttpRequest::setStartDate(std::optional<FlowDate> date) {
    startDate_ = date;
    emit startDateChanged();
}

void FlowHttpRequest::setEndDate(std::optional<FlowDate> date) {
    endDate_ = date;
    emit endDateChanged();
}

std::shared_ptr<FlowHttpMessage> FlowHttpRequest::copyWithHeaders(CoreTolvan::HttpHeaderCollection headers) const {
    return copyRequestWithHeaders(std::move(headers));
}

std::shared_ptr<FlowHttpRequest> FlowHttpRequest::copyRequestWithHeaders(CoreTolvan::HttpHeaderCollection headers) const {
    auto copy = std::make_shared<FlowHttpRequest>(Key{}, url_, method_, std::move(headers), httpVersion());
    copy->startDate_ = startDate_;
    copy->endDate_ = endDate_;
    copy->setCountOfTransmittedBodyBytes(countOfTransmittedBodyBytes());
    return copy;
}

std::shared_ptr<FlowHttpRequest> FlowHttpRequest::copyKeepingState(std::string urlString, std::string method) const {
    auto copy = make(std::move(urlString), std::move(method), headers(), httpVersion());
    copy->startDate_ = startDate_;
    copy->endDate_ = endDate_;
    copy->setCountOfTransmittedBodyBytes(countOfTransmittedBodyBytes());
    copy->setBody(body());
    copy->setViewData(viewData());
    return copy;
}

std::shared_ptr<FlowHttpRequest> FlowHttpRequest::copyWithUrlString(std::string urlString) const {
    return copyKeepingState(std::move(urlString), method_);
}

std::shared_ptr<FlowHttpRequest> FlowHttpRequest::copyWithMethod(std::string method) const {
    return copyKeepingState(urlString(), std::move(method));
}

} // namespace Quorvel
