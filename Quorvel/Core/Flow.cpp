#include "Quorvel/Core/Flow.h"

#include "CoreTolvan/HTTP/HttpReasonPhrases.h"
#include "CoreTolvan/HTTP/MimeType.h"
#include "Quorvel/Core/FlowText.h"

namespace Quorvel {

std::optional<Flow::Status> Flow::statusWithRawValue(int value) {
    if (value < 0 || value > 5) return std::nullopt;
    return static_cast<Status>(value);
}

std::vector<Flow::Log> Flow::Log::makeLogs(const std::vector<std::string>& lines) {
    std::vector<Log> logs;
    if (lines.empty()) return logs;
    const Date date = std::chrono::system_clock::now();
    logs.reserve(lines.size());
    for (const auto& line : lines) logs.push_back(Log{date, line});
    return logs;
}

std::shared_ptr<Flow> Flow::make(std::int64_t id, std::shared_ptr<HttpRequest> request,
                                 std::optional<ConnectionInfo> connectionInfo) {
    auto flow = std::make_shared<Flow>(Key{}, id, std::move(request), std::move(connectionInfo));
    flow->request_->setFlow(flow);
    return flow;
}

Flow::Flow(Key, std::int64_t id, std::shared_ptr<HttpRequest> request, std::optional<ConnectionInfo> connectionInfo)
    : connectionInfo_(std::move(connectionInfo)),
      id_(id),
      request_(std::move(request)),
      httpVersion_(request_->httpVersion()) {}

Flow::~Flow() = default;

const Flow::ViewData& Flow::viewData() const {
    static const ViewData empty;
    return viewData_ ? *viewData_ : empty;
}

void Flow::setViewData(ViewData viewData) {
    viewData_ = viewData.empty() ? nullptr : std::make_unique<ViewData>(std::move(viewData));
}

std::string Flow::isImportedBoolString() const {
    return origin_ && origin_->kind == Origin::Kind::imported ? "true" : "false";
}

void Flow::setLogs(std::vector<Log> logs) {
    logs_ = std::move(logs);
    emit logsChanged();
}

void Flow::appendLogs(const std::vector<Log>& logs) {
    if (logs.empty()) return;
    logs_.insert(logs_.end(), logs.begin(), logs.end());
    emit logsChanged();
}

void Flow::setEditing(std::shared_ptr<const FlowEditing> editing) {
    editing_ = std::move(editing);
    emit editingChanged();
}

void Flow::setError(std::optional<std::string> error) {
    error_ = std::move(error);
    emit errorChanged();
    setEditing(nullptr);
}

void Flow::setRequest(std::shared_ptr<HttpRequest> request) {
    request->setFlow(shared_from_this());
    request_ = std::move(request);
    emit requestChanged();
}

void Flow::setHttpVersion(std::string httpVersion) {
    httpVersion_ = std::move(httpVersion);
    emit httpVersionChanged();
}

void Flow::setResponse(std::shared_ptr<HttpResponse> response) {
    if (!response) {
        response_ = nullptr;
        emit responseChanged();
        return;
    }
    response->setFlow(shared_from_this());
    response_ = std::move(response);
    emit responseChanged();
    setHttpVersion(response_->httpVersion());
}

Flow::Status Flow::status() const {
    if (!response_) return request_->body() ? Status::requestEnd : Status::requestHeaders;
    if (const auto& webSocket = response_->webSocket()) {
        return webSocket->closeMessage() ? Status::webSocketClose : Status::webSocket;
    }
    if (response_->isReceivingBody()) return Status::responseHeaders;
    return response_->body() ? Status::responseEnd : Status::responseHeaders;
}

bool Flow::hasEnded() const {
    if (error_) return true;
    const Status current = status();
    return current == Status::responseEnd || current == Status::webSocketClose;
}

void Flow::setStatusCode(std::uint32_t code) {
    if (!response_) return;
    response_->setStatusCode(code);
    response_->setReason(std::string(CoreTolvan::httpReasonPhrase(code).value_or("Unknown")));
}

void Flow::setUrlString(std::string urlString) {
    setRequest(request_->copyWithUrlString(urlString));
    if (!response_ || response_->mime()) return;
    auto type = CoreTolvan::mimeType(urlString);
    if (!type) return;
    response_->setMime(std::string(*type));
    const auto& body = response_->body();
    // The markers are known by identity: they stay.
    if (body && !body->isMarker()) {
        response_->setBody(HttpMessage::Body::initWithDataContent(body->data(), response_->mime(),
                                                                  response_->charsetEncoding()));
    }
}

void Flow::setMethod(std::string method) {
    setRequest(request_->copyWithMethod(std::move(method)));
}

void Flow::setQueryItems(const std::vector<std::shared_ptr<const CoreTolvan::FlowURL::QueryItem>>& queryItems) {
    auto encode = [](const std::string& text) {
        return FlowText::percentEncodeExceptAlphanumerics(text).value_or(text);
    };
    std::string urlString;
    for (const auto& [component, text] : request_->url()->components()) {
        switch (component) {
        case CoreTolvan::FlowURL::Component::search:
            for (std::size_t i = 0; i < queryItems.size(); ++i) {
                urlString.push_back(i == 0 ? '?' : '&');
                urlString += encode(queryItems[i]->name());
                if (const auto& value = queryItems[i]->value()) {
                    urlString.push_back('=');
                    urlString += encode(*value);
                }
            }
            break;
        case CoreTolvan::FlowURL::Component::pathName:
            urlString += text.empty() ? std::string("/") : text;
            break;
        default:
            urlString += text;
            break;
        }
    }
    setRequest(request_->copyWithUrlString(std::move(urlString)));
}

} // namespace Quorvel
