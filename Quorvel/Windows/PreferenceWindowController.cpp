#include "Quorvel/Windows/PreferenceWindowController.h"

#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Windows/PreferenceViews/HTTPSPreferenceViewController.h"
#include "Quorvel/Windows/PreferenceViews/InterfacePreferenceViewController.h"
#include "Quorvel/Windows/PreferenceViews/ProxyPreferenceViewController.h"

#include <QAction>
#include <QActionGroup>
#include <QDialog>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace Quorvel {

PreferenceWindowController::PreferenceWindowController(QuorvelCore& core, QObject* parent)
    : QObject(parent), window_(std::make_unique<QDialog>()), toolbar_(new QToolBar(window_.get())),
      stack_(new QStackedWidget(window_.get())) {
    window_->setModal(false);
    window_->setObjectName(QStringLiteral("PreferenceWindow"));
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(24, 24));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(toolbar_);
    layout->addWidget(stack_);

    panes_ = {new InterfacePreferenceViewController(core), new ProxyPreferenceViewController(core),
              new HTTPSPreferenceViewController(core)};
    auto* group = new QActionGroup(toolbar_);
    group->setExclusive(true);
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        ProxyConfigPreferenceViewController* pane = panes_[i];
        stack_->addWidget(pane);
        QAction* action = toolbar_->addAction(NamedImages::tintedIcon(pane->toolbarImageName()), pane->toolbarLabel());
        action->setCheckable(true);
        action->setObjectName(pane->identifier());
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, i] { showPane(i); });
        actions_.push_back(action);
    }
    showPane(0);
}

PreferenceWindowController::~PreferenceWindowController() = default;

void PreferenceWindowController::showWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

ProxyConfigPreferenceViewController* PreferenceWindowController::selectedPane() const {
    return qobject_cast<ProxyConfigPreferenceViewController*>(stack_->currentWidget());
}

bool PreferenceWindowController::selectPane(const QString& identifier) {
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        if (panes_[i]->identifier() == identifier) {
            showPane(i);
            return true;
        }
    }
    return false;
}

QAction* PreferenceWindowController::paneAction(const QString& identifier) const {
    for (QAction* action : actions_) {
        if (action->objectName() == identifier) return action;
    }
    return nullptr;
}

void PreferenceWindowController::showPane(std::size_t index) {
    ProxyConfigPreferenceViewController* pane = panes_.at(index);
    actions_.at(index)->setChecked(true);
    // The stack takes the chosen pane's own size, not the largest pane's.
    for (ProxyConfigPreferenceViewController* other : panes_) {
        other->setSizePolicy(other == pane ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                             other == pane ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    stack_->setCurrentWidget(pane);
    stack_->setFixedSize(pane->sizeHint());
    window_->setWindowTitle(pane->toolbarLabel());
    window_->adjustSize();
}

} // namespace Quorvel
