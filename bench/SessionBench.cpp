// The autosaved session: saving and restoring 10,000 recorded 1 KiB exchanges, and the memory a
// save needs beyond the flows it writes, which must not grow with their number. Reading large
// files: 300 responses of 5 MiB random bytes as a session (2.1 GB) and as a HAR file, and
// 100,000 small flows, with the time, the peak and the resident memory after loading. The large
// files are written to a temporary folder and removed afterwards; run them alone with
// --benchmark_filter=Large.

#include "BenchExchange.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/SessionAutosave.h"
#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Session/HARDate.h"
#include "Quorvel/Session/SessionJSONCoding.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

using namespace Quorvel;
using namespace BenchExchange;

namespace {

struct Harness {
    Harness() {
        MainQueue::install(loop);
        core = std::make_unique<QuorvelCore>(std::make_shared<Settings>(folder.filePath(QStringLiteral("Tolvan.conf"))));
        core->store().setRecording(true);
    }
    ~Harness() {
        core.reset();
        loop->drain();
        MainQueue::install(nullptr);
    }

    // Records `count` exchanges as the proxy reports them; one of them, when asked, answers
    // `largeBody` bytes instead of 1 KiB.
    void record(int count, std::size_t largeBody = 0) {
        constexpr int batch = 256;
        Exchange exchange;
        for (int done = 0; done < count; done += batch) {
            core->proxyDelegateQueue().sync([&] {
                for (int i = done; i < std::min(done + batch, count); ++i) runExchange(core->store(), exchange);
            });
            loop->drain();
        }
        if (largeBody != 0) {
            Exchange large;
            large.body.assign(largeBody, 'L');
            core->proxyDelegateQueue().sync([&] { runExchange(core->store(), large); });
            loop->drain();
        }
    }

    std::filesystem::path file() const { return folder.filePath(QStringLiteral("session.tlvs")).toStdString(); }

