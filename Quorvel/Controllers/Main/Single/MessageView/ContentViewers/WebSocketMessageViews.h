#pragma once

#include "Quorvel/Core/FlowWebSocket.h"

#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <optional>

class QStackedWidget;

namespace Quorvel {

class CodeEditorView;
class CodeTextStack;
class HexView;

// The cell of one message in the WebSocket list: the sender in its colour, a one-line preview of
// the content and the time; the selected row is filled with "websocketSelectionBackground".
class WebSocketMessageView : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QColor senderColor(FlowWebSocket::Sender sender);
    static QString senderText(FlowWebSocket::Sender sender);
    // "[Binary Content]", or the text with every line break turned into one space.
    static QString preview(const FlowWebSocket::Message::Content& content);
    // The time alone for today, else the short date and the time.
    static QString dateText(const FlowDate& date);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The content of the selected message: its text in a read-only code view (a large text view for
// a text too large for it), its bytes in a hex view, or nothing.
class WebSocketMessageViewerController : public QWidget {
    Q_OBJECT

public:
    explicit WebSocketMessageViewerController(QWidget* parent = nullptr);
    ~WebSocketMessageViewerController() override;

    const std::optional<FlowWebSocket::Message::Content>& messageContent() const { return messageContent_; }
    void setMessageContent(std::optional<FlowWebSocket::Message::Content> content);

    enum class Shown { empty, text, hex };
    Shown shown() const;
    CodeEditorView* textView() const { return textView_; }
    CodeTextStack* textStack() const { return textStack_; }
    HexView* hexView() const { return hexView_; }

private:
    QStackedWidget* tabView_; // child
    QWidget* emptyTab_;       // child
    CodeEditorView* textView_; // child of textStack_
    CodeTextStack* textStack_; // child
    HexView* hexView_;        // child
    std::optional<FlowWebSocket::Message::Content> messageContent_;
};

} // namespace Quorvel
