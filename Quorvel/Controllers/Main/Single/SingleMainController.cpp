#include "Quorvel/Controllers/Main/Single/SingleMainController.h"

#include "CoreTolvan/HTTP/HttpVersion.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Main/Single/MessageInspectorSplitViewController.h"
#include "Quorvel/Controllers/Main/Single/SummaryViewController.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/KVObservation.h"

#include <QVBoxLayout>

#include <variant>

namespace Quorvel {

namespace {

CoreTolvan::HttpVersion versionOf(const FlowHttpMessage& message) {
    return CoreTolvan::HttpVersion::initWithString(message.httpVersion()).value_or(CoreTolvan::HttpVersion{1, 1});
}

// The paused message's own bytes: what the viewers wrote is already there, and nothing is read
// back through a JSON, form or text reading that would re-encode it.
// What a held message's body goes on as: nothing to change when it is the body the hold showed
// (the bytes as they came, without a copy of what may be hundreds of megabytes) or a marker of
// one not kept, which has no bytes to send; otherwise the bytes an editor made.
std::optional<BodyContent> editedContent(const FlowHttpMessage::Body& body, const FlowEditing& editing) {
    if (&body == editing.heldBody().get() || body.isMarker()) return std::nullopt;
    return BodyContent::data(body.data());
}

} // namespace

SingleMainController::SingleMainController(QuorvelCore& core, Role role, QWidget* parent)
    : QWidget(parent), core_(core), role_(role) {
    summaryViewController_ = new SummaryViewController(role, this);
    messageInspectorSplitViewController_ = new MessageInspectorSplitViewController(core, role, this);
    actionBarViewController_ = new ActionBarViewController(role, this);
    actionBarViewController_->setDelegate(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(summaryViewController_);
    layout->addWidget(messageInspectorSplitViewController_, 1);
    layout->addWidget(actionBarViewController_);

    connect(summaryViewController_, &SummaryViewController::toggleInspectorRequested, this,
            &SingleMainController::toggleInspector);
    actionBarVisibilityObseration_ =
        KVObservation::withTarget(actionBarViewController_, {QStringLiteral("shouldHide")}, KVOption::Initial, true,
                                  this, &SingleMainController::updateActionBarItem);
    CommandRouter::shared().setPaneTarget(this, this);
}

SingleMainController::~SingleMainController() {
    actionBarVisibilityObseration_->invalidate();
    CommandRouter::shared().setPaneTarget(this, nullptr);
}

void SingleMainController::setFlow(std::shared_ptr<Flow> flow) {
    flow_ = std::move(flow);
    summaryViewController_->setFlow(flow_);
    messageInspectorSplitViewController_->setFlow(flow_);
    actionBarViewController_->setFlow(flow_);
    CommandRouter::shared().commandsChanged();
}

void SingleMainController::updateActionBarItem() {
    actionBarViewController_->setHidden(actionBarViewController_->shouldHide());
    // Continue and abort come and go with the breakpoint.
    CommandRouter::shared().commandsChanged();
}

bool SingleMainController::canPerform(const QString& command) const {
    if (command == Commands::toggleInspector || command == Commands::sendRequest) return true;
    if (command == Commands::replay) return role_ == Role::composer;
    if (command == Commands::breakpointContinue || command == Commands::breakpointAbort) {
        return flow_ && flow_->editing() && flow_->editing()->isBreakpoint();
    }
    return false;
}

void SingleMainController::perform(const QString& command, const CommandSender&) {
    if (command == Commands::toggleInspector) {
        toggleInspector();
    } else if (command == Commands::sendRequest || command == Commands::replay) {
        sendRequest();
    } else if (command == Commands::breakpointContinue) {
        breakpointContinue();
    } else if (command == Commands::breakpointAbort) {
        breakpointAbort();
    }
}

bool SingleMainController::validateEditing() {
    return summaryViewController_->validateEditing() && messageInspectorSplitViewController_->validateEditing();
}

void SingleMainController::sendRequest() {
    if (!validateEditing() || !flow_) return;
    // The request is copied here, now: an edit made after the click never reaches what is sent.
    if (auto problem = core_.sendRequestThroughProxy(*flow_->request())) {
        showCriticalAlert(this, tr("The request could not be sent."), QString::fromStdString(*problem));
    }
}

void SingleMainController::breakpointContinue() {
    if (!validateEditing()) return;
    if (!flow_ || !flow_->editing()) return;
    // Held here: answering clears the flow's editing state, which would release the callback.
    const std::shared_ptr<const FlowEditing> editing = flow_->editing();
    if (const auto* paused = std::get_if<FlowEditing::BreakOnResponse>(&editing->type())) {
        const auto& response = flow_->response();
        if (!response || !response->body()) return;
        CoreTolvan::HTTPResponseHead head{response->statusCode(), response->reason(), versionOf(*response),
                                          response->headers()};
        paused->callback(RuleResponseInterception::modify(std::move(head), editedContent(*response->body(), *editing)));
    } else if (const auto* paused = std::get_if<FlowEditing::BreakOnRequest>(&editing->type())) {
        const auto& request = flow_->request();
        if (!request->body()) return;
        CoreTolvan::HTTPRequestHead head{request->method(), request->urlString(), versionOf(*request),
                                         request->headers()};
        paused->callback(RuleRequestInterception::modify(std::move(head), editedContent(*request->body(), *editing)));
    }
}

void SingleMainController::breakpointAbort() {
    if (!flow_ || !flow_->editing()) return;
    const std::shared_ptr<const FlowEditing> editing = flow_->editing();
    if (const auto* paused = std::get_if<FlowEditing::BreakOnResponse>(&editing->type())) {
        paused->callback(RuleResponseInterception::abort());
    } else if (const auto* paused = std::get_if<FlowEditing::BreakOnRequest>(&editing->type())) {
        paused->callback(RuleRequestInterception::abort());
    }
}

void SingleMainController::toggleInspector() { messageInspectorSplitViewController_->toggleInspector(); }

} // namespace Quorvel
