#pragma once

#include "Quorvel/Controllers/Main/Single/FlowEditingValidation.h"
#include "Quorvel/Controllers/Main/Single/SingleMainControllerRole.h"

#include <QWidget>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QStackedWidget;
class QTimer;

namespace Quorvel {

class BorderlessSegmentedCell;
class Flow;
class FlowHttpMessage;
class KVObservation;
class MessageViewerController;

// One message pane of the single-flow pane: the request or the response of the shown flow. A
// header bar holds the title, one segment per tab whose viewer can show the message, and the
// selected viewer's option view; below it one page per viewer. The pane remembers, on each
// message object, the tab the user chose for it. While the message's body arrives, the viewers
// are told of what came, at a pace that leaves the window free.
class MessageViewController : public QWidget, public FlowEditingValidation {
    Q_OBJECT
    Q_PROPERTY(Quorvel::Flow* flow READ flowObject NOTIFY flowChanged)

public:
    enum class MessageType { request, response };

    MessageViewController(MessageType side, SingleMainControllerRole role, QWidget* parent = nullptr);
    ~MessageViewController() override;

    // The tab names of a pane, in order.
    static const std::vector<QString>& tabNames(MessageType side, SingleMainControllerRole role);

    const std::shared_ptr<Flow>& flow() const { return flow_; }
    void setFlow(std::shared_ptr<Flow> flow);

    MessageType messageType() const { return messageType_; }
    const std::shared_ptr<FlowHttpMessage>& message() const { return message_; }
    const std::optional<QString>& selectedTab() const { return selectedTab_; }
    const std::vector<QString>& supportedTabs() const { return supportedTabs_; }
    // The viewer of a tab, or null.
    MessageViewerController* viewer(const QString& name) const;
    const std::vector<std::pair<QString, MessageViewerController*>>& contentViewControllers() const {
        return contentViewControllers_;
    }

    // The user chose a segment.
    void switchTab(int segment);
    void selectPreviousTabItem();
    void selectNextTabItem();
    // Asks the viewers of the supported tabs, in order.
    bool validateEditing() override;

    // The header bar, which keeps its height; the request/response split drags its divider by it.
    QWidget* headerBar() const { return headerBar_; }
    QWidget* draggableView() const { return headerBar_; }
    BorderlessSegmentedCell* tabSegControl() const { return tabSegControl_; }
    QWidget* optionViewContainer() const { return optionViewContainer_; }
    QLabel* messageTypeText() const { return messageTypeText_; }

    // The tab remembered for a message, if any.
    static std::optional<QString> rememberedTab(const FlowHttpMessage& message, MessageType side);

    // At most this often the viewers are told of what arrived, and never for more than a tenth of
    // the time: what telling them took, nine times over, passes before the next.
    static constexpr std::chrono::milliseconds arrivalsInterval{250};
    // Whether the pane follows the arrivals of its message's body now.
    bool isFollowingArrivals() const;

signals:
    void flowChanged();

private:
    Flow* flowObject() const { return flow_.get(); }
    void flowMessageChanged();
    void flowEditingChanged();
    void setMessage(std::shared_ptr<FlowHttpMessage> message);
    void supportedChanged();
    void updateSegments();
    void updateSelectedTab();
    void followArrivals();
    void tellArrivals();

    MessageType messageType_;
    QWidget* headerBar_;                          // child
    QLabel* messageTypeText_;                     // child
    BorderlessSegmentedCell* tabSegControl_;      // child
    QWidget* optionViewContainer_;                // child
    QStackedWidget* tabView_;                     // child
    QWidget* emptyPage_;                          // child of tabView_: shown while no tab is supported
    std::vector<std::pair<QString, MessageViewerController*>> contentViewControllers_; // children of tabView_
    std::vector<std::unique_ptr<KVObservation>> suppportedObservations_; // the name is spelt so on purpose
    std::vector<std::unique_ptr<KVObservation>> selfObservations_;
    std::shared_ptr<Flow> flow_;
    std::shared_ptr<FlowHttpMessage> message_;
    std::optional<QString> selectedTab_;
    std::vector<QString> supportedTabs_;
    QWidget* shownOptionView_ = nullptr; // the selected viewer's, while in the container
    QTimer* arrivalsTimer_;              // child; single shot
    QMetaObject::Connection receivingConnection_;
};

} // namespace Quorvel
