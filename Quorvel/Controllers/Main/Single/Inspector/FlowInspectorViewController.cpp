/*
 * Stacks the inspector's sections in a scroll area and gives them the current flow only while the
 * pane can be seen. setFlow remembers the flow weakly; updateSections passes it on at once when
 * visible, or later when updateViewVisibility notices that the pane has appeared. The collapsed
 * state of each section is read from the session in the constructor and written back by
 * sessionNeedUpdateWithCore, keyed by section name.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/FlowInspectorViewController.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Main/Single/Inspector/LabelledValueSections.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FilterSection.h"
#include "Quorvel/Controllers/Main/Single/Inspector/LogSection.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Util/Colors.h"

#include <QVBoxLayout>

namespace Quorvel {

FlowInspectorViewController::FlowInspectorViewController(QuorvelCore& core, QWidget* parent) : QScrollArea(parent) {
    // Hidden, the sections keep the flow they had until shown again, but not past its deletion:
    // it would live on in them with its bodies.
    removalObserver_ = std::make_unique<FlowRemovalObserver>([this](const std::unordered_set<const Flow*>& removed) {
        for (auto& [name, section] : sections_) {
            // Compares with the section's own flow, not flow_: a hidden section may still hold an
            // earlier one.
            if (removed.contains(section->flow().get())) section->setFlow(nullptr);
        }
    });
    core.store().addObserver(removalObserver_.get());
    // The order here is the order on screen. The names are also the session's keys, so renaming
    // one loses its saved state.
    sections_ = {{QStringLiteral("error"), new ErrorSection},
                 {QStringLiteral("url"), new URLSection},
                 {QStringLiteral("connection"), new ConnectionSection},
                 {QStringLiteral("filter"), new FilterSection(core)},
                 {QStringLiteral("log"), new LogSection}};
    const auto& collapsed = core.flowlessSession().inspectorCollapsed;
    for (auto& [name, section] : sections_) {
        // A section missing from the saved map starts open: with only "log" saved as true, the
        // other four show their content.
        bool hide = false;
        if (collapsed) {
            auto found = collapsed->find(name.toStdString());
            if (found != collapsed->end()) hide = found->second;
        }
        section->titleView()->setShouldHideContent(hide);
    }

    mainView_ = new QWidget;
    auto* stack = new QVBoxLayout(mainView_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (auto& [name, section] : sections_) stack->addWidget(section);
    // The sections start at the top; the room below stays empty.
    stack->addStretch(1);
    setWidget(mainView_);
    // Lets the sections take the viewport's width, which matters as there is no horizontal scroll
    // bar.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color(Colors::inspectorBackground));
    setPalette(palette);
    viewport()->setPalette(palette);
    viewport()->setAutoFillBackground(true);
    // Left unfilled so that the viewport's background shows through.
    mainView_->setAutoFillBackground(false);

    core.observers().add(this);
}

FlowInspectorViewController::~FlowInspectorViewController() = default;

FlowRelatedSection* FlowInspectorViewController::section(const QString& name) const {
    for (const auto& [sectionName, section] : sections_) {
        if (sectionName == name) return section;
    }
    return nullptr;
}

void FlowInspectorViewController::setFlow(const std::shared_ptr<Flow>& flow) {
    flow_ = flow;
    if (isViewVisible_) updateSections();
}

void FlowInspectorViewController::updateSections() {
    // Gives null if the flow is already gone, which clears the sections. Otherwise the local
    // pointer keeps it alive through the loop.
    const std::shared_ptr<Flow> current = flow_.lock();
    for (auto& [name, section] : sections_) section->setFlow(current);
}

// Acts only on a change between seen and unseen. Going from 300 to 250 wide does nothing, going to
// 0 marks the pane hidden, and going back to 180 updates the sections once.
void FlowInspectorViewController::updateViewVisibility() {
    // Collapsed by its split, the inspector is as good as hidden.
    const bool visible = isVisible() && width() > 0;
    if (visible == isViewVisible_) return;
    isViewVisible_ = visible;
    if (visible) updateSections();
}

void FlowInspectorViewController::showEvent(QShowEvent* event) {
    updateViewVisibility();
    QScrollArea::showEvent(event);
}

void FlowInspectorViewController::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    updateViewVisibility();
}

void FlowInspectorViewController::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    updateViewVisibility();
}

void FlowInspectorViewController::sessionNeedUpdateWithCore(QuorvelCore& core) {
    std::map<std::string, bool> collapsed;
    for (const auto& [name, section] : sections_) {
        // Open sections are stored too, as false, since the whole map is replaced below.
        collapsed[name.toStdString()] = section->titleView()->shouldHideContent();
    }
    TolvanSession& session = core.flowlessSession();
    // This session carries no flows, so any list in it is dropped.
    session.flows.reset();
    session.inspectorCollapsed = std::move(collapsed);
}

} // namespace Quorvel
