/*
 * Feeds a list view with the messages of a WebSocket record and keeps it at the newest one if
 * wanted. The model holds its own copy of the message list and compares it with the record at each
 * messagesChanged, telling the view of an insertion or a reset. The controller answers those model
 * signals by scrolling and by working out the selected message anew. The scroll bar and
 * stickToNewest_ drive each other, so the flag is set before any scrolling.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageTableController.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageViews.h"

#include <QListView>
#include <QScrollBar>
#include <QVBoxLayout>

namespace Quorvel {

WebSocketMessagesModel::WebSocketMessagesModel(QObject* parent) : QAbstractListModel(parent) {}

void WebSocketMessagesModel::setWebSocket(FlowWebSocket* webSocket) {
    if (webSocket == webSocket_.data()) return;
    if (webSocket_) disconnect(webSocket_.data(), nullptr, this, nullptr);
    beginResetModel();
    webSocket_ = webSocket;
    shown_ = webSocket ? webSocket->messages() : FlowWebSocket::Messages{};
    endResetModel();
    if (webSocket) connect(webSocket, &FlowWebSocket::messagesChanged, this, &WebSocketMessagesModel::messagesChanged);
}

void WebSocketMessagesModel::messagesChanged() {
    if (!webSocket_) return;
    const auto& now = webSocket_->messages();
    // Messages are compared as pointers, not by content. Example: with 3 shown and 5 now, the
    // first 3 being the same objects, rows 3 to 4 are inserted and selection and scroll position
    // survive; a shorter or reordered list takes the reset below.
    const bool appended = now.size() > shown_.size() && std::equal(shown_.begin(), shown_.end(), now.begin());
    if (appended) {
        beginInsertRows({}, static_cast<int>(shown_.size()), static_cast<int>(now.size()) - 1);
        // The copy must grow between the begin and end calls, since rowCount answers from it and
        // Qt expects the old count before and the new one after.
        shown_.insert(shown_.end(), now.begin() + static_cast<std::ptrdiff_t>(shown_.size()), now.end());
        endInsertRows();
        return;
    }
    beginResetModel();
    shown_ = now;
    endResetModel();
}

int WebSocketMessagesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

std::shared_ptr<const FlowWebSocket::Message> WebSocketMessagesModel::message(int row) const {
    if (row < 0 || row >= rowCount()) return nullptr;
    return shown_[static_cast<std::size_t>(row)];
}

QVariant WebSocketMessagesModel::data(const QModelIndex& index, int role) const {
    const auto shown = message(index.row());
    if (!shown) return {};
    if (role == Qt::UserRole) return QVariant::fromValue(shown);
    if (role == Qt::DisplayRole)
        return WebSocketMessageView::senderText(shown->sender) + QLatin1Char(' ') + WebSocketMessageView::preview(shown->content);
    return {};
}

WebSocketMessageTableController::WebSocketMessageTableController(QWidget* parent)
    : QWidget(parent), model_(new WebSocketMessagesModel(this)), messageTable_(new QListView) {
    messageTable_->setModel(model_);
    // The delegate's size hint ignores the index, which is what makes the uniform item sizes below
    // valid.
    messageTable_->setItemDelegate(new WebSocketMessageView(messageTable_));
    messageTable_->setUniformItemSizes(true);
    messageTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    messageTable_->setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(messageTable_);
    // Connected after setModel, because that call gives the view a new selection model.
    connect(messageTable_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
    connect(messageTable_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { listScrolled(); });
    // Rows are laid out after they are inserted: the end moves when the range grows.
    connect(messageTable_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (stickToNewest_) messageTable_->verticalScrollBar()->setValue(maximum);
    });
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (stickToNewest_) messageTable_->scrollToBottom();
    });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        // A model reset clears the selection without a selectionChanged signal from Qt, so the
        // handler is called by hand; otherwise selectedMessage_ would keep a message that is no
        // longer selected.
        selectionChanged();
        if (stickToNewest_) messageTable_->scrollToBottom();
    });
}

WebSocketMessageTableController::~WebSocketMessageTableController() = default;

void WebSocketMessageTableController::setWebSocket(FlowWebSocket* webSocket) {
    model_->setWebSocket(webSocket);
}

void WebSocketMessageTableController::setStickToNewest(bool stick) {
    const bool changed = stick != stickToNewest_;
    // Set before scrolling: scrollToBottom can re-enter listScrolled, which then finds the flag
    // already matching and stops. Emitting on a real change alone also ends the round trip with a
    // button bound to this property.
    stickToNewest_ = stick;
    if (stick) messageTable_->scrollToBottom();
    if (changed) emit stickToNewestChanged();
}

void WebSocketMessageTableController::listScrolled() {
    const QScrollBar* bar = messageTable_->verticalScrollBar();
    // Only the user's scrolling changes the mark: at the very bottom it sticks again.
    const bool atBottom = bar->value() >= bar->maximum();
    // Example: with a maximum of 40, value 39 turns sticking off and 40 turns it on. A list too
    // short to scroll has value and maximum equal and counts as being at the bottom.
    if (atBottom != stickToNewest_) setStickToNewest(atBottom);
}

void WebSocketMessageTableController::selectionChanged() {
    const QModelIndexList selected = messageTable_->selectionModel()->selectedIndexes();
    auto message = selected.isEmpty() ? nullptr : model_->message(selected.first().row());
    if (message == selectedMessage_) return;
    // Shared ownership keeps the selected message alive even if the model drops its row.
    selectedMessage_ = std::move(message);
    emit selectedMessageChanged();
}

} // namespace Quorvel
