#include "tests/CoreTolvan/Proxy/ProxyHarness.h"

#include "tests/Support/TestCertificates.h"

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace CoreTolvan;

namespace TolvanTest {

KeyCertPair TestCallbacks::caPair() const {
    return testRootCA();
}

// MARK: - RecordingDelegate

void RecordingDelegate::add(Record record) {
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    changed_.notify_all();
}

std::optional<RequestHeadInterception> RecordingDelegate::didReceiveRequestHead(
    HTTPRequestHead& head, const std::optional<LayerContext::ConnectionInfo>& connectionInfo) {
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++nextId_;
    }
    std::optional<RequestHeadInterception> answer = RequestHeadInterception{id};
    if (onRequestHead) answer = onRequestHead(head, id);
    Record r{id, "requestHead"};
    r.requestHead = head;
    r.connectionInfo = connectionInfo;
    add(std::move(r));
    if (!answer) add(Record{id, "refused"});
    return answer;
}

void RecordingDelegate::didReceiveRequest(RequestData request, std::int64_t id, RequestCompletion completion) {
    Record r{id, "request"};
    r.request = request;
    add(std::move(r));
    if (onRequest) {
        onRequest(std::move(request), id, std::move(completion));
    } else {
        completion(RequestInterception::proceed(std::move(request)));
    }
}

void RecordingDelegate::didSendRequestBytes(std::int64_t sent, std::int64_t total, std::int64_t id) {
    Record r{id, "sent"};
    r.done = sent;
    r.total = total;
    add(std::move(r));
}

void RecordingDelegate::didReceiveResponseBytes(std::int64_t received, std::int64_t total, std::int64_t id) {
    Record r{id, "received"};
    r.done = received;
    r.total = total;
    add(std::move(r));
}

ResponseHeadInterception RecordingDelegate::didReceiveResponseHead(HTTPResponseHead head, bool, std::int64_t id) {
    Record r{id, "responseHead"};
    r.responseHead = head;
    add(std::move(r));
    if (onResponseHead) return onResponseHead(std::move(head), id);
    return ResponseHeadInterception::proceed(std::move(head));
}

void RecordingDelegate::didReceiveResponse(ResponseData response, std::int64_t id, ResponseCompletion completion) {
    Record r{id, "response"};
    r.response = response;
    add(std::move(r));
    if (onResponse) {
        onResponse(std::move(response), id, std::move(completion));
    } else {
        completion(ResponseInterception::proceed(std::move(response)));
    }
}

void RecordingDelegate::didStartStreamingResponse(std::int64_t id, StreamReason reason) {
    Record r{id, "streamStart"};
    r.reason = reason;
    add(std::move(r));
}

void RecordingDelegate::didKeepResponseBody(std::int64_t id, std::shared_ptr<CoreTolvan::ArrivingBody> body) {
    Record r{id, "kept"};
    r.kept = std::move(body);
    add(std::move(r));
}

void RecordingDelegate::didFinishStreamingResponse(std::int64_t id) {
    add(Record{id, "streamEnd"});
}

void RecordingDelegate::didFail(const ProxyError& error, std::int64_t id) {
    Record r{id, "fail"};
    r.error = error;
    add(std::move(r));
}

void RecordingDelegate::didReceiveWebSocketMessage(WebSocketSender, WebSocketMessageContent&, std::int64_t id) {
    add(Record{id, "webSocketMessage"});
}

void RecordingDelegate::didReceiveWebSocketClose(WebSocketSender, WebSocketCloseContent&, std::int64_t id) {
    add(Record{id, "webSocketClose"});
}

std::uintmax_t RecordingDelegate::roomForWholeBody(std::uintmax_t wanted) {
    for (auto largest = largestWanted.load(); wanted > largest && !largestWanted.compare_exchange_weak(largest, wanted);) {
    }
    return room.load();
}

void RecordingDelegate::didStreamForWantOfMemory(std::int64_t id, const BodyShortfall& shortfall) {
    Record r{id, "wantOfMemory"};
    r.shortfall = shortfall;
    add(std::move(r));
}

std::vector<RecordingDelegate::Record> RecordingDelegate::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void RecordingDelegate::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::vector<std::string> RecordingDelegate::kinds(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (r.id == id) out.push_back(r.kind);
    }
    return out;
}

std::optional<RecordingDelegate::Record> RecordingDelegate::first(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r.kind == kind) return r;
    }
    return std::nullopt;
}

bool RecordingDelegate::waitFor(std::string_view kind, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.kind == kind; });
    });
}

bool RecordingDelegate::waitForEnd(std::int64_t id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
            return r.id == id && (r.kind == "response" || r.kind == "streamEnd" || r.kind == "fail" || r.kind == "refused");
        });
    });
}

// MARK: - ProxyHarness

ProxyHarness::ProxyHarness() {
    server = ProxyServer::make(callbacks, queue, delegate);
}

ProxyHarness::~ProxyHarness() {
    server.reset();
    queue.sync([] {});
}

bool ProxyHarness::start() {
    std::error_code error;
    queue.sync([&] { error = server->start(); });
    if (error) std::fprintf(stderr, "proxy start failed: %s\n", error.message().c_str());
    return !error;
}

void ProxyHarness::stop() {
    server->stop();
}

std::size_t ProxyHarness::openClientSockets() {
    std::size_t count = 0;
    queue.sync([&] { count = server->clientSocketCount(); });
    return count;
}

bool ProxyHarness::waitForNoClientSockets(std::chrono::milliseconds timeout) {
    return waitUntil([&] { return openClientSockets() == 0; }, timeout);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::uint16_t ProxyHarness::port() const {
    std::uint16_t port = 0;
    const_cast<SerialQueue&>(queue).sync([&] { port = server->listeningPort(); });
    return port;
}

std::string ProxyHarness::proxyURL() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

} // namespace TolvanTest
