#pragma once

#include "Quorvel/Core/FlowWebSocket.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <memory>

class QListView;

namespace Quorvel {

// The messages of one WebSocket record, one row each, in the order recorded. A message appended
// to the record becomes one inserted row.
class WebSocketMessagesModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit WebSocketMessagesModel(QObject* parent = nullptr);

    void setWebSocket(FlowWebSocket* webSocket);
    FlowWebSocket* webSocket() const { return webSocket_.data(); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Qt::UserRole: the message (std::shared_ptr<const FlowWebSocket::Message>).
    QVariant data(const QModelIndex& index, int role) const override;
    std::shared_ptr<const FlowWebSocket::Message> message(int row) const;

private:
    void messagesChanged();

    QPointer<FlowWebSocket> webSocket_;
    // The list as last announced, so that an append is told as one insertion.
    FlowWebSocket::Messages shown_;
};

// The message list of the WebSocket viewer. While it sticks to the newest message, each new
// message scrolls it to the end; scrolling up stops that, scrolling back to the bottom resumes it.
class WebSocketMessageTableController : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool stickToNewest READ stickToNewest WRITE setStickToNewest NOTIFY stickToNewestChanged)

public:
    explicit WebSocketMessageTableController(QWidget* parent = nullptr);
    ~WebSocketMessageTableController() override;

    FlowWebSocket* webSocket() const { return model_->webSocket(); }
    void setWebSocket(FlowWebSocket* webSocket);
    const std::shared_ptr<const FlowWebSocket::Message>& selectedMessage() const { return selectedMessage_; }

    bool stickToNewest() const { return stickToNewest_; }
    void setStickToNewest(bool stick);

    QListView* messageTable() const { return messageTable_; }
    WebSocketMessagesModel* model() const { return model_; }

signals:
    void selectedMessageChanged();
    void stickToNewestChanged();

private:
    void listScrolled();
    void selectionChanged();

    WebSocketMessagesModel* model_; // child
    QListView* messageTable_;       // child
    std::shared_ptr<const FlowWebSocket::Message> selectedMessage_;
    bool stickToNewest_ = true;
};

} // namespace Quorvel
