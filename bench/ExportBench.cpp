// Exports of 10,000 recorded 1 KiB exchanges: a HAR file written and read back, and Raw TCP Text
// of flows that all share one URL (one name, many counters) beside flows with distinct URLs. The
// peak memory a HAR export adds to the flows it writes: 100 flows of 2 MB binary bodies (HAR 1.2
// with binary bodies, so each is written as Base64), 1,000 of 1 KiB text and one of 80 MiB.

#include "BenchExchange.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using namespace Quorvel;
using namespace BenchExchange;

namespace {

constexpr int flowCount = 10000;

struct Harness {
    Harness() {
        MainQueue::install(loop);
        settings->registerBundledDefaults();
        core = std::make_unique<QuorvelCore>(settings);
        core->store().setRecording(true);
    }
    ~Harness() {
        core.reset();
        loop->drain();
        MainQueue::install(nullptr);
    }

    // Records `count` exchanges as the proxy reports them, all for one URL or each for its own.
    void record(int count, bool distinctURLs, Exchange exchange = {}) {
        constexpr int batch = 256;
        for (int done = 0; done < count; done += batch) {
            core->proxyDelegateQueue().sync([&] {
                for (int i = done; i < std::min(done + batch, count); ++i) {
                    if (distinctURLs) exchange.requestHead.url = "http://127.0.0.1:8080/page/" + std::to_string(i);
                    runExchange(core->store(), exchange);
                }
            });
            loop->drain();
        }
    }

    std::vector<std::shared_ptr<Flow>> flows() const { return core->store().flows().values(); }
    std::filesystem::path path(const char* name) const { return folder.filePath(QString::fromUtf8(name)).toStdString(); }

    QTemporaryDir folder;
    std::shared_ptr<PumpedMainLoop> loop = std::make_shared<PumpedMainLoop>();
    std::shared_ptr<Settings> settings = std::make_shared<Settings>(folder.filePath(QStringLiteral("Tolvan.conf")));
    std::unique_ptr<QuorvelCore> core;
};

void BM_HARExport10k(benchmark::State& state) {
    Harness harness;
    harness.record(flowCount, false);
    const auto file = harness.path("export.har");
    HARExporter exporter(harness.settings);
    for (auto _ : state) exporter.write(file, [&] { return harness.flows(); });
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
    state.SetItemsProcessed(state.iterations() * flowCount);
}
BENCHMARK(BM_HARExport10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HARImport10k(benchmark::State& state) {
    Harness harness;
    harness.record(flowCount, false);
    const auto file = harness.path("export.har");
    HARExporter(harness.settings).write(file, [&] { return harness.flows(); });
    for (auto _ : state) {
        auto flows = FileImport::flowsFromFile(file);
        if (flows.size() != flowCount) state.SkipWithError("not every entry came back");
        benchmark::DoNotOptimize(flows);
    }
    state.SetItemsProcessed(state.iterations() * flowCount);
}
BENCHMARK(BM_HARImport10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw TCP Text, one file per flow, with the URL structure (the defaults).
void tcpExport(benchmark::State& state, bool distinctURLs) {
    Harness harness;
    harness.record(flowCount, distinctURLs);
    const TCPExporter exporter(harness.settings);
    int round = 0;
    for (auto _ : state) {
        const auto destination = harness.path(("raw" + std::to_string(round++)).c_str());
        exporter.writeItems(destination, [&] { return harness.flows(); });
        state.PauseTiming();
        std::filesystem::remove_all(destination);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * flowCount);
}

void BM_TCPExport10kOneURL(benchmark::State& state) { tcpExport(state, false); }
void BM_TCPExport10kDistinctURLs(benchmark::State& state) { tcpExport(state, true); }
BENCHMARK(BM_TCPExport10kOneURL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TCPExport10kDistinctURLs)->Unit(benchmark::kMillisecond)->UseRealTime();

// extra_peak_MB: the resident peak during the export over the resident memory before it, the
// flows recorded; held_after_MB: what stays held once it is done.
void BM_HARExportPeakMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto bodySize = static_cast<std::size_t>(state.range(1));
    Harness harness;
    harness.settings->setValue(DefaultsKeys::harExportIncludingBinary, true);
    Exchange exchange;
    exchange.body.resize(bodySize);
    if (bodySize > 1024) {
        std::mt19937 random(7);
        for (auto& byte : exchange.body) byte = static_cast<std::uint8_t>(random());
        exchange.responseHead.headers = HttpHeaderCollection{{"Content-Type", "application/octet-stream"},
                                                             {"Content-Length", std::to_string(bodySize)}};
    }
    harness.record(count, true, exchange);
    exchange.body = {};
    const auto file = harness.path("export.har");
    const HARExporter exporter(harness.settings);
    for (auto _ : state) {
        malloc_trim(0);
        // Resets the peak to the current resident size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::int64_t before = statusKilobytes("VmRSS:");
        exporter.write(file, [&] { return harness.flows(); });
        state.counters["extra_peak_MB"] = static_cast<double>(statusKilobytes("VmHWM:") - before) / 1024.0;
        state.counters["held_after_MB"] = static_cast<double>(statusKilobytes("VmRSS:") - before) / 1024.0;
    }
    state.counters["flows_MB"] = static_cast<double>(count) * static_cast<double>(bodySize) / (1024.0 * 1024.0);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HARExportPeakMemory)
    ->Args({100, 2 << 20})
    ->Args({1000, 1024})
    ->Args({1, 80 << 20})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