    QTemporaryDir folder;
    std::shared_ptr<PumpedMainLoop> loop = std::make_shared<PumpedMainLoop>();
    std::unique_ptr<QuorvelCore> core;
};

constexpr int flowCount = 10000;

void BM_SessionSave10k(benchmark::State& state) {
    Harness harness;
    harness.record(flowCount);
    SessionAutosave autosave(harness.file());
    for (auto _ : state) autosave.saveAtQuit(*harness.core, true);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(harness.file())) / (1024.0 * 1024.0);
    state.SetItemsProcessed(state.iterations() * flowCount);
}
BENCHMARK(BM_SessionSave10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionRestore10k(benchmark::State& state) {
    std::filesystem::path file;
    Harness source;
    source.record(flowCount);
    SessionAutosave(source.file()).saveAtQuit(*source.core, true);
    for (auto _ : state) {
        state.PauseTiming();
        auto core = std::make_unique<QuorvelCore>(source.core->settings());
        state.ResumeTiming();
        SessionAutosave autosave(source.file());
        if (autosave.restoreAtLaunch(*core)) state.SkipWithError("the session did not restore");
        if (core->store().flows().count() != static_cast<std::size_t>(flowCount)) state.SkipWithError("flows missing");
        state.PauseTiming();
        core.reset();
        source.loop->drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * flowCount);
}
BENCHMARK(BM_SessionRestore10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident memory a save adds to the flows it writes: for 10,000 and 40,000 exchanges,
// with and without one 8 MiB body among them. The record of that body is about 11 MiB as JSON;
// the extra memory must stay under twice the largest record plus a constant.
void BM_SessionSavePeakMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::size_t large = static_cast<std::size_t>(state.range(1)) * 1024 * 1024;
    for (auto _ : state) {
        Harness harness;
        harness.record(count, large);
        SessionAutosave autosave(harness.file());
        malloc_trim(0);
        // Resets the peak to the current resident size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::int64_t before = statusKilobytes("VmRSS:");
        autosave.saveAtQuit(*harness.core, true);
        const std::int64_t peak = statusKilobytes("VmHWM:");
        state.counters["extra_peak_MB"] = static_cast<double>(peak - before) / 1024.0;
        state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(harness.file())) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_SessionSavePeakMemory)
    ->Args({10000, 0})
    ->Args({40000, 0})
    ->Args({10000, 8})
    ->Args({40000, 8})
    ->ArgNames({"flows", "large_MiB"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A flow as the proxy records a download: a GET answered by `size` random bytes.
TolvanSession::Flow downloadRecord(int index, std::size_t size, std::mt19937_64& random) {
    TolvanSession::Flow flow;
    flow.id = index + 1;
    flow.request.method = "GET";
    flow.request.path = "http://downloads.test/file/" + std::to_string(index);
    flow.request.message.httpVersion = "HTTP/1.1";
    flow.request.message.headers = {{"Host", "downloads.test"}, {"User-Agent", "curl/8.5.0"}, {"Accept", "*/*"}};
    flow.request.startDate = FlowDate(std::chrono::seconds(1765000000 + index));
    flow.request.endDate = flow.request.startDate;
    TolvanSession::Flow::HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.message.httpVersion = "HTTP/1.1";
    response.message.headers = {{"Content-Type", "application/octet-stream"},
                                {"Content-Length", std::to_string(size)}};
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(body.data() + i, &word, 8);
    }
    response.message.body = TolvanSession::Flow::HttpMessage::Body{TolvanSession::Flow::HttpMessage::Body::BodyType::normal,
                                                                  std::move(body)};
    response.headDate = flow.request.startDate;
    response.endDate = flow.request.startDate;
    flow.response = std::move(response);
    flow.viewData = {};
    return flow;
}

// Writes `count` records made one at a time, as the save at quit does: memory stays flat.
void writeSession(const std::filesystem::path& file, int count, std::size_t bodySize) {
    std::mt19937_64 random(33);
    std::ofstream out(file, std::ios::binary);
    const SessionJSONEncoder::FlowSource source = [&](const std::function<void(const TolvanSession::Flow&)>& write) {
        for (int i = 0; i < count; ++i) write(downloadRecord(i, bodySize, random));
    };
    sessionJSONEncoder().encode(TolvanSession{}, &source, [&](std::string_view piece) { out.write(piece.data(), std::streamsize(piece.size())); });
}

// The same flows as HAR 1.2 entries with their bodies in Base64, written one entry at a time.
void writeHAR(const std::filesystem::path& file, int count, std::size_t bodySize) {
    std::mt19937_64 random(33);
    std::ofstream out(file, std::ios::binary);
    out << R"({"log":{"version":"1.2","creator":{"name":"Tolvan","version":"1"},"entries":[)";
    for (int i = 0; i < count; ++i) {
        const auto record = downloadRecord(i, bodySize, random);
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& item : record.response->message.headers) headers.push_back({{"name", item.field}, {"value", item.value}});
        nlohmann::json entry = {
            {"startedDateTime", formatHARDate(*record.request.startDate)},
            {"time", 12.5},
            {"timings", {{"send", 1}, {"wait", 10}, {"receive", 1.5}}},
            {"request", {{"method", "GET"}, {"url", record.request.path}, {"httpVersion", "HTTP/1.1"},
                         {"headers", nlohmann::json::array({{{"name", "Host"}, {"value", "downloads.test"}}})},
                         {"headersSize", -1}, {"bodySize", 0}}},
            {"response", {{"status", 200}, {"statusText", "OK"}, {"httpVersion", "HTTP/1.1"}, {"headers", headers},
                          {"headersSize", -1}, {"bodySize", bodySize},
                          {"content", {{"size", bodySize}, {"mimeType", "application/octet-stream"}, {"encoding", "base64"},
                                       {"text", CoreTolvan::base64Encode(record.response->message.body->data)}}}}},
        };
        if (i != 0) out << ',';
        out << dumpJSONDocument(entry);
    }
    out << "]}}";
}

struct MemoryFigures {
    MemoryFigures() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        before = statusKilobytes("VmRSS:");
        start = std::chrono::steady_clock::now();
    }
    // Time, peak and resident memory once `loaded` is kept; `bodies` is the bodies' size.
    void report(benchmark::State& state, double bodiesBytes) {
        state.counters["load_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double peak = static_cast<double>(statusKilobytes("VmHWM:") - before) * 1024.0;
        malloc_trim(0);
        const double after = static_cast<double>(statusKilobytes("VmRSS:") - before) * 1024.0;
        state.counters["peak_MB"] = peak / 1e6;
        state.counters["resident_MB"] = after / 1e6;
        if (bodiesBytes > 0) state.counters["peak_per_body_byte"] = peak / bodiesBytes;
    }
    std::int64_t before = 0;
    std::chrono::steady_clock::time_point start;
};

constexpr int largeCount = 300;
constexpr std::size_t largeBody = std::size_t(5) << 20;

// Restoring an autosaved session of `count` flows with answers of `bodySize` bytes; the peak per
// body byte is reported when `bodiesBytes` is not 0.
void restoreSession(benchmark::State& state, int count, std::size_t bodySize, double bodiesBytes) {
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("session.tlvs")).toStdString();
    writeSession(file, count, bodySize);
    const double fileMB = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    for (auto _ : state) {
        Harness harness;
        MemoryFigures figures;
        SessionAutosave autosave(file);
        if (auto problem = autosave.restoreAtLaunch(*harness.core)) state.SkipWithError(problem->text.c_str());
        if (harness.core->store().flows().count() != static_cast<std::size_t>(count)) state.SkipWithError("flows missing");
        figures.report(state, bodiesBytes);
        state.counters["file_MB"] = fileMB;
    }
}

// Restoring the autosaved session of 300 downloads of 5 MiB.
void BM_SessionRestoreLarge(benchmark::State& state) {
    restoreSession(state, largeCount, largeBody, double(largeCount) * double(largeBody));
}
BENCHMARK(BM_SessionRestoreLarge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Importing the same downloads from a HAR file.
void BM_HARImportLarge(benchmark::State& state) {
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("downloads.har")).toStdString();
    writeHAR(file, largeCount, largeBody);
    for (auto _ : state) {
        Harness harness;
        MemoryFigures figures;
        const auto failures = FileImport::importFiles(harness.core->store(), {file});
        if (!failures.empty()) state.SkipWithError(failures[0].message.c_str());
        harness.loop->drain();
        if (harness.core->store().flows().count() != largeCount) state.SkipWithError("flows missing");
        figures.report(state, double(largeCount) * double(largeBody));
        state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    }
}
BENCHMARK(BM_HARImportLarge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Restoring 100,000 small flows (1 KiB answers).
void BM_SessionRestore100k(benchmark::State& state) {
    restoreSession(state, 100000, 1024, 0);
}
BENCHMARK(BM_SessionRestore100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
