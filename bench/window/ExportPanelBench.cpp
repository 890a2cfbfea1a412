// What the export popover costs while it is open: over a store of 100,000 flows, 10,000 flows
// announced one at a time with the popover shown on "All", against the same with it closed, in
// the same run (rounds alternate which goes first; the median of each kind counts). Offscreen; prints one line
// per figure with the goal beside it. Its exit status says only whether the work was done.

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/ExportPanelController.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Views/Popover.h"
#include "bench/OffscreenApplication.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace Quorvel;

namespace {

using Flows = std::vector<std::shared_ptr<Flow>>;

Flows makeFlows(int count, int first) {
    Flows flows;
    flows.reserve(static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i) {
        auto flow = Flow::make(-1,
                               Flow::HttpRequest::make("https://host-" + std::to_string(i % 500) + ".example/items/" +
                                                           std::to_string(i),
                                                       "GET", {}, "HTTP/1.1"),
                               std::nullopt);
        flow->setResponse(Flow::HttpResponse::make(200, {{"Content-Type", "application/json"}}, "OK", "HTTP/1.1", nullptr));
        flows.push_back(std::move(flow));
    }
    return flows;
}

void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Announces the flows one call each, letting the event loop run after every hundred, as bursts of
// traffic arrive.
double addOneByOne(FlowStore& store, const Flows& flows) {
    QElapsedTimer timer;
    timer.start();
    for (std::size_t i = 0; i < flows.size(); ++i) {
        store.addFlows({flows[i]}, Flow::Origin::imported("bench.har"));
        if (i % 100 == 99) QCoreApplication::processEvents();
    }
    settle();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    TolvanBench::OffscreenApplication application(argc, argv);
    auto settings = Settings::standard();
    settings->setValue(DefaultsKeys::proxyListenPort, 0);

    QuorvelCore core(settings);
    core.store().addFlows(makeFlows(100'000, 0), Flow::Origin::imported("bench.har"));
    settle();
    // As the toolbar makes it.
    Popover popover;
    auto* panel = new ExportPanelController(core);
    popover.setContentWidget(panel);
    QObject::connect(&popover, &Popover::aboutToShow, panel, [&] { panel->popoverWillShow(&popover); });

    constexpr int rounds = 9;
    constexpr int announced = 10'000;
    std::vector<double> closed;
    std::vector<double> shown;
    int next = 100'000;
    bool followed = true;
    const auto runClosed = [&] {
        const Flows flows = makeFlows(announced, next);
        next += announced;
        closed.push_back(addOneByOne(core.store(), flows));
    };
    const auto runShown = [&] {
        const Flows flows = makeFlows(announced, next);
        next += announced;
        popover.showRelativeTo(nullptr);
        settle();
        shown.push_back(addOneByOne(core.store(), flows));
        followed = followed && panel->flowScopeSelectionButton()->currentText() == QStringLiteral("All") &&
                   panel->flows().size() == core.store().flows().count() &&
                   panel->flows().back()->id() == core.store().flows().values().back()->id();
        popover.hide();
        settle();
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2) {
            runShown();
            runClosed();
        } else {
            runClosed();
            runShown();
        }
    }
    const auto median = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };

    const double closedTime = median(closed);
    const double shownTime = median(shown);
    const double overhead = (shownTime - closedTime) / closedTime * 100;
    std::printf("%-64s %10.2f ms\n", "10,000 flows one at a time over 100,000, popover closed", closedTime);
    std::printf("%-64s %10.2f ms\n", "10,000 flows one at a time over 100,000, popover shown (All)", shownTime);
    std::printf("%-64s %10.2f %%     (goal: at most 10 %%) %s\n", "  the popover's share", overhead,
                overhead <= 10 ? "ok" : "OVER");
    if (!followed) std::printf("the shown panel did not follow every flow\n");
    return followed ? EXIT_SUCCESS : EXIT_FAILURE;
}
