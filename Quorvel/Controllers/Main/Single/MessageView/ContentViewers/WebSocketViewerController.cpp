/*
 * Shows the WebSocket record of a response: a state bar on top, then the message list beside the
 * selected message, or a notice if there are no messages. setMessage narrows the message to a
 * response; observations on it then run webSocketChanged, which hands the record to the list, and
 * updateStateUI, which sets icon and text. Message counts arrive by direct signal connections to
 * the record and choose the page in messageCountChanged. A selection in the list is passed on as
 * content to the viewer beside it.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketViewerController.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageTableController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageViews.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Views/SplitView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// Either side of the message split keeps at least this much.
constexpr int minimumPaneWidth = 200;

// Paints at double density: 24 by 24 pixels with a ratio of 2 make 12 by 12 logical units, in
// which the circle of 9 leaves 1.5 on each side for the outline. The ratio is set before the
// painter opens so that it draws in logical units, and the transparent fill is needed because a
// new pixmap starts with undefined content.
QPixmap disc(const QColor& fill) {
    QPixmap pixmap(QSize(12, 12) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(fill.darker(130));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    return pixmap;
}

} // namespace

// The pixmaps are made at the first call and then shared. They must not become globals, since a
// QPixmap needs the GUI application to exist.
QPixmap WebSocketViewerController::stateIcon(State state) {
    static const QPixmap open = disc(QColor(52, 199, 89));
    static const QPixmap closed = disc(QColor(170, 170, 170));
    static const QPixmap failed = disc(QColor(230, 60, 50));
    switch (state) {
    case State::open: return open;
    case State::closed: return closed;
    case State::failed: return failed;
    }
    // Reached just for a value outside the enumeration.
    return open;
}

WebSocketViewerController::WebSocketViewerController(QWidget* parent)
    : MessageViewerController(parent), messageTableController_(new WebSocketMessageTableController),
      messageViewerController_(new WebSocketMessageViewerController), stateIcon_(new QLabel),
      stateText_(makeLabel(QString(), ControlSize::small)), nowToggler_(new QToolButton), tabView_(new QStackedWidget),
      splitView_(new SplitView(Qt::Horizontal)), emptyLabel_(makeLabel(QString(), ControlSize::regular)),
      notKeptLabel_(makeLabel(QString(), ControlSize::small)) {
    nowToggler_->setCheckable(true);
    nowToggler_->setAutoRaise(true);
    nowToggler_->setToolTip(QStringLiteral("Follow the newest message"));
    QIcon toggle;
    toggle.addPixmap(NamedImages::pixmap(QStringLiteral("FollowNewest"), QSize(14, 14), 2.0), QIcon::Normal, QIcon::Off);
    toggle.addPixmap(NamedImages::pixmap(QStringLiteral("FollowNewest"), QSize(14, 14), 2.0, toggleOnTintColor()), QIcon::Normal,
                     QIcon::On);
    nowToggler_->setIcon(toggle);
    // Without any usable image the button would be blank, so it gets a word instead.
    if (toggle.isNull()) nowToggler_->setText(QStringLiteral("Now"));
    nowToggler_->setChecked(messageTableController_->stickToNewest());
    // Button and list are bound both ways. Example: scrolling up sets stickToNewest to false,
    // which unchecks the button, whose toggled signal calls setStickToNewest(false) again; nothing
    // changes there, no signal follows and the loop ends.
    connect(nowToggler_, &QToolButton::toggled, messageTableController_, &WebSocketMessageTableController::setStickToNewest);
    connect(messageTableController_, &WebSocketMessageTableController::stickToNewestChanged, this,
            [this] { nowToggler_->setChecked(messageTableController_->stickToNewest()); });

    auto* stateBar = new QWidget;
    auto* stateLayout = new QHBoxLayout(stateBar);
    stateLayout->setContentsMargins(8, 2, 4, 2);
    stateLayout->setSpacing(6);
    stateLayout->addWidget(stateIcon_);
    stateLayout->addWidget(stateText_, 1);
    stateLayout->addWidget(nowToggler_);

    messageTableController_->setMinimumWidth(minimumPaneWidth);
    messageViewerController_->setMinimumWidth(minimumPaneWidth);
    splitView_->addWidget(messageTableController_);
    splitView_->addWidget(messageViewerController_);
    // Without this, dragging the handle could fold a pane to nothing despite its minimum width.
    splitView_->setChildrenCollapsible(false);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setWordWrap(true);
    // The order of adding fixes the page numbers, 0 for the notice and 1 for the split, which
    // messageCountChanged uses as plain numbers.
    tabView_->addWidget(emptyLabel_);
    tabView_->addWidget(splitView_);
    notKeptLabel_->setContentsMargins(8, 3, 8, 3);
    notKeptLabel_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(stateBar);
    layout->addWidget(tabView_, 1);
    layout->addWidget(notKeptLabel_);

    // Made after the widgets are built and laid out, because KVOption::Initial runs the callbacks
    // at once and they touch the list, the labels and the pages.
    selfObservations_.push_back(KVObservation::withTarget(this, {QStringLiteral("response.webSocket")}, KVOption::Initial,
                                                          true, this, &WebSocketViewerController::webSocketChanged));
    selfObservations_.push_back(KVMultiObervation::withTarget(
        this, QStringLiteral("response"), {QStringLiteral("webSocket.closeMessage"), QStringLiteral("flow.error")},
        KVOption::Initial, false, this, &WebSocketViewerController::updateStateUI));
    connect(messageTableController_, &WebSocketMessageTableController::selectedMessageChanged, this,
            [this] { selectedMessageChanged(); });
    // Nothing is selected yet, so no signal has come; this call puts the content viewer on its
    // empty page.
    selectedMessageChanged();
}

WebSocketViewerController::~WebSocketViewerController() {
    // Ended before the members go, so that no callback reaches a half-destroyed viewer.
    for (auto& observation : selfObservations_) observation->invalidate();
}

void WebSocketViewerController::setMessage(std::shared_ptr<FlowHttpMessage> message) {
    // Passed as a copy, not moved, because the cast below still needs the message. The base
    // announces messageChanged before response_ is replaced, so a listener to that signal still
    // meets the old response here.
    MessageViewerController::setMessage(message);
    // A request or a null message gives a null response_, for which webSocketChanged reports the
    // viewer as unsupported.
    response_ = std::dynamic_pointer_cast<FlowHttpResponse>(message);
    emit responseChanged();
}

int WebSocketViewerController::visibleTab() const {
    return tabView_->currentIndex();
}

void WebSocketViewerController::webSocketChanged() {
    FlowWebSocket* webSocket = response_ ? response_->webSocket().get() : nullptr;
    setSupported(webSocket != nullptr);
    messageTableController_->setWebSocket(webSocket);
    // The record of a response never changes: its message list is followed while it is shown.
    disconnect(messagesConnection_);
    // Both old connections are cut before new ones are made; otherwise a record shown earlier
    // would go on triggering updates here. On the first run they are empty, and disconnecting them
    // does nothing.
    disconnect(notKeptConnection_);
    if (webSocket) {
        messagesConnection_ = connect(webSocket, &FlowWebSocket::messagesChanged, this, [this] { messageCountChanged(); });
        notKeptConnection_ =
            connect(webSocket, &FlowWebSocket::messagesNotKeptChanged, this, [this] { messageCountChanged(); });
    }
    // Runs without a record too, to return to the notice page and hide the label about messages
    // not kept.
    messageCountChanged();
}

void WebSocketViewerController::messageCountChanged() {
    const FlowWebSocket* webSocket = response_ ? response_->webSocket().get() : nullptr;
    const bool any = webSocket && !webSocket->messages().empty();
    // Example: 3 kept and 2 not kept show the list with the label under it; 0 kept and 2 not kept
    // show the notice page carrying the same text, with the label hidden so it does not appear
    // twice; 0 and 0 show one of the two notices chosen below.
    tabView_->setCurrentIndex(any ? 1 : 0);
    // Messages relayed without being kept are counted, never passed over as if none had come.
    const std::int64_t notKept = webSocket ? webSocket->messagesNotKept() : 0;
    const QString notKeptText =
        countedNoun(notKept, QStringLiteral("message"), QStringLiteral("messages")) +
        QStringLiteral(" not kept for want of memory");
    notKeptLabel_->setText(notKeptText);
    notKeptLabel_->setVisible(any && notKept > 0);
    if (notKept > 0) {
        emptyLabel_->setText(notKeptText);
    } else {
        const auto flow = response_ ? response_->flow() : nullptr;
        // Either a close message or a flow error means that nothing more will come, which decides
        // whether the notice says "yet".
        const bool ended = (webSocket && webSocket->closeMessage()) || (flow && flow->error());
        emptyLabel_->setText(ended ? QStringLiteral("No messages") : QStringLiteral("No messages yet"));
    }
}

void WebSocketViewerController::updateStateUI() {
    if (!response_ || !response_->webSocket()) return;
    // Called before the flow is looked at, since a close message or an error also changes the
    // wording of the empty notice, even though no message was added.
    messageCountChanged();
    const auto flow = response_->flow();
    if (!flow) return;
    // An error is tested first and so wins over a close message when the flow has both.
    if (flow->error()) {
        state_ = State::failed;
        stateText_->setText(QStringLiteral("Error"));
    } else if (const auto& close = response_->webSocket()->closeMessage()) {
        state_ = State::closed;
        QString text = QStringLiteral("Closed by %1 with code: %2")
                           .arg(close->sender == FlowWebSocket::Sender::server ? QStringLiteral("server")
                                                                               : QStringLiteral("client"))
                           .arg(close->content.code);
        // The reason comes from the peer and is appended after the placeholders are filled, so a
        // "%1" inside it stays as it is. Example: a server close with code 1000 and reason "bye"
        // reads "Closed by server with code: 1000 Reason: bye."; a missing or empty reason adds
        // nothing.
        if (close->content.reason && !close->content.reason->empty())
            text += QStringLiteral(" Reason: ") + QString::fromStdString(*close->content.reason) + QLatin1Char('.');
        stateText_->setText(text);
    } else {
        state_ = State::open;
        stateText_->setText(QStringLiteral("Connected"));
    }
    stateIcon_->setPixmap(stateIcon(state_));
}

void WebSocketViewerController::selectedMessageChanged() {
    const auto& selected = messageTableController_->selectedMessage();
    // The content is copied into the viewer, which may go on reading it for as long as it is
    // shown, independent of the list. No selection passes nullopt and empties the viewer.
    messageViewerController_->setMessageContent(selected ? std::optional(selected->content) : std::nullopt);
}

} // namespace Quorvel
