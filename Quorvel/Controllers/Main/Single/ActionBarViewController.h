#pragma once

#include "Quorvel/Controllers/Main/Single/SingleMainControllerRole.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QPushButton;

namespace Quorvel {

class Flow;
class KVObservation;

// What the action bar's buttons ask of the single-flow pane.
class ActionBarViewControllerDelegate {
public:
    virtual ~ActionBarViewControllerDelegate() = default;
    virtual void sendRequest() = 0;
    virtual void breakpointContinue() = 0;
    virtual void breakpointAbort() = 0;
};

// The plain view behind the "Send" button: pressing and dragging it moves its window, whose
// title bar a composer keeps out of sight.
class DraggableView : public QWidget {
    Q_OBJECT

public:
    explicit DraggableView(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The bar under the single-flow pane while its flow is edited: "Send" for a composed request,
// the paused side with "Abort Connection" and "Continue" at a breakpoint. It only calls its
// delegate; `shouldHide` says whether the pane should show it at all.
class ActionBarViewController : public QWidget {
    Q_OBJECT
    Q_PROPERTY(Quorvel::Flow* flow READ flowObject NOTIFY flowChanged)
    Q_PROPERTY(bool shouldHide READ shouldHide NOTIFY shouldHideChanged)

public:
    explicit ActionBarViewController(SingleMainControllerRole role, QWidget* parent = nullptr);
    ~ActionBarViewController() override;

    void setDelegate(ActionBarViewControllerDelegate* delegate) { delegate_ = delegate; }
    const std::shared_ptr<Flow>& flow() const { return flow_; }
    void setFlow(std::shared_ptr<Flow> flow);
    bool shouldHide() const { return shouldHide_; }

    DraggableView* composerView() const { return composerView_; }
    QWidget* breakpointActionView() const { return breakpointActionView_; }
    QPushButton* infomationLabel() const { return infomationLabel_; } // the name is spelt so on purpose
    QPushButton* sendButton() const { return sendButton_; }
    QPushButton* abortButton() const { return abortButton_; }
    QPushButton* continueButton() const { return continueButton_; }

    static constexpr int mainViewHeight = 38;
    static constexpr int composerHeight = 42;

signals:
    void flowChanged();
    void shouldHideChanged();

private:
    Flow* flowObject() const { return flow_.get(); }
    void flowEditingChanged();
    void setShouldHide(bool hide);

    ActionBarViewControllerDelegate* delegate_ = nullptr; // the pane, which owns this bar
    std::shared_ptr<Flow> flow_;
    bool shouldHide_ = false;
    DraggableView* composerView_;        // child
    QPushButton* sendButton_;            // in composerView_
    QWidget* breakpointActionView_;      // child
    QPushButton* infomationLabel_;       // in breakpointActionView_
    QPushButton* abortButton_;           // in breakpointActionView_
    QPushButton* continueButton_;        // in breakpointActionView_
    std::unique_ptr<KVObservation> editingObservation_;
};

} // namespace Quorvel
