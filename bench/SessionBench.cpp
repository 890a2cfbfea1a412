// The autosaved session: saving and restoring 10,000 recorded 1 KiB exchanges, and the memory a
// save needs beyond the flows it writes, which must not grow with their number.

#include "BenchExchange.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Session/SessionJSONCoding.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <malloc.h>

#include <fstream>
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

std::int64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size()));
    }
    return -1;
}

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

} // namespace
