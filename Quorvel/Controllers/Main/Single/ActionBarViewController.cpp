/*
 * Shows the buttons that fit how the current flow is being edited and passes their clicks to a
 * delegate. The constructor builds two faces, one with Send and one for breakpoints, and
 * flowEditingChanged picks between them. setFlow only stores the flow and emits flowChanged; the
 * observation of "flow.editing" turns that, or a change of the editing state, into a call of
 * flowEditingChanged. The bar does not hide itself: it publishes shouldHide for its owner to act
 * on.
 */
#include "Quorvel/Controllers/Main/Single/ActionBarViewController.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/KVObservation.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

#include <variant>

namespace Quorvel {

DraggableView::DraggableView(QWidget* parent) : QWidget(parent) {}

void DraggableView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (event->button() != Qt::LeftButton) return;
    // Only a window of its own moves: a bar inside the main window leaves it where it is.
    QWidget* top = window();
    // An unset property reads as false, so a window must opt in through "composerWindow".
    // windowHandle() is null until the native window exists, hence the check before the platform
    // takes over the drag.
    if (top == this || !top->windowHandle() || !top->property("composerWindow").toBool()) return;
    top->windowHandle()->startSystemMove();
}

ActionBarViewController::ActionBarViewController(SingleMainControllerRole role, QWidget* parent) : QWidget(parent) {
    setFixedHeight(role == SingleMainControllerRole::composer ? composerHeight : mainViewHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    composerView_ = new DraggableView(this);
    sendButton_ = makePushButton(tr("Send"), [this] {
        // The delegate is null until setDelegate is called; a click before that does nothing.
        if (delegate_) delegate_->sendRequest();
    }, composerView_);
    sendButton_->setFixedWidth(128);
    auto* composerLayout = new QHBoxLayout(composerView_);
    composerLayout->setContentsMargins(0, 0, 0, 0);
    composerLayout->addWidget(sendButton_, 0, Qt::AlignCenter);

    breakpointActionView_ = new QWidget(this);
    // A flat button without focus or click handler serves as the label.
    infomationLabel_ = new QPushButton(breakpointActionView_);
    infomationLabel_->setFlat(true);
    infomationLabel_->setFocusPolicy(Qt::NoFocus);
    setControlSize(infomationLabel_, ControlSize::small);
    infomationLabel_->setFont(Fonts::systemFont(ControlSize::small));
    abortButton_ = makePushButton(tr("Abort Connection"), [this] {
        if (delegate_) delegate_->breakpointAbort();
    }, breakpointActionView_);
    continueButton_ = makePushButton(tr("Continue"), [this] {
        if (delegate_) delegate_->breakpointContinue();
    }, breakpointActionView_);
    auto* breakpointLayout = new QHBoxLayout(breakpointActionView_);
    breakpointLayout->setContentsMargins(12, 0, 12, 0);
    breakpointLayout->addWidget(infomationLabel_);
    breakpointLayout->addStretch(1);
    breakpointLayout->addWidget(abortButton_);
    breakpointLayout->addWidget(continueButton_);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(composerView_);
    layout->addWidget(breakpointActionView_);

    // Runs now, with no flow: the bar starts hidden.
    editingObservation_ = KVObservation::withTarget(this, {QStringLiteral("flow.editing")}, KVOption::Initial, true,
                                                    this, &ActionBarViewController::flowEditingChanged);
}

// Ended while the bar is still whole, so that no change calls flowEditingChanged during
// destruction.
ActionBarViewController::~ActionBarViewController() { editingObservation_->invalidate(); }

void ActionBarViewController::setFlow(std::shared_ptr<Flow> flow) {
    if (flow == flow_) return;
    flow_ = std::move(flow);
    emit flowChanged();
}

void ActionBarViewController::setShouldHide(bool hide) {
    if (hide == shouldHide_) return;
    shouldHide_ = hide;
    emit shouldHideChanged();
}

// The face is chosen before shouldHide turns false, so an owner that shows the bar on the signal
// shows the right buttons. When a flow goes from a request to a response breakpoint, shouldHide
// stays false and emits nothing; only the text changes.
void ActionBarViewController::flowEditingChanged() {
    if (!flow_ || !flow_->editing()) {
        setShouldHide(true);
        return;
    }
    const auto& type = flow_->editing()->type();
    if (std::holds_alternative<FlowEditing::Composing>(type)) {
        breakpointActionView_->hide();
        composerView_->show();
    } else {
        const bool onRequest = std::holds_alternative<FlowEditing::BreakOnRequest>(type);
        composerView_->hide();
        breakpointActionView_->show();
        infomationLabel_->setText(onRequest ? tr("Breakpoint On Request") : tr("Breakpoint On Response"));
    }
    setShouldHide(false);
}

} // namespace Quorvel
