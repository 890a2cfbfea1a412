/*
 * Builds the menu bar on demand. addCommand takes the router's shared action, titles it and
 * appends it to the menu that menu() finds or makes. A new menu is placed by the order of the Name
 * enumerators, so menus may be asked for in any order, while items stand in the order they are
 * added.
 */
#include "Quorvel/App/MainMenu.h"

#include "Quorvel/App/CommandRouter.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace Quorvel {

MainMenu::MainMenu(QMenuBar* bar, CommandRouter& router) : bar_(bar), router_(router) {}

QString MainMenu::title(Name name) {
    switch (name) {
    case Name::file:
        return QObject::tr("&File");
    case Name::edit:
        return QObject::tr("&Edit");
    case Name::view:
        return QObject::tr("&View");
    case Name::proxy:
        return QObject::tr("&Proxy");
    case Name::rules:
        return QObject::tr("&Rules");
    case Name::help:
        return QObject::tr("&Help");
    }
    return {};
}

QMenu* MainMenu::menu(Name name) {
    if (auto found = menus_.find(name); found != menus_.end()) return found->second;
    auto* made = new QMenu(title(name), bar_);
    // Before the first menu that comes after it in the fixed order.
    auto next = menus_.upper_bound(name);
    // With File and Help present, a new View menu finds Help and goes before it; a new Help menu
    // finds nothing and goes last.
    if (next == menus_.end()) {
        bar_->addMenu(made);
    } else {
        bar_->insertMenu(next->second->menuAction(), made);
    }
    menus_.emplace(name, made);
    router_.watchMenu(made);
    return made;
}

QAction* MainMenu::addCommand(Name name, const QString& title, const QString& command, const QKeySequence& shortcut) {
    QAction* action = router_.action(command);
    action->setText(title);
    // Without a shortcut here, the shared action keeps the one it may already have.
    if (!shortcut.isEmpty()) action->setShortcut(shortcut);
    menu(name)->addAction(action);
    return action;
}

} // namespace Quorvel
