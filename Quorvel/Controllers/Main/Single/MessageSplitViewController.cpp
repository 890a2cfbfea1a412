/*
 * Stacks the request pane over the response pane and passes the flow and the editing checks on to
 * both. The response pane exists for the main view role alone, so the code tests its pointer
 * before use. An observation of "flow.editing" hides that pane while a flow is being composed. An
 * event filter on the response pane's draggable view turns mouse drags there into moves of the
 * splitter handle.
 */
#include "Quorvel/Controllers/Main/Single/MessageSplitViewController.h"

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/Controllers/Main/Single/MessageView/MessageViewController.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/KVObservation.h"

#include <QMouseEvent>

#include <variant>

namespace Quorvel {

MessageSplitViewController::MessageSplitViewController(SingleMainControllerRole role, Settings& settings,
                                                       QWidget* parent)
    : SplitView(Qt::Vertical, parent), role_(role) {
    requestViewController_ =
        new MessageViewController(MessageViewController::MessageType::request, role, this);
    requestViewController_->setMinimumHeight(minimumPaneHeight);
    addWidget(requestViewController_);
    setCollapsible(0, true);
    if (role == SingleMainControllerRole::mainView) {
        responseViewController_ = new MessageViewController(MessageViewController::MessageType::response, role, this);
        responseViewController_->setMinimumHeight(minimumPaneHeight);
        addWidget(responseViewController_);
        setCollapsible(1, false);
        // Extra height goes to the response pane, and the request pane keeps its own when the
        // window grows.
        setStretchFactor(0, 0);
        setStretchFactor(1, 1);
        setSizes({initialRequestHeight, 10 * initialRequestHeight});
        responseViewController_->draggableView()->installEventFilter(this);
        setAutosaveName(settings, DefaultsKeys::messageSplitViewControllerAutosave);
    }
    flowEditingObservation_ = KVObservation::withTarget(this, {QStringLiteral("flow.editing")}, KVOption::Initial,
                                                        true, this, &MessageSplitViewController::flowEditingChanged);
}

MessageSplitViewController::~MessageSplitViewController() { flowEditingObservation_->invalidate(); }

// The flow is stored first, so that the panes and the listeners of flowChanged find the new one in
// flow(). The signal is also what notifies for the flow property, the first step of the observed
// "flow.editing" path.
void MessageSplitViewController::setFlow(std::shared_ptr<Flow> flow) {
    flow_ = std::move(flow);
    requestViewController_->setFlow(flow_);
    if (responseViewController_) responseViewController_->setFlow(flow_);
    emit flowChanged();
}

void MessageSplitViewController::flowEditingChanged() {
    if (!responseViewController_) return;
    // A missing flow, or one that is not being edited, counts as not composing, so the response
    // pane comes back.
    const bool composing = flow_ && flow_->editing() &&
                           std::holds_alternative<FlowEditing::Composing>(flow_->editing()->type());
    responseViewController_->setHidden(composing);
}

bool MessageSplitViewController::validateEditing() {
    // A refusal by the request pane ends the check before the response pane is asked, so the user
    // meets one complaint at a time.
    if (!requestViewController_->validateEditing()) return false;
    return !responseViewController_ || responseViewController_->validateEditing();
}

bool MessageSplitViewController::eventFilter(QObject* watched, QEvent* event) {
    if (!responseViewController_ || watched != responseViewController_->draggableView()) {
        return SplitView::eventFilter(watched, event);
    }
    // The response pane's header bar is a second handle of the divider above it.
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() != Qt::LeftButton) break;
        // The bar moves along with the divider, so positions are taken in the splitter's
        // coordinates. In the bar's own coordinates the reference point would shift during the
        // drag.
        dragStartY_ = mapFromGlobal(press->globalPosition().toPoint()).y();
        dragHandleStart_ = sizes().value(0);
        dragging_ = true;
        return true;
    }
    case QEvent::MouseMove:
        if (dragging_) {
            auto* move = static_cast<QMouseEvent*>(event);
            const int y = mapFromGlobal(move->globalPosition().toPoint()).y();
            // The position is worked out from the press and not from the last move, so rounding or
            // limits on the way do not add up. A press at 400 with the divider at 150, moved to
            // 430, asks for 180. moveSplitter keeps the result within what the panes' minimum
            // heights allow.
            moveSplitter(dragHandleStart_ + y - dragStartY_, 1);
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (dragging_) {
            dragging_ = false;
            return true;
        }
        break;
    default: break;
    }
    return SplitView::eventFilter(watched, event);
}

} // namespace Quorvel
