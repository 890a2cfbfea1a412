#pragma once

#include "Quorvel/Controllers/Main/Single/FlowEditingValidation.h"
#include "Quorvel/Controllers/Main/Single/SingleMainControllerRole.h"
#include "Quorvel/Views/SplitView.h"

#include <memory>

namespace Quorvel {

class Flow;
class KVObservation;
class MessageViewController;
class Settings;

// The request pane over the response pane. A composed flow shows the request pane alone (a
// composer has no response pane at all). The divider also moves by dragging the response pane's
// header bar; in the main window its position is kept in the settings.
class MessageSplitViewController : public SplitView, public FlowEditingValidation {
    Q_OBJECT
    Q_PROPERTY(Quorvel::Flow* flow READ flowObject NOTIFY flowChanged)

public:
    MessageSplitViewController(SingleMainControllerRole role, Settings& settings, QWidget* parent = nullptr);
    ~MessageSplitViewController() override;

    const std::shared_ptr<Flow>& flow() const { return flow_; }
    void setFlow(std::shared_ptr<Flow> flow);
    SingleMainControllerRole role() const { return role_; }

    MessageViewController* requestViewController() const { return requestViewController_; }
    MessageViewController* responseViewController() const { return responseViewController_; }

    bool validateEditing() override;

    static constexpr int minimumPaneHeight = 100;
    static constexpr int initialRequestHeight = 150;

signals:
    void flowChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Flow* flowObject() const { return flow_.get(); }
    void flowEditingChanged();

    SingleMainControllerRole role_;
    std::shared_ptr<Flow> flow_;
    MessageViewController* requestViewController_;            // child
    MessageViewController* responseViewController_ = nullptr; // child; none in a composer
    std::unique_ptr<KVObservation> flowEditingObservation_;
    // While the header bar is dragged: where the press was and where the divider stood then.
    bool dragging_ = false;
    int dragStartY_ = 0;
    int dragHandleStart_ = 0;
};

} // namespace Quorvel
