#pragma once

// The 1 KiB exchange of the load test (or one with another body), played through the flow
// store's delegate as the proxy reports it.

#include "CoreTolvan/HTTP/HTTPRequestHead.h"
#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "Quorvel/Core/FlowStore.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace BenchExchange {

using namespace CoreTolvan;
using namespace Quorvel;

// What the load test's 1 KiB exchange brings: a GET with a client's usual fields and a 1 KiB
// answer.
struct Exchange {
    HTTPRequestHead requestHead{"GET", "http://127.0.0.1:8080/1k", HttpVersion{1, 1},
                                HttpHeaderCollection{{"Host", "127.0.0.1:8080"},
                                                     {"User-Agent", "wrk/4.2.0"},
                                                     {"Accept", "*/*"}}};
    HTTPResponseHead responseHead{200, "OK", HttpVersion{1, 1},
                                  HttpHeaderCollection{{"Content-Type", "text/html; charset=utf-8"},
                                                       {"Content-Length", "1024"},
                                                       {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                                       {"Server", "origin"}}};
    std::vector<std::uint8_t> body = std::vector<std::uint8_t>(1024, 'x');
};

// Runs one whole exchange through the store's delegate; call on the proxy queue.
inline void runExchange(FlowStore& store, const Exchange& exchange) {
    auto head = exchange.requestHead;
    auto accepted = store.didReceiveRequestHead(head, LayerContext::ConnectionInfo{"127.0.0.1", 50123});
    if (!accepted) return;
    const std::int64_t id = accepted->id;
    store.didReceiveRequest(RequestData{head, {}}, id, [](RequestInterception answer) { benchmark::DoNotOptimize(answer); });
    store.didSendRequestBytes(0, 0, id);
    store.didReceiveResponseHead(exchange.responseHead, false, id);
    const auto size = static_cast<std::int64_t>(exchange.body.size());
    store.didReceiveResponseBytes(size, size, id);
    store.didReceiveResponse(ResponseData{exchange.responseHead, exchange.body}, id,
                             [](ResponseInterception answer) { benchmark::DoNotOptimize(answer); });
}

// A field of /proc/self/status in kilobytes ("VmHWM:", "VmRSS:"); -1 when it is not there.
inline std::int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size()));
    }
    return -1;
}

} // namespace BenchExchange
