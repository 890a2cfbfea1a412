// Exports of 10,000 recorded 1 KiB exchanges: a HAR file written and read back, and Raw TCP Text
// of flows that all share one URL (one name, many counters) beside flows with distinct URLs.

#include "BenchExchange.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/FileImport.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <filesystem>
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
    void record(int count, bool distinctURLs) {
        constexpr int batch = 256;
        Exchange exchange;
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

} // namespace
