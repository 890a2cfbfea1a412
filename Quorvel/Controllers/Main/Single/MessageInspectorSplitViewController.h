#pragma once

#include "Quorvel/Controllers/Main/Single/FlowEditingValidation.h"
#include "Quorvel/Controllers/Main/Single/SingleMainControllerRole.h"
#include "Quorvel/Views/SplitView.h"

#include <memory>

namespace Quorvel {

class Flow;
class FlowInspectorViewController;
class MessageSplitViewController;
class QuorvelCore;

// The message area of the single-flow pane: the request/response split and, in the main window,
// the inspector sections beside it (collapsible, at least 240 wide).
class MessageInspectorSplitViewController : public SplitView, public FlowEditingValidation {
    Q_OBJECT

public:
    MessageInspectorSplitViewController(QuorvelCore& core, SingleMainControllerRole role, QWidget* parent = nullptr);
    ~MessageInspectorSplitViewController() override;

    const std::shared_ptr<Flow>& flow() const { return flow_; }
    void setFlow(std::shared_ptr<Flow> flow);

    MessageSplitViewController* messageSplitViewController() const { return messageSplitViewController_; }
    // None in a composer.
    FlowInspectorViewController* flowInspectorViewController() const { return flowInspectorViewController_; }
    bool isInspectorCollapsed() const;
    // Shows a collapsed inspector or collapses a shown one; nothing without one.
    void toggleInspector();

    bool validateEditing() override;

    static constexpr int inspectorMinimumWidth = 240;

private:
    std::shared_ptr<Flow> flow_;
    MessageSplitViewController* messageSplitViewController_;                   // child
    FlowInspectorViewController* flowInspectorViewController_ = nullptr;        // child
    int inspectorWidthBeforeCollapse_ = 280;
};

} // namespace Quorvel
