/*
 * Puts the message panes and, for the main view role, an inspector side by side in a horizontal
 * splitter. Index 0 is the message area and index 1 the inspector, and the size arithmetic relies
 * on that order. Without the main view role flowInspectorViewController_ stays null, which the
 * methods that touch it test for.
 */
#include "Quorvel/Controllers/Main/Single/MessageInspectorSplitViewController.h"

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FlowInspectorViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageSplitViewController.h"
#include "Quorvel/Core/Flow.h"

namespace Quorvel {

MessageInspectorSplitViewController::MessageInspectorSplitViewController(QuorvelCore& core,
                                                                         SingleMainControllerRole role,
                                                                         QWidget* parent)
    : SplitView(Qt::Horizontal, parent) {
    messageSplitViewController_ = new MessageSplitViewController(role, *core.settings(), this);
    addWidget(messageSplitViewController_);
    setCollapsible(0, false);
    if (role == SingleMainControllerRole::mainView) {
        flowInspectorViewController_ = new FlowInspectorViewController(core, this);
        flowInspectorViewController_->setMinimumWidth(inspectorMinimumWidth);
        addWidget(flowInspectorViewController_);
        setCollapsible(1, true);
        setStretchFactor(0, 1);
        setStretchFactor(1, 0);
        setSizes({800, inspectorWidthBeforeCollapse_});
        setAutosaveName(*core.settings(), DefaultsKeys::messageInspectorSplitViewControllerAutosave);
    }
}

MessageInspectorSplitViewController::~MessageInspectorSplitViewController() = default;

void MessageInspectorSplitViewController::setFlow(std::shared_ptr<Flow> flow) {
    flow_ = std::move(flow);
    messageSplitViewController_->setFlow(flow_);
    if (flowInspectorViewController_) flowInspectorViewController_->setFlow(flow_);
}

bool MessageInspectorSplitViewController::isInspectorCollapsed() const {
    // value(1) yields 0 for a missing index, so the pointer test is what keeps a splitter without
    // an inspector from counting as collapsed.
    return flowInspectorViewController_ && sizes().value(1) == 0;
}

void MessageInspectorSplitViewController::toggleInspector() {
    if (!flowInspectorViewController_) return;
    QList<int> current = sizes();
    const int total = current.value(0) + current.value(1);
    if (isInspectorCollapsed()) {
        // With a total of 1000 and a remembered width of 280 the sizes become 720 and 280. With a
        // total of 200 the first would be negative and is held at 0.
        const int shown = std::max(inspectorWidthBeforeCollapse_, inspectorMinimumWidth);
        setSizes({std::max(total - shown, 0), shown});
    } else {
        // The width has to be read before setSizes sets it to 0, or there would be nothing to
        // restore.
        inspectorWidthBeforeCollapse_ = current.value(1);
        setSizes({total, 0});
    }
    // QSplitter emits splitterMoved when a handle moves, not for setSizes, so the state is saved
    // explicitly here.
    autosave();
}

bool MessageInspectorSplitViewController::validateEditing() {
    return messageSplitViewController_->validateEditing();
}

} // namespace Quorvel
