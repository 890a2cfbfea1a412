#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <memory>
#include <vector>

class QLabel;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace Quorvel {

class FlowHttpResponse;
class KVObservation;
class WebSocketMessageTableController;
class WebSocketMessageViewerController;

// The "WebSocket" tab of a response pane: the connection's state (a green disc "Connected", a
// grey one for a close with its side, code and reason, a red one "Error"), the messages both
// ways with the count of those not kept for want of memory, and the selected message's content.
class WebSocketViewerController : public MessageViewerController {
    Q_OBJECT
    Q_PROPERTY(Quorvel::FlowHttpResponse* response READ responseObject NOTIFY responseChanged)

public:
    enum class State { open, closed, failed };

    explicit WebSocketViewerController(QWidget* parent = nullptr);
    ~WebSocketViewerController() override;

    void setMessage(std::shared_ptr<FlowHttpMessage> message) override;

    // The state icon: a disc in green, grey or red.
    static QPixmap stateIcon(State state);

    QLabel* stateText() const { return stateText_; }
    State state() const { return state_; }
    WebSocketMessageTableController* messageTableController() const { return messageTableController_; }
    WebSocketMessageViewerController* messageViewerController() const { return messageViewerController_; }
    QToolButton* nowToggler() const { return nowToggler_; }
    // 0 while there is no message, 1 with the list.
    int visibleTab() const;
    // In place of the list while there is no message: none yet, none at all, or how many passed
    // without being kept.
    QLabel* emptyLabel() const { return emptyLabel_; }
    // Below the list: how many messages passed without being kept, while any did.
    QLabel* notKeptLabel() const { return notKeptLabel_; }

signals:
    void responseChanged();

private:
    FlowHttpResponse* responseObject() const { return response_.get(); }
    void webSocketChanged();
    void messageCountChanged();
    void updateStateUI();
    void selectedMessageChanged();

    WebSocketMessageTableController* messageTableController_; // child
    WebSocketMessageViewerController* messageViewerController_; // child
    QLabel* stateIcon_;         // child
    QLabel* stateText_;         // child
    QToolButton* nowToggler_;   // child
    QStackedWidget* tabView_;   // child
    QSplitter* splitView_;      // child
    QLabel* emptyLabel_;        // child
    QLabel* notKeptLabel_;      // child
    std::shared_ptr<FlowHttpResponse> response_;
    State state_ = State::open;
    std::vector<std::unique_ptr<KVObservation>> selfObservations_;
    QMetaObject::Connection messagesConnection_;
    QMetaObject::Connection notKeptConnection_;
};

} // namespace Quorvel
