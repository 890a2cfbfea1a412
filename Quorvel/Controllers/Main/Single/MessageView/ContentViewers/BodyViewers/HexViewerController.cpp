/*
 * Shows the bytes of a message's body, or a notice page in their place, in a two-page stack.
 * Changes to the message's streaming state or body lead to bodyStreamedOrChanged(), which settles
 * whether the viewer is supported, picks the page and hands the bytes to the hex view. Edits
 * travel the other way: the hex view's dataChanged signal leads to hexViewDataChanged(), which
 * puts the bytes into the message and stores the result in the flow. Both directions depend on
 * isEditingMessage(), so a new editing state has to reach updateSupported() as well.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/HexViewerController.h"

#include "Quorvel/Core/FlowHttpMessage.h"
#include "Quorvel/Util/CodeAppearance.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Views/HexView.h"

#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// A page with a large title over a line of detail, in place of bytes the body does not hold.
QWidget* makeNotice(QLabel* title, QLabel* detail) {
    // The equal stretches above and below the labels centre them vertically, and the word wrap
    // lets a long detail line fit a narrow viewer. The box takes ownership of both labels through
    // its layout.
    auto* box = new QWidget;
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Window, Qt::white);
    box->setPalette(palette);

    title->setFont(Fonts::systemFont(24));
    QPalette titlePalette = title->palette();
    QColor tertiary = secondaryLabelColor(titlePalette);
    tertiary.setAlphaF(tertiary.alphaF() * 0.6);
    titlePalette.setColor(QPalette::WindowText, tertiary);
    title->setPalette(titlePalette);
    title->setAlignment(Qt::AlignHCenter);

    detail->setAlignment(Qt::AlignHCenter);
    detail->setWordWrap(true);

    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 0, 24, 0);
    layout->setSpacing(12);
    layout->addStretch(1);
    layout->addWidget(title);
    layout->addWidget(detail);
    layout->addStretch(1);
    return box;
}

// A message without a body counts as kept: there is no mark to read.
bool isNotKept(const FlowHttpMessage& message) {
    const auto body = message.body();
    return body && body->isNotKeptMarker();
}

// Streaming now without keeping what passes, or streamed once: a flow read from a file has the
// body's mark alone. What a stream keeps as it passes is shown as it grows.
bool isStreamed(const FlowHttpMessage& message) {
    // A live stream whose bytes are being collected has an arrivingBody() and is left out, so its
    // bytes are shown. The marker covers the time after the stream, when streaming() no longer
    // tells.
    const auto body = message.body();
    return (message.streaming() && !message.arrivingBody()) || (body && body->isStreamedMarker());
}

} // namespace

HexViewerController::HexViewerController(QWidget* parent)
    : MessageViewerController(parent), hexView_(new HexView),
      noticeTitle_(makeLabel(QString(), ControlSize::regular)), noticeDetail_(makeLabel(QString(), ControlSize::small)),
      noticePage_(makeNotice(noticeTitle_, noticeDetail_)), tabView_(new QStackedWidget) {
    styleHexView(hexView_);
    styleHexLineGutter(hexView_->lineGutter());
    tabView_->addWidget(hexView_);
    tabView_->addWidget(noticePage_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabView_);
    connect(hexView_, &HexView::dataChanged, this, [this] { hexViewDataChanged(); });
    // Set up last, because the handler uses the hex view, both labels and the page stack.
    selfObservation_ = KVMultiObervation::withTarget(this, QStringLiteral("message"),
                                                     {QStringLiteral("streaming"), QStringLiteral("receivingBody"),
                                                      QStringLiteral("body")},
                                                     KVOption::Initial, true, this,
                                                     &HexViewerController::bodyStreamedOrChanged);
}

HexViewerController::~HexViewerController() {
    // Ends the observation while the members its handler uses still exist.
    if (selfObservation_) selfObservation_->invalidate();
}

// The base class takes the new state first, since updateSupported() decides by isEditingMessage().
void HexViewerController::setFlowEditing(std::shared_ptr<const FlowEditing> editing) {
    MessageViewerController::setFlowEditing(std::move(editing));
    updateSupported();
}

void HexViewerController::updateSupported() {
    // An edited message is supported even with an empty body, so that there is a place to enter
    // the first bytes.
    if (isEditingMessage()) {
        hexView_->setEditable(true);
        setSupported(true);
        return;
    }
    hexView_->setEditable(false);
    const auto& shown = message();
    const auto body = shown ? shown->body() : nullptr;
    // Outside editing there must be something to show: a notice or at least one byte. A body of
    // zero bytes with neither mark leaves the viewer unsupported.
    setSupported(shown && (isStreamed(*shown) || isNotKept(*shown) || (body && !body->data().empty())));
}

void HexViewerController::showNotice(Notice notice) {
    // Recorded before the early return, so that going back to the bytes also resets shownNotice().
    shownNotice_ = notice;
    if (notice == Notice::none) {
        tabView_->setCurrentWidget(hexView_);
        return;
    }
    if (notice == Notice::streamed) {
        noticeTitle_->setText(QStringLiteral("Streamed Body"));
        noticeDetail_->setText(QStringLiteral(
            "Tolvan streams a HTTP body when it's too large to save into the memory or it's a video or audio"));
    } else {
        noticeTitle_->setText(QStringLiteral("Body Not Kept"));
        // Said of when the flow was recorded: a restored or imported flow keeps its mark after
        // memory is free again.
        noticeDetail_->setText(QString::fromUtf8(FlowHttpMessageBody::notKeptText) +
                               QStringLiteral(": memory was short when Tolvan recorded this flow."));
    }
    tabView_->setCurrentWidget(noticePage_);
}

void HexViewerController::bodyStreamedOrChanged() {
    updateSupported();
    const auto& shown = message();
    // The order matters: a message that is both streamed and marked as not kept gets the streamed
    // notice.
    showNotice(!shown                ? Notice::none
               : isStreamed(*shown)  ? Notice::streamed
               : isNotKept(*shown)   ? Notice::notKept
                                     : Notice::none);
    // The bytes are shown where the body keeps them; showing them is never reported as an edit.
    const std::shared_ptr<FlowHttpMessageBody> body = shown ? shown->body() : nullptr;
    // Compared by address only; shownMessage_ is never dereferenced, so it may outlive the message
    // it pointed to. With no message the result is false, even when the previous one was null too.
    const bool sameMessage = shown && shown.get() == shownMessage_;
    shownMessage_ = shown.get();
    if (body) {
        // The span is a view into the body's own storage and is valid only while that body lives,
        // hence the shared pointer passed along with it.
        hexView_->setBytes(std::span<const std::uint8_t>(body->data()), body, sameMessage);
    } else {
        hexView_->setBytes(std::span<const std::uint8_t>(), nullptr, sameMessage);
    }
}

// The local shared pointer keeps the message alive while its body is replaced and stored. Changes
// that arrive when nothing is being edited are dropped here and never reach the flow.
void HexViewerController::hexViewDataChanged() {
    const std::shared_ptr<FlowHttpMessage> shown = message();
    if (!shown || !isEditingMessage()) return;
    // The whole content is copied for each change, not just the changed bytes, so the cost of an
    // edit grows with the body. When replaceBody() gives nothing back, nothing is stored.
    const auto bytes = hexView_->bytes();
    if (auto copy = shown->replaceBody(BodyContent::data(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))))
        storeInFlow(shown, copy);
}

} // namespace Quorvel
