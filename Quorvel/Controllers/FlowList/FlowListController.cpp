#include "Quorvel/Controllers/FlowList/FlowListController.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/FlowList/ConnectionListController.h"
#include "Quorvel/Controllers/FlowList/FlowListToolbarController.h"
#include "Quorvel/Controllers/FlowList/MemoryNoticeController.h"
#include "Quorvel/Views/SplitView.h"

#include <QSplitterHandle>
#include <QTableView>

namespace Quorvel {

FlowListController::FlowListController(QuorvelCore& core, QObject* parent) : QObject(parent), core_(core) {}

FlowListController::~FlowListController() {
    // A pane nobody placed is still ours.
    if (splitView_ && !splitView_->parent()) delete splitView_.data();
}

QWidget* FlowListController::view() {
    if (splitView_) return splitView_;
    splitView_ = new SplitView(Qt::Vertical);
    splitView_->addWidget(toolbarController().view());
    splitView_->addWidget(memoryNoticeController().view());
    splitView_->addWidget(connectionListController().tableView());
    // The strip and the notice keep their heights; the table takes every change, and the
    // dividers do not move.
    splitView_->setStretchFactor(0, 0);
    splitView_->setStretchFactor(1, 0);
    splitView_->setStretchFactor(2, 1);
    splitView_->handle(1)->setEnabled(false);
    splitView_->handle(2)->setEnabled(false);
    splitView_->resize(defaultWidth, splitView_->height());
    return splitView_;
}

ConnectionListController& FlowListController::connectionListController() {
    if (!connectionListController_) connectionListController_ = std::make_unique<ConnectionListController>(core_, *this);
    return *connectionListController_;
}

MemoryNoticeController& FlowListController::memoryNoticeController() {
    if (!memoryNoticeController_) memoryNoticeController_ = std::make_unique<MemoryNoticeController>(core_.store());
    return *memoryNoticeController_;
}

FlowListToolbarController& FlowListController::toolbarController() {
    if (!toolbarController_) toolbarController_ = std::make_unique<FlowListToolbarController>(core_, *this);
    return *toolbarController_;
}

void FlowListController::setStickToNewest(bool stick) {
    if (stick == stickToNewest_) return;
    stickToNewest_ = stick;
    emit stickToNewestChanged();
}

void FlowListController::scrollToNewest() {
    connectionListController().scrollToNewest();
}

} // namespace Quorvel
