#include "Quorvel/App/CommandRouter.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <algorithm>

namespace Quorvel {

CommandTarget::~CommandTarget() = default;

CommandRouter& CommandRouter::shared() {
    static QPointer<CommandRouter> router;
    if (!router) router = new CommandRouter(QCoreApplication::instance());
    return *router;
}

CommandRouter::CommandRouter(QObject* parent) : QObject(parent) {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        connect(app, &QApplication::focusChanged, this, &CommandRouter::commandsChanged);
    }
}

CommandRouter::~CommandRouter() = default;

QAction* CommandRouter::action(const QString& command) {
    if (QAction* existing = actions_.value(command)) return existing;
    auto* made = new QAction(this);
    made->setObjectName(command);
    made->setProperty("command", command);
    connect(made, &QAction::triggered, this, [this, made, command] { send(command, CommandSender{made, {}}); });
    actions_.insert(command, made);
    made->setEnabled(targetFor(command) != nullptr);
    return made;
}

std::vector<CommandTarget*> CommandRouter::chain() const {
    std::vector<CommandTarget*> result;
    auto append = [&result](CommandTarget* target) {
        if (target && std::find(result.begin(), result.end(), target) == result.end()) result.push_back(target);
    };
    QWidget* focus = QApplication::focusWidget();
    QWidget* window = focus ? focus->window() : QApplication::activeWindow();
    for (QWidget* w = focus; w; w = w->parentWidget()) append(panes_.value(w));
    if (window) {
        for (CommandTarget* target : windows_.value(window)) append(target);
    }
    if (mainWindow_ && mainWindow_.data() != window) {
        for (CommandTarget* target : windows_.value(mainWindow_.data())) append(target);
    }
    for (CommandTarget* target : applicationTargets_) append(target);
    return result;
}

CommandTarget* CommandRouter::targetFor(const QString& command) const {
    for (CommandTarget* target : chain()) {
        if (target->canPerform(command)) return target;
    }
    return nullptr;
}

bool CommandRouter::send(const QString& command, const CommandSender& sender) {
    CommandTarget* target = targetFor(command);
    if (!target) return false;
    target->perform(command, sender);
    return true;
}

void CommandRouter::setPaneTarget(QWidget* pane, CommandTarget* target) {
    if (!pane) return;
    if (!panes_.contains(pane)) {
        connect(pane, &QObject::destroyed, this, [this, pane] {
            panes_.remove(pane);
            commandsChanged();
        });
    }
    panes_.insert(pane, target);
    commandsChanged();
}

void CommandRouter::setWindowChain(QWidget* window, std::vector<CommandTarget*> chain) {
    if (!window) return;
    if (!windows_.contains(window)) {
        connect(window, &QObject::destroyed, this, [this, window] {
            windows_.remove(window);
            commandsChanged();
        });
    }
    windows_.insert(window, std::move(chain));
    commandsChanged();
}

void CommandRouter::setMainWindow(QWidget* window) {
    mainWindow_ = window;
    commandsChanged();
}

void CommandRouter::addApplicationTarget(CommandTarget* target) {
    if (std::find(applicationTargets_.begin(), applicationTargets_.end(), target) == applicationTargets_.end())
        applicationTargets_.push_back(target);
    commandsChanged();
}

void CommandRouter::removeApplicationTarget(CommandTarget* target) {
    std::erase(applicationTargets_, target);
    commandsChanged();
}

void CommandRouter::watchMenu(QMenu* menu) {
    menu->setToolTipsVisible(true);
    connect(menu, &QMenu::aboutToShow, this, &CommandRouter::commandsChanged);
}

void CommandRouter::commandsChanged() {
    // A target's answer may itself announce a change; one pass is enough.
    if (updating_) return;
    updating_ = true;
    const std::vector<CommandTarget*> targets = chain();
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it) {
        bool enabled = false;
        for (CommandTarget* target : targets) {
            if (target->canPerform(it.key())) {
                enabled = true;
                break;
            }
        }
        QString refusal;
        for (auto target = targets.begin(); !enabled && refusal.isEmpty() && target != targets.end(); ++target)
            refusal = (*target)->refusal(it.key());
        it.value()->setEnabled(enabled);
        it.value()->setToolTip(refusal);
        it.value()->setStatusTip(refusal);
    }
    updating_ = false;
}

} // namespace Quorvel
