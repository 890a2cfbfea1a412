// The sidebar and the filter bar under large stores, on the offscreen platform, with the URL group
// open: flows filed one at a time and in one batch, a host search keystroke, selecting a big
// origin, filter bar clicks, and the memory of the host tree and of its rows. The sidebar's share
// of a time is the time with the sidebar less the same work on a store without one. Prints one
// line per figure with the goal beside it.

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/FilterBar/FilterBarController.h"
#include "Quorvel/Controllers/FlowList/ConnectionListController.h"
#include "Quorvel/Controllers/FlowList/FlowListController.h"
#include "Quorvel/Controllers/Sidebar/SidebarController.h"
#include "Quorvel/Controllers/Sidebar/SidebarModel.h"
#include "Quorvel/Controllers/Sidebar/SidebarSelectionModel.h"
#include "Quorvel/Controllers/Sidebar/SiderbarOutlineView.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PathList.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"
#include "bench/OffscreenApplication.h"
#include "bench/WindowBenchSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Quorvel;
using namespace TolvanBench;

namespace {

using Flows = std::vector<std::shared_ptr<Flow>>;

std::shared_ptr<Flow> makeFlow(const std::string& url, bool json) {
    auto flow = importedFlow(url);
    flow->setResponse(Flow::HttpResponse::make(200, {{"Content-Type", json ? "application/json" : "text/html"}}, "OK",
                                               "HTTP/1.1", nullptr));
    return flow;
}

// One origin, every flow with a path of its own directly under it.
Flows oneOriginFlows(int count) {
    Flows flows;
    for (int i = 0; i < count; ++i) flows.push_back(makeFlow("https://one.example/resource-" + std::to_string(i), i % 2));
    return flows;
}

// `count` flows over `origins` origins, each flow with its own path three levels down; the first
// `onFirst` flows all go to the first origin.
Flows manyOriginFlows(int count, int origins, int onFirst = 0) {
    Flows flows;
    for (int i = 0; i < count; ++i) {
        const int origin = i < onFirst ? 0 : 1 + i % (origins - (onFirst ? 1 : 0));
        const std::string scheme = origin % 3 ? "https://" : "http://";
        flows.push_back(makeFlow(scheme + "host-" + std::to_string(origin) + ".example/api/v2/items/" + std::to_string(i), i % 2));
    }
    return flows;
}

void note(const char* what, const std::string& value) {
    std::printf("%-64s %10s\n", what, value.c_str());
}

std::shared_ptr<FlowStore> bareStore() {
    static auto queue = std::make_shared<CoreTolvan::SerialQueue>("bench proxy queue");
    return FlowStore::make(queue);
}

// The sidebar of a core, shown in a window of its own with its groups open.
std::unique_ptr<SidebarController> shownSidebar(QuorvelCore& core) {
    auto sidebar = std::make_unique<SidebarController>(core);
    sidebar->view()->resize(260, 900);
    sidebar->view()->show();
    settle();
    return sidebar;
}

// Adds the flows one call each, letting the event loop run after every hundred, as bursts of
// traffic arrive; then paints.
double addOneByOne(FlowStore& store, const Flows& flows, QWidget* paint) {
    QElapsedTimer timer;
    timer.start();
    for (std::size_t i = 0; i < flows.size(); ++i) {
        addImported(store, {flows[i]});
        if (i % 100 == 99) QCoreApplication::processEvents();
    }
    settle();
    if (paint) paint->repaint();
    return milliseconds(timer);
}

double addAtOnce(FlowStore& store, const Flows& flows, QWidget* paint) {
    QElapsedTimer timer;
    timer.start();
    addImported(store, flows);
    settle();
    if (paint) paint->repaint();
    return milliseconds(timer);
}

} // namespace

