// Window code under load, on the offscreen platform in one run: the statistics popover opening
// over 100,000 flows and following 10,000 flows that arrive and change while it is open (its
// time and its memory per flow), and a name/value editor of 10,000 pairs (filling it, and one
// keystroke in a cell).

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QtMainQueuePoster.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/StatisticsPanelController.h"
#include "Quorvel/Views/NameValueEditor.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <malloc.h>

#include <chrono>

using namespace Quorvel;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Settings> benchSettings() {
    static QTemporaryDir folder;
    static auto settings = [] {
        auto made = std::make_shared<Settings>(folder.filePath(QStringLiteral("Tolvan.conf")));
        made->registerBundledDefaults();
        return made;
    }();
    return settings;
}

const FlowDate start = FlowDate(std::chrono::seconds(1'700'000'000));

std::shared_ptr<Flow> newFlow(int i) {
    auto request = Flow::HttpRequest::make("http://bench.test/item/" + std::to_string(i), "GET", {}, "HTTP/1.1");
    request->setStartDate(start);
    return Flow::make(-1, request, std::nullopt);
}

// The three changes a flow goes through after it is announced: request sent, response head,
// response end.
void advance(FlowStore& store, const std::shared_ptr<Flow>& flow, int step) {
    switch (step) {
    case 0:
        flow->request()->setEndDate(start + 3ms);
        flow->request()->setCountOfTransmittedBodyBytes(120);
        break;
    case 1: {
        auto response = Flow::HttpResponse::make(200, {}, "OK", "HTTP/1.1", nullptr);
        response->setHeadDate(start + 10ms);
        flow->setResponse(response);
        break;
    }
    default:
        flow->response()->setEndDate(start + 25ms);
        flow->response()->setCountOfTransmittedBodyBytes(2048);
        break;
    }
    store.notifyFlowUpdate(flow, FlowStoreUpdateCause::network(false));
}

// A statistics panel on its own window (as its popover shows it), scope "All".
std::unique_ptr<StatisticsPanelController> makePanel(QuorvelCore& core) {
    auto panel = std::make_unique<StatisticsPanelController>(core);
    QComboBox* scope = panel->flowScopeSelectionButton();
    scope->setCurrentIndex(scope->findText(QStringLiteral("All")));
    return panel;
}

void BM_StatisticsOpenAll(benchmark::State& state) {
    QuorvelCore core(benchSettings());
    std::vector<std::shared_ptr<Flow>> flows;
    for (int i = 0; i < state.range(0); ++i) {
        flows.push_back(newFlow(i));
        for (int step = 0; step < 3; ++step) advance(core.store(), flows.back(), step);
    }
    core.store().addFlows(flows, Flow::Origin::imported("bench.har"));
    auto panel = makePanel(core);
    for (auto _ : state) {
        panel->show(); // takes the scope whole and sets the labels
        state.PauseTiming();
        benchmark::DoNotOptimize(panel->totalBytesLabel()->text());
        panel->hide();
        state.ResumeTiming();
    }
    state.counters["flows"] = static_cast<double>(panel->flows().size());
}
BENCHMARK(BM_StatisticsOpenAll)->Arg(100'000)->Unit(benchmark::kMillisecond);

// 10,000 flows announced one by one, each changed three times, then the event loop's turn in
// which the labels are set. Arg 1: the popover open on "All"; arg 0: closed, the same store work
// without statistics. Their difference is the statistics' work.
void runArrivals(QuorvelCore& core, int count) {
    FlowStore& store = core.store();
    for (int i = 0; i < count; ++i) {
        auto flow = newFlow(i);
        store.addFlows({flow}, Flow::Origin::imported("bench.har"));
        for (int step = 0; step < 3; ++step) advance(store, flow, step);
    }
    QCoreApplication::processEvents();
}

void BM_StatisticsFollowArrivals(benchmark::State& state) {
    const bool open = state.range(0) != 0;
    constexpr int count = 10'000;
    for (auto _ : state) {
        state.PauseTiming();
        auto core = std::make_unique<QuorvelCore>(benchSettings());
        auto panel = makePanel(*core);
        if (open) panel->show();
        state.ResumeTiming();
        runArrivals(*core, count);
        state.PauseTiming();
        if (open) benchmark::DoNotOptimize(panel->totalBytesLabel()->text());
        panel.reset();
        core.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StatisticsFollowArrivals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the open popover keeps per flow in scope: the heap's growth over the same arrivals with it
// open on "All", less with it open on an empty selection (the window, its labels and the store's
// own growth are then the same in both). After a run of each, the smaller of two runs each.
void BM_StatisticsMemoryPerFlow(benchmark::State& state) {
    constexpr int count = 10'000;
    const auto heapGrowth = [&](bool all) {
        malloc_trim(0);
        auto core = std::make_unique<QuorvelCore>(benchSettings());
        auto panel = std::make_unique<StatisticsPanelController>(*core);
        QComboBox* scope = panel->flowScopeSelectionButton();
        scope->setCurrentIndex(scope->findText(all ? QStringLiteral("All") : QStringLiteral("Selected")));
        panel->show();
        QCoreApplication::processEvents();
        const auto before = mallinfo2().uordblks;
        runArrivals(*core, count);
        const auto after = mallinfo2().uordblks;
        return static_cast<double>(after) - static_cast<double>(before);
    };
    double perFlow = 0;
    for (auto _ : state) {
        // The first runs also pay for what the process makes once (caches, meta types).
        heapGrowth(false);
        heapGrowth(true);
        const double empty = std::min(heapGrowth(false), heapGrowth(false));
        const double all = std::min(heapGrowth(true), heapGrowth(true));
        perFlow = (all - empty) / count;
    }
    state.counters["bytes_per_flow"] = perFlow;
}
BENCHMARK(BM_StatisticsMemoryPerFlow)->Iterations(1)->Unit(benchmark::kMillisecond);

class NoOwner : public NameValueEditorDelegate {
public:
    void itemsValueChanged(NameValueEditor& editor) override { benchmark::DoNotOptimize(editor.items().size()); }
};

std::vector<NameValueItem> pairs(int count) {
    std::vector<NameValueItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        items.push_back({QStringLiteral("X-Header-%1").arg(i), QStringLiteral("value number %1").arg(i)});
    return items;
}

// An editable editor shown at a common size.
std::unique_ptr<NameValueEditor> shownEditor(NoOwner& owner) {
    auto editor = std::make_unique<NameValueEditor>(QStringLiteral("Name"), QStringLiteral("Value"),
                                                    QStringLiteral("Name"), QStringLiteral("Value"), &owner);
    editor->setEditable(true);
    editor->resize(480, 360);
    editor->show();
    return editor;
}

// Filling a shown editor with 10,000 pairs and painting it once.
void BM_NameValueEditorFill(benchmark::State& state) {
    NoOwner owner;
    const auto shown = shownEditor(owner);
    NameValueEditor& editor = *shown;
    const auto items = pairs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        editor.setItems(items);
        editor.repaint();
        state.PauseTiming();
        editor.setItems({});
        editor.repaint();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_NameValueEditorFill)->Arg(10'000)->Unit(benchmark::kMillisecond);

// One keystroke in the value cell of a pair in the middle of 10,000: the pair takes it, the owner
// hears of it, the cell repaints.
void BM_NameValueEditorKeystroke(benchmark::State& state) {
    NoOwner owner;
    const auto shown = shownEditor(owner);
    NameValueEditor& editor = *shown;
    editor.setItems(pairs(10'000));
    const QModelIndex cell = editor.model()->index(5'000, NameValueEditorModel::valueColumn);
    editor.tableView()->scrollTo(cell);
    // Editable cells open their line editor as they become current.
    editor.tableView()->setCurrentIndex(cell);
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (!field) field = editor.tableView()->viewport()->findChild<QLineEdit*>();
    if (!field) {
        state.SkipWithError("no line editor opened");
        return;
    }
    for (auto _ : state) {
        QTest::keyClick(field, Qt::Key_A);
        editor.tableView()->viewport()->repaint();
        state.PauseTiming();
        if (field->text().size() > 64) field->clear();
        state.ResumeTiming();
    }
    state.counters["pairs"] = static_cast<double>(editor.items().size());
}
BENCHMARK(BM_NameValueEditorKeystroke)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CoreTolvan::MainQueue::install(std::make_shared<QtMainQueuePoster>());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoreTolvan::MainQueue::install(nullptr);
    return 0;
}
