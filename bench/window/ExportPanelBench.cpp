// What the export popover costs while it is open: over a store of 100,000 flows, 10,000 flows
// announced one at a time with the popover shown on "All", against the same with it closed, in
// the same run (rounds alternate, the fastest of each kind counts). Offscreen; prints one line
// per figure with the goal beside it. Its exit status says only whether the work was done.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/QtMainQueuePoster.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/ExportPanelController.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Views/Popover.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTemporaryDir>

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
    QTemporaryDir home;
    ::setenv("HOME", home.path().toUtf8().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8().constData(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvan"));
    CoreTolvan::MainQueue::install(std::make_shared<QtMainQueuePoster>());
    auto settings = Settings::standard();
    ApplicationStartup::launch(*settings);
    settings->setValue(DefaultsKeys::proxyListenPort, 0);
    Fonts::installEmbeddedFonts();

    QuorvelCore core(settings);
    core.store().addFlows(makeFlows(100'000, 0), Flow::Origin::imported("bench.har"));
    settle();
    // As the toolbar makes it.
    Popover popover;
    auto* panel = new ExportPanelController(core);
    popover.setContentWidget(panel);
    QObject::connect(&popover, &Popover::aboutToShow, panel, [&] { panel->popoverWillShow(&popover); });

    constexpr int rounds = 3;
    constexpr int announced = 10'000;
    double closed = 1e300;
    double shown = 1e300;
    int next = 100'000;
    bool followed = true;
    for (int round = 0; round < rounds; ++round) {
        const Flows whileClosed = makeFlows(announced, next);
        next += announced;
        closed = std::min(closed, addOneByOne(core.store(), whileClosed));

        const Flows whileShown = makeFlows(announced, next);
        next += announced;
        popover.showRelativeTo(nullptr);
        settle();
        shown = std::min(shown, addOneByOne(core.store(), whileShown));
        followed = followed && panel->flowScopeSelectionButton()->currentText() == QStringLiteral("All") &&
                   panel->flows().size() == core.store().flows().count() &&
                   panel->flows().back()->id() == core.store().flows().values().back()->id();
        popover.hide();
        settle();
    }

    const double overhead = (shown - closed) / closed * 100;
    std::printf("%-64s %10.2f ms\n", "10,000 flows one at a time over 100,000, popover closed", closed);
    std::printf("%-64s %10.2f ms\n", "10,000 flows one at a time over 100,000, popover shown (All)", shown);
    std::printf("%-64s %10.2f %%     (goal: at most 10 %%) %s\n", "  the popover's share", overhead,
                overhead <= 10 ? "ok" : "OVER");
    if (!followed) std::printf("the shown panel did not follow every flow\n");
    return followed ? EXIT_SUCCESS : EXIT_FAILURE;
}