int main(int argc, char** argv) {
    OffscreenApplication application(argc, argv);
    const auto settings = Settings::standard();
    settings->setValue(DefaultsKeys::proxyListenPort, 0);
    int failures = 0;

    // 10,000 flows one at a time into one origin with 10,000 paths.
    {
        const double without = addOneByOne(*bareStore(), oneOriginFlows(10'000), nullptr);
        QuorvelCore core(settings);
        auto sidebar = shownSidebar(core);
        const Flows flows = oneOriginFlows(10'000);
        const double with = addOneByOne(core.store(), flows, sidebar->outlineView()->viewport());
        report("10,000 flows one at a time, one origin, 10,000 paths (sidebar)", with - without, "ms", 100);
        std::printf("%-64s %10.2f ms    (store alone %.2f ms)\n", "  the same with the store's own work", with, without);
        const auto& origins = sidebar->pathList().children();
        if (origins.size() != 1 || origins.front()->children().size() != 10'000) {
            note("  the origin lists its paths", "NO");
            ++failures;
        }
    }

    // 100,000 flows over 1,000 origins in one call; then host search keystrokes over them.
    {
        const double without = addAtOnce(*bareStore(), manyOriginFlows(100'000, 1000), nullptr);
        QuorvelCore core(settings);
        auto sidebar = shownSidebar(core);
        const Flows flows = manyOriginFlows(100'000, 1000);
        const double with = addAtOnce(core.store(), flows, sidebar->outlineView()->viewport());
        report("100,000 flows over 1,000 origins in one addFlows (sidebar)", with - without, "ms", 1000);
        std::printf("%-64s %10.2f ms    (store alone %.2f ms)\n", "  the same with the store's own work", with, without);
        if (sidebar->pathList().children().size() != 1000) ++failures;

        QLineEdit* search = sidebar->hostSearchField();
        double worst = 0;
        std::string worstText;
        const QString typed = QStringLiteral("host-42.");
        for (qsizetype length = 1; length <= typed.size(); ++length) {
            QElapsedTimer timer;
            timer.start();
            search->setText(typed.left(length));
            settle();
            sidebar->outlineView()->viewport()->repaint();
            const double keystroke = milliseconds(timer);
            if (keystroke > worst) {
                worst = keystroke;
                worstText = typed.left(length).toStdString();
            }
        }
        const std::size_t listed = sidebar->pathList().children().size();
        QElapsedTimer timer;
        timer.start();
        search->clear();
        settle();
        sidebar->outlineView()->viewport()->repaint();
        const double cleared = milliseconds(timer);
        if (cleared > worst) {
            worst = cleared;
            worstText = "(cleared)";
        }
        report("host search keystroke over 1,000 origins (worst, with paint)", worst, "ms", 50);
        std::printf("%-64s %10s    (\"host-42.\" lists %zu; clearing took %.2f ms)\n", "  worst keystroke",
                    worstText.c_str(), listed, cleared);
        if (listed != 1) ++failures;
    }

    // The hierarchy's own memory, and what the sidebar's model and view add per node, over
    // 100,000 flows in 1,000 origins.
    {
        auto store = bareStore();
        addImported(*store, manyOriginFlows(100'000, 1000));
        long before = heapBytes();
        auto pathList = std::make_unique<PathList>(*store);
        const long hierarchy = heapBytes() - before;
        const std::size_t nodes = pathList->urlHierarchy().nodeCount();
        pathList.reset();

        QuorvelCore core(settings);
        addImported(core.store(), manyOriginFlows(100'000, 1000));
        settle();
        core.predicateFilterContainer();
        before = heapBytes();
        auto sidebar = shownSidebar(core);
        sidebar->outlineView()->viewport()->repaint();
        settle();
        const long sidebarBytes = heapBytes() - before;
        std::printf("%-64s %10.1f MB    (%zu nodes, %.0f bytes a node)\n", "the host and path hierarchy",
                    static_cast<double>(hierarchy) / 1e6, nodes, static_cast<double>(hierarchy) / static_cast<double>(nodes));
        report("model and view per path node", static_cast<double>(sidebarBytes - hierarchy) / static_cast<double>(nodes),
               "bytes", 32);
    }

    // In the main window: selecting an origin holding half of 100,000 flows, and filter bar clicks.
    {
        const auto window = shownMainWindow();
        MainWindowController& controller = *window;
        FlowStore& store = controller.core().store();
        addImported(store, manyOriginFlows(100'000, 1000, 50'000));
        settle();
        SidebarController& sidebar = controller.sidebarController();
        QTableView* table = controller.flowListController().connectionListController().tableView();
        const auto& origins = sidebar.pathList().children();
        const auto big = std::find_if(origins.begin(), origins.end(), [](const auto& node) { return node->flowIds().size() == 50'000; });
        if (big == origins.end()) {
            note("the origin with 50,000 flows", "MISSING");
            return 1;
        }
        const QModelIndex row = sidebar.model().indexOf(big->get());
        QElapsedTimer timer;
        timer.start();
        sidebar.selectionModel().select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        settle();
        table->viewport()->repaint();
        sidebar.outlineView()->viewport()->repaint();
        report("selecting an origin with 50,000 of 100,000 flows (filter, list, paint)", milliseconds(timer), "ms", 50);
        if (store.filteredFlows().count() != 50'000) ++failures;
        sidebar.selectionModel().select(sidebar.selectionModel().allFlowsIndex(),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        settle();

        FilterBarController& bar = controller.filterBarController();
        struct Click {
            const char* what;
            QToolButton* button;
        };
        const Click clicks[] = {
            {"filter bar: HTTPS, first use of the protocols", bar.protocolButtons()[1]},
            {"filter bar: JSON, first use of the file types", bar.fileTypeButtons()[4]},
            {"filter bar: Plain HTTP", bar.protocolButtons()[0]},
            {"filter bar: HTML", bar.fileTypeButtons()[0]},
            {"filter bar: All", bar.allFilterButton()},
        };
        double worst = 0;
        for (const auto& click : clicks) {
            timer.start();
            click.button->click();
            settle();
            table->viewport()->repaint();
            const double took = milliseconds(timer);
            worst = std::max(worst, took);
            std::printf("%-64s %10.2f ms    (%zu listed)\n", (std::string("  ") + click.what).c_str(), took,
                        store.filteredFlows().count());
        }
        report("a filter bar click (worst, with the list and paint)", worst, "ms", 50);
    }
    return failures == 0 ? 0 : 1;
}
