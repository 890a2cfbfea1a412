#pragma once

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/Controllers/Main/Single/ActionBarViewController.h"
#include "Quorvel/Controllers/Main/Single/SingleMainControllerRole.h"

#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace Quorvel {

class Flow;
class KVObservation;
class MessageInspectorSplitViewController;
class QuorvelCore;
class SummaryViewController;

// One flow in full: the summary bar, the message area and, while the flow is paused or composed,
// the action bar, stacked without movable dividers. Edits leave the window here: a composed
// request is sent, a paused flow continues with the edited message or is aborted. In the main
// window it fills the single-flow page; in a composer it is the whole window.
class SingleMainController : public QWidget, public CommandTarget, public ActionBarViewControllerDelegate {
    Q_OBJECT

public:
    using Role = SingleMainControllerRole;

    SingleMainController(QuorvelCore& core, Role role, QWidget* parent = nullptr);
    ~SingleMainController() override;

    const std::shared_ptr<Flow>& flow() const { return flow_; }
    // Hands the flow to the summary bar, the message area and the action bar, in this order.
    void setFlow(std::shared_ptr<Flow> flow);
    Role role() const { return role_; }

    SummaryViewController* summaryViewController() const { return summaryViewController_; }
    MessageInspectorSplitViewController* messageInspectorSplitViewController() const {
        return messageInspectorSplitViewController_;
    }
    ActionBarViewController* actionBarViewController() const { return actionBarViewController_; }

    // "toggleInspector:", "sendRequest:", "replay:" (composer only), "breakpointContinue:" and
    // "breakpointAbort:" (only while a breakpoint holds the flow).
    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

    void sendRequest() override;
    void breakpointContinue() override;
    void breakpointAbort() override;
    void toggleInspector();

private:
    bool validateEditing();
    void updateActionBarItem();

    QuorvelCore& core_;
    Role role_;
    std::shared_ptr<Flow> flow_;
    SummaryViewController* summaryViewController_;                            // child
    MessageInspectorSplitViewController* messageInspectorSplitViewController_; // child
    ActionBarViewController* actionBarViewController_;                         // child
    std::unique_ptr<KVObservation> actionBarVisibilityObseration_;            // the name is spelt so on purpose
};

} // namespace Quorvel
