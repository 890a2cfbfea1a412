#include "Quorvel/App/ComposerWindowContainer.h"

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/Commands.h"
#include "Quorvel/Controllers/Main/Single/SingleMainController.h"

#include <QCloseEvent>
#include <QToolBar>

#include <algorithm>

namespace Quorvel {

ComposerWindow::ComposerWindow(ComposerWindowContainer& container, SingleMainController* singleMain)
    : container_(container), singleMain_(singleMain) {
    setWindowTitle(QString());
    // The action bar's empty area moves the window (DraggableView asks for this mark).
    setProperty("composerWindow", true);
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("composerToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    addToolBar(Qt::TopToolBarArea, toolbar_);
    setCentralWidget(singleMain_);
    resize(720, 520);
    CommandRouter::shared().setWindowChain(this, {singleMain_});
    // A composer has no menu bar: the find keys of its body viewers come from the main menu's actions.
    for (const QString& command : {Commands::performFindPanelAction, Commands::findNext, Commands::findPrevious}) {
        addAction(CommandRouter::shared().action(command));
    }
}

ComposerWindow::~ComposerWindow() { CommandRouter::shared().setWindowChain(this, {}); }

void ComposerWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    container_.windowShouldClose(this);
}

void ComposerWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) toolbar_->setVisible(!isFullScreen());
}

ComposerWindowContainer::ComposerWindowContainer() = default;

ComposerWindowContainer::~ComposerWindowContainer() = default;

ComposerWindow* ComposerWindowContainer::insert(std::unique_ptr<ComposerWindow> window) {
    // Each new composer a little below and right of the last one, so that none hides another
    // whole; showing keeps it on the screen.
    if (!windows_.empty() && windows_.back()->isVisible()) {
        window->move(windows_.back()->pos() + QPoint(cascadeOffset, cascadeOffset));
    }
    windows_.push_back(std::move(window));
    return windows_.back().get();
}

void ComposerWindowContainer::windowShouldClose(ComposerWindow* window) {
    auto found = std::find_if(windows_.begin(), windows_.end(), [window](const auto& held) { return held.get() == window; });
    if (found == windows_.end()) return;
    // The window is inside its own close event: it goes once that returns.
    found->release()->deleteLater();
    windows_.erase(found);
}

} // namespace Quorvel
