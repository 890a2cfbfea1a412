/*
 * Shows one of three pages according to how many flows are selected: none, one or several. The
 * core's selection is observed, and selectedFlowsChanged fills the matching page before bringing
 * it to the front. Separately, a removal observer on the store takes deleted flows out of the
 * single and multiple pages, whether or not they are showing.
 */
#include "Quorvel/Controllers/Main/MainViewController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Main/Single/SingleMainController.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/KVObservation.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace Quorvel {

namespace {

// The colour goes into WindowText, the palette role a QLabel draws its text with.
QLabel* makeTitleLabel(QWidget* parent, const QColor& textColor) {
    QLabel* label = makeLabel(QString(), ControlSize::regular, parent);
    label->setFont(Fonts::systemFont(24));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, textColor);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

NoSelectionViewController::NoSelectionViewController(QWidget* parent) : QWidget(parent) {
    QColor tertiary = secondaryLabelColor(palette());
    // Scales the alpha the colour already has: 0.5 would become 0.3.
    tertiary.setAlphaF(tertiary.alphaF() * 0.6);
    label_ = makeTitleLabel(this, tertiary);
    label_->setText(tr("No Flow Selected"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_, 0, Qt::AlignCenter);
}

MultiSelectionViewController::MultiSelectionViewController(QWidget* parent) : QWidget(parent) {
    label_ = makeTitleLabel(this, palette().color(QPalette::WindowText));
    // No target: the router carries it to whoever shows the statistics.
    statisticsButton_ = makePushButton(tr("Show performance statistics"), Commands::toggleStatisticsPopover,
                                       nullptr, this);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(label_, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(statisticsButton_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

// The count is read from the member, since the parameter has been moved from. The shared pointers
// keep the flows alive until the next call replaces them.
void MultiSelectionViewController::setFlows(std::vector<std::shared_ptr<Flow>> flows) {
    flows_ = std::move(flows);
    label_->setText(tr("%1 Flows Selected").arg(countText(static_cast<std::int64_t>(flows_.size()))));
}

MainViewController::MainViewController(QuorvelCore& core, QWidget* parent) : QStackedWidget(parent), core_(core) {
    noSelectionController_ = new NoSelectionViewController;
    singleMain_ = new SingleMainController(core, SingleMainController::Role::mainView);
    mutilSelectionController_ = new MultiSelectionViewController;
    // The pages are created without a parent; addWidget makes the stack their parent, which then
    // deletes them.
    addWidget(noSelectionController_);
    addWidget(singleMain_);
    addWidget(mutilSelectionController_);
    setCurrentWidget(noSelectionController_);
    // The Initial option runs selectedFlowsChanged during this call, so all three pages must
    // already exist and be in the stack.
    selectionObservation_ = KVObservation::withTarget(&core_, {QStringLiteral("selectedFlows")}, KVOption::Initial,
                                                      true, this, &MainViewController::selectedFlowsChanged);
    // The pages not shown keep their last flows, but not past their deletion: a hidden page would
    // keep their bodies in memory for as long as it is not shown again.
    removalObserver_ = std::make_unique<FlowRemovalObserver>([this](const std::unordered_set<const Flow*>& removed) {
        if (removed.contains(singleMain_->flow().get())) singleMain_->setFlow(nullptr);
        const auto& listed = mutilSelectionController_->flows();
        // Leaves the page and its label untouched when none of its flows were removed.
        if (std::none_of(listed.begin(), listed.end(), [&](const auto& flow) { return removed.contains(flow.get()); })) return;
        std::vector<std::shared_ptr<Flow>> kept;
        // The remaining flows keep their order. With five listed and two removed, the label goes
        // to three. The current page is not switched here, even if one or none remains: that
        // follows the selection alone.
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(kept),
                     [&](const auto& flow) { return !removed.contains(flow.get()); });
        mutilSelectionController_->setFlows(std::move(kept));
    });
    // The store is given a plain pointer; the observer itself belongs to this controller.
    core_.store().addObserver(removalObserver_.get());
}

// Stops selection changes from reaching this object while its members are being destroyed.
MainViewController::~MainViewController() { selectionObservation_->invalidate(); }

void MainViewController::selectedFlowsChanged() {
    const auto& flows = core_.selectedFlows();
    if (flows.empty()) {
        setCurrentWidget(noSelectionController_);
    } else if (flows.size() == 1) {
        // The flow is set before the page is raised, so the page does not come up with the
        // previous one.
        singleMain_->setFlow(flows.front());
        setCurrentWidget(singleMain_);
    } else {
        // The page receives its own copy of the list, so removals trimmed from it do not alter the
        // core's selection.
        mutilSelectionController_->setFlows(flows);
        setCurrentWidget(mutilSelectionController_);
    }
}

} // namespace Quorvel
