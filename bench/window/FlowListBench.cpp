// The flow list under a large store, on the offscreen platform: 100,000 flows listed, then new
// flows announced while following the newest, viewports painted anywhere, a search keystroke
// with a thousand selected rows kept, ten thousand selected flows deleted, and the memory the
// window adds per listed flow. Prints one line per figure with the goal beside it.

#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/FlowList/ConnectionListController.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/FlowList/FlowListModel.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/SearchFieldController.h"
#include "Quorvel/Toolbar/ToolbarController.h"
#include "bench/OffscreenApplication.h"
#include "bench/WindowBenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace Quorvel;
using namespace TolvanBench;

namespace {

constexpr int listedFlows = 100'000;
constexpr int announcedFlows = 10'000;

// Traffic as a session records it: flows spread over 97 hosts, and on each host most calls go to
// a path already seen (polling, the same assets on every page) while one in ten opens a new one,
// so the tree of hosts and paths keeps growing, more slowly than the list.
std::vector<std::shared_ptr<Flow>> makeFlows(int count, int first) {
    std::vector<std::shared_ptr<Flow>> flows;
    flows.reserve(static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i) {
        const int host = i % 97;
        const int turn = i / 97 / 2; // how many flows of its kind this host had before
        const unsigned mixed = static_cast<unsigned>(i) * 2654435761u;
        const int path = turn % 10 == 0 ? turn / 10 : static_cast<int>((mixed >> 8) % static_cast<unsigned>(turn / 10 + 1));
        // Every other flow is an API call: half the list passes the search.
        const std::string url = "https://host-" + std::to_string(host) + ".example.com/" +
                                (i % 2 ? "api/v2/items/" : "static/assets/") + std::to_string(path) + "?page=" +
                                std::to_string(i % 13);
        flows.push_back(importedFlow(url, i % 5 ? "GET" : "POST"));
    }
    return flows;
}

void addOneByOne(FlowStore& store, const std::vector<std::shared_ptr<Flow>>& flows) {
    for (const auto& flow : flows) addImported(store, {flow});
}

} // namespace

int main(int argc, char** argv) {
    OffscreenApplication application(argc, argv);

    // The memory of the flows alone, in a store without a window: what the second half of the flows
    // adds, so that what is made once (caches, the first page of a table) does not count.
    long storeHeap = 0;
    long storeResident = 0;
    {
        auto queue = std::make_shared<CoreTolvan::SerialQueue>("bench proxy queue");
        auto store = FlowStore::make(queue);
        addImported(*store, makeFlows(listedFlows / 2, 0));
        const long heapBefore = heapBytes();
        const long residentBefore = TolvanBench::residentBytes();
        addImported(*store, makeFlows(listedFlows / 2, listedFlows / 2));
        storeHeap = heapBytes() - heapBefore;
        storeResident = TolvanBench::residentBytes() - residentBefore;
    }

    const auto window = shownMainWindow();
    MainWindowController& controller = *window;
    QApplication::setActiveWindow(controller.window());
    settle();
    FlowStore& store = controller.core().store();
    ConnectionListController& list = controller.flowListController().connectionListController();
    QTableView* table = list.tableView();

    // The same flows, added while the window lists them, measured the same way.
    addImported(store, makeFlows(listedFlows / 2, 0));
    settle();
    table->viewport()->repaint();
    const long heapBefore = heapBytes();
    const long residentBefore = TolvanBench::residentBytes();
    addImported(store, makeFlows(listedFlows / 2, listedFlows / 2));
    settle();
    table->viewport()->repaint();
    const long windowHeap = heapBytes() - heapBefore;
    const long windowResident = TolvanBench::residentBytes() - residentBefore;
    std::printf("%d flows listed, viewport %dx%d\n", list.model().rowCount(), table->viewport()->width(),
                table->viewport()->height());

    // New flows announced one at a time while the list follows the newest.
    const auto announced = makeFlows(announcedFlows, listedFlows);
    QElapsedTimer timer;
    timer.start();
    addOneByOne(store, announced);
    settle();
    table->viewport()->repaint();
    report("10,000 flows announced in one turn, following (model+view)", milliseconds(timer), "ms", 100);
    const bool followed = table->verticalScrollBar()->value() == table->verticalScrollBar()->maximum();

    const auto perTurn = makeFlows(1000, listedFlows + announcedFlows);
    timer.start();
    for (const auto& flow : perTurn) {
        addImported(store, {flow});
        QCoreApplication::processEvents();
    }
    const double turns = milliseconds(timer);
    std::printf("%-64s %10.2f ms     (%.2f ms a turn: the rows, the scroll bar and the count repainted)\n",
                "1,000 flows announced one per event-loop turn, following", turns, turns / 1000);
    std::printf("%-64s %10s\n", "the list stayed at its end", followed ? "yes" : "NO");

    // Painting the visible rows anywhere in the list.
    double worstPaint = 0;
    QScrollBar* bar = table->verticalScrollBar();
    for (int position : {0, bar->maximum() / 3, bar->maximum() / 2, bar->maximum()}) {
        bar->setValue(position);
        settle();
        std::vector<double> paints;
        for (int i = 0; i < 15; ++i) {
            timer.start();
            table->viewport()->repaint();
            paints.push_back(milliseconds(timer));
        }
        std::sort(paints.begin(), paints.end());
        worstPaint = std::max(worstPaint, paints[paints.size() / 2]);
    }
    report("painting one viewport of rows (median, worst position)", worstPaint, "ms", 4);

    // A search keystroke with 1,000 selected rows that all pass it.
    bar->setValue(0);
    settle();
    QItemSelection selection;
    for (int row = 1; row < 2000; row += 2) selection.select(list.model().index(row, 0), list.model().index(row, 0));
    table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    settle();
    QLineEdit* search = controller.toolbarController().searchFieldController()->searchField();
    timer.start();
    search->setText(QStringLiteral("api/v2"));
    table->viewport()->repaint();
    const double keystroke = milliseconds(timer);
    const auto kept = table->selectionModel()->selectedRows().size();
    report("search keystroke (filter, reset, 1,000 selected kept, paint)", keystroke, "ms", 50);
    std::printf("%-64s %10lld of %d, %zu listed\n", "selected rows kept", static_cast<long long>(kept), 1000,
                store.filteredFlows().count());
    search->clear();
    settle();

    // Deleting ten thousand selected flows.
    selection.clear();
    for (int row = 0; row < 20000; row += 2) selection.select(list.model().index(row, 0), list.model().index(row, 0));
    table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    settle();
    const std::size_t before = store.flows().count();
    timer.start();
    list.deleteTargetFlows();
    table->viewport()->repaint();
    report("deleting 10,000 selected flows (store, list, paint)", milliseconds(timer), "ms", 100);
    std::printf("%-64s %10zu\n", "flows removed", before - store.flows().count());

    const double heapPerFlow = static_cast<double>(windowHeap - storeHeap) / (listedFlows / 2);
    const double residentPerFlow = static_cast<double>(windowResident - storeResident) / (listedFlows / 2);
    report("memory the window adds per listed flow (heap in use)", heapPerFlow, "bytes", 64);
    report("memory the window adds per listed flow (resident)", residentPerFlow, "bytes", 64);
    std::printf("%-64s %10.1f MB (flows alone: %.1f MB heap)\n", "heap for 50,000 more flows listed in the window",
                static_cast<double>(windowHeap) / 1e6, static_cast<double>(storeHeap) / 1e6);
    return 0;
}
