/*
 * Keeps the message a viewer shows, its supported flag and a mark for delayed display. setMessage
 * stores and announces a message; in a body viewer the watch on message.body then runs
 * bodyObserved, where isShownBodyReplaced filters out repeats before bodyChanged decides on
 * support. Filling the view is a separate path: setNeedsDisplay calls displayContent at once in a
 * visible widget, else leaves the mark for showEvent.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/KVObservation.h"

#include <variant>

namespace Quorvel {

MessageViewerController::MessageViewerController(QWidget* parent) : QWidget(parent) {}

MessageViewerController::~MessageViewerController() = default;

void MessageViewerController::setMessage(std::shared_ptr<FlowHttpMessage> message) {
    message_ = std::move(message);
    emit messageChanged();
}

void MessageViewerController::setSupported(bool supported) {
    supported_ = supported;
    emit supportedChanged();
}

void MessageViewerController::setFlowEditing(std::shared_ptr<const FlowEditing> editing) {
    flowEditing_ = std::move(editing);
}

bool MessageViewerController::isEditedMessage(const FlowEditing* editing, const FlowHttpMessage* message) {
    if (!editing || !message) return false;
    // An editing type other than BreakOnResponse counts as editing the request, so a response is
    // then reported as not edited.
    if (std::holds_alternative<FlowEditing::BreakOnResponse>(editing->type()))
        return dynamic_cast<const FlowHttpResponse*>(message) != nullptr;
    return dynamic_cast<const FlowHttpRequest*>(message) != nullptr;
}

bool MessageViewerController::isEditingMessage() const {
    return isEditedMessage(flowEditing_.get(), message_.get());
}

void MessageViewerController::setNeedsDisplay() {
    needsDisplay_ = true;
    if (isVisible()) {
        // Cleared before the call, so that a setNeedsDisplay made from within displayContent is
        // not wiped afterwards.
        needsDisplay_ = false;
        displayContent();
    }
}

void MessageViewerController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (needsDisplay_) {
        needsDisplay_ = false;
        displayContent();
    }
}

void MessageViewerController::storeInFlow(const std::shared_ptr<FlowHttpMessage>& old,
                                          const std::shared_ptr<FlowHttpMessage>& copy) {
    if (!old || !copy) return;
    // The flow comes from the old message, so a copy that belongs to no flow yet can be stored; an
    // old message without a flow makes this a no-op.
    const std::shared_ptr<Flow> flow = old->flow();
    if (!flow) return;
    if (auto request = std::dynamic_pointer_cast<FlowHttpRequest>(copy)) {
        flow->setRequest(std::move(request));
    } else if (auto response = std::dynamic_pointer_cast<FlowHttpResponse>(copy)) {
        flow->setResponse(std::move(response));
    }
}

bool MessageViewerController::isShownBodyReplaced(bool anyNewMessage) {
    const std::shared_ptr<FlowHttpMessageBody> body = message_ ? message_->body() : nullptr;
    // A seen object freed since reads as null: whether there was one at all is kept apart.
    const bool newMessage = seenMessage_.lock() != message_ || seenHadMessage_ != (message_ != nullptr);
    const bool newBody = seenBody_.lock() != body || seenHadBody_ != (body != nullptr);
    // Example: a header edit gives a new message with the same ordinary body, so newMessage is
    // true and newBody false; the result is false, or true with anyNewMessage. The seen values are
    // updated below in either case.
    const bool replaced =
        !hasSeenMessage_ || newBody || (newMessage && (anyNewMessage || !message_ || (body && body->isMarker())));
    hasSeenMessage_ = true;
    seenMessage_ = message_;
    seenHadMessage_ = message_ != nullptr;
    seenBody_ = body;
    seenHadBody_ = body != nullptr;
    return replaced;
}

BodyViewerController::BodyViewerController(QWidget* parent) : MessageViewerController(parent) {}

BodyViewerController::~BodyViewerController() {
    if (bodyObervation_) bodyObervation_->invalidate();
}

void BodyViewerController::startObservingBody() {
    // The first call comes at once and can reach canShowBody, which is pure here, hence not from
    // this class's constructor.
    bodyObervation_ = KVObservation::withTarget(this, {QStringLiteral("message.body")}, KVOption::Initial, false, this,
                                                &BodyViewerController::bodyObserved);
}

void BodyViewerController::bodyObserved() {
    if (isShownBodyReplaced()) bodyChanged();
}

void BodyViewerController::bodyChanged() {
    const auto& shown = message();
    if (!shown || !shown->body()) {
        // Let go first, so that listeners to supportedChanged find the old body already dropped.
        letGoOfBody();
        setSupported(false);
        return;
    }
    setSupported(canShowBody(shown->body(), shown->mime()));
}

} // namespace Quorvel
