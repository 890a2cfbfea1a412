/*
 * Times URL parsing, content type parsing and compression, each through one library call per
 * iteration. The URL benchmark runs with and without query items, and the content type pair sets
 * changing values against a repeated one. The four compression benchmarks share one generated
 * text, and the inflating ones first compress it outside their loops.
 */
#include "CoreTolvan/HTTP/ContentType.h"
#include "CoreTolvan/HTTP/FlowURL.h"
#include "CoreTolvan/Util/Compression.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

using namespace CoreTolvan;

namespace {

void BM_FlowURLParse(benchmark::State& state) {
    // The argument given at registration: 0 leaves the query items unparsed, 1 parses them.
    const bool parseQueryItems = state.range(0) != 0;
    // Has a port, a fragment and escapes in the query, among them a three-byte UTF-8 character.
    const std::string url = "https://api.example.com:8443/v2/users/12345/orders?page=2&size=50&sort=created%20at&q=%E6%96%87#top";
    for (auto _ : state) benchmark::DoNotOptimize(FlowURL::parse(url, parseQueryItems));
}
// Registers two runs, reported as queryItems:0 and queryItems:1.
BENCHMARK(BM_FlowURLParse)->Arg(0)->Arg(1)->ArgName("queryItems");

// Every value new, so every parse calls into the script (the cache only evicts).
void BM_ContentTypeParseFirstTime(benchmark::State& state) {
    std::uint64_t n = 0;
    std::string value;
    for (auto _ : state) {
        value = "multipart/form-data; boundary=----b" + std::to_string(n++) + "; charset=UTF-8";
        benchmark::DoNotOptimize(ContentType::parse(value));
    }
}
BENCHMARK(BM_ContentTypeParseFirstTime);

void BM_ContentTypeParseCached(benchmark::State& state) {
    const std::string value = "text/html; charset=UTF-8";
    // Fills the cache first, so the first timed parse already finds the value there.
    ContentType::parse(value);
    for (auto _ : state) benchmark::DoNotOptimize(ContentType::parse(value));
}
BENCHMARK(BM_ContentTypeParseCached);

// 1 MiB of JSON-like text: compresses about as well as typical API bodies.
const Compression::Bytes& body() {
    // Built on the first call and then shared. The fixed seed gives one build the same text on
    // every run, which keeps ratios comparable.
    static const Compression::Bytes bytes = [] {
        std::mt19937 random(1);
        std::string text;
        while (text.size() < (1u << 20)) {
            text += "{\"id\":" + std::to_string(random() % 100000) + ",\"name\":\"user" + std::to_string(random() % 5000) +
                    "\",\"active\":" + (random() % 2 ? "true" : "false") + ",\"score\":" +
                    std::to_string(random() % 1000) + "},\n";
        }
        // The loop stops only after passing 1 MiB, so the excess is cut, possibly in the middle of
        // a record.
        text.resize(1u << 20);
        return Compression::Bytes(text.begin(), text.end());
    }();
    return bytes;
}

void BM_GzipDeflate1MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Compression::gzipDeflate(body()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_GzipDeflate1MiB)->Unit(benchmark::kMillisecond);

void BM_GzipInflate1MiB(benchmark::State& state) {
    const auto compressed = *Compression::gzipDeflate(body());
    for (auto _ : state) benchmark::DoNotOptimize(Compression::gzipInflate(compressed));
    // Counts the inflated size, so the rate compares directly with deflating.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body().size()));
    // Original over compressed: 1 MiB packed into 256 KiB would show 4.
    state.counters["ratio"] = static_cast<double>(body().size()) / static_cast<double>(compressed.size());
}
BENCHMARK(BM_GzipInflate1MiB)->Unit(benchmark::kMillisecond);

void BM_ZlibDeflate1MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Compression::zlibDeflate(body()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_ZlibDeflate1MiB)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate1MiB(benchmark::State& state) {
    // Compressed once before the loop, so only inflating is timed.
    const auto compressed = *Compression::zlibDeflate(body());
    for (auto _ : state) benchmark::DoNotOptimize(Compression::zlibInflate(compressed));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_ZlibInflate1MiB)->Unit(benchmark::kMillisecond);

} // namespace
