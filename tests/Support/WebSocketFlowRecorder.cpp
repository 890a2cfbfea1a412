#include "tests/Support/WebSocketFlowRecorder.h"

#include "CoreTolvan/Util/DispatchQueue.h"

#include <algorithm>

using namespace CoreTolvan;

namespace TolvanTest {

void WebSocketFlowRecorder::add(Record record) {
    record.onProxyQueue = proxyQueue_ && proxyQueue_->isCurrent();
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    changed_.notify_all();
}

std::optional<RequestHeadInterception> WebSocketFlowRecorder::didReceiveRequestHead(
    HTTPRequestHead& head, const std::optional<LayerContext::ConnectionInfo>&) {
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++nextId_;
    }
    Record r{id, "requestHead"};
    r.requestHead = head;
    add(std::move(r));
    return RequestHeadInterception{id};
}

void WebSocketFlowRecorder::didReceiveRequest(RequestData request, std::int64_t id, RequestCompletion completion) {
    Record r{id, "request"};
    r.request = request;
    add(std::move(r));
    if (onRequest) {
        onRequest(std::move(request), id, std::move(completion));
    } else {
        completion(RequestInterception::proceed(std::move(request)));
    }
}

void WebSocketFlowRecorder::didSendRequestBytes(std::int64_t, std::int64_t, std::int64_t id) {
    add(Record{id, "sent"});
}

void WebSocketFlowRecorder::didReceiveResponseBytes(std::int64_t, std::int64_t, std::int64_t id) {
    add(Record{id, "received"});
}

ResponseHeadInterception WebSocketFlowRecorder::didReceiveResponseHead(HTTPResponseHead head, bool isWebSocket,
                                                                       std::int64_t id) {
    Record r{id, "responseHead"};
    r.responseHead = head;
    r.isWebSocket = isWebSocket;
    add(std::move(r));
    if (onResponseHead) return onResponseHead(std::move(head), id);
    return ResponseHeadInterception::proceed(std::move(head));
}

void WebSocketFlowRecorder::didReceiveResponse(ResponseData response, std::int64_t id, ResponseCompletion completion) {
    add(Record{id, "response"});
    completion(ResponseInterception::proceed(std::move(response)));
}

void WebSocketFlowRecorder::didStartStreamingResponse(std::int64_t id, StreamReason) {
    add(Record{id, "streamStart"});
}

void WebSocketFlowRecorder::didFinishStreamingResponse(std::int64_t id) {
    add(Record{id, "streamEnd"});
}

void WebSocketFlowRecorder::didFail(const ProxyError& error, std::int64_t id) {
    Record r{id, "fail"};
    r.error = error;
    add(std::move(r));
}

void WebSocketFlowRecorder::didReceiveWebSocketMessage(WebSocketSender sender, WebSocketMessageContent& content,
                                                       std::int64_t id) {
    Record r{id, "message"};
    r.sender = sender;
    r.message = content;
    if (onMessage) onMessage(sender, content);
    add(std::move(r));
}

void WebSocketFlowRecorder::didReceiveWebSocketClose(WebSocketSender sender, WebSocketCloseContent& content,
                                                     std::int64_t id) {
    Record r{id, "close"};
    r.sender = sender;
    r.close = content;
    if (onClose) onClose(sender, content);
    add(std::move(r));
}

std::vector<WebSocketFlowRecorder::Record> WebSocketFlowRecorder::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<WebSocketFlowRecorder::Record> WebSocketFlowRecorder::records(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    std::copy_if(records_.begin(), records_.end(), std::back_inserter(out), [&](const Record& r) { return r.kind == kind; });
    return out;
}

bool WebSocketFlowRecorder::waitFor(std::string_view kind, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                      [&](const Record& r) { return r.kind == kind; })) >= count;
    });
}

} // namespace TolvanTest
