#pragma once

#include <QKeySequence>
#include <QString>

#include <map>

class QAction;
class QMenu;
class QMenuBar;

namespace Quorvel {

class CommandRouter;

// The main window's menu bar, built in code. Its menus stand in a fixed order whichever is made
// first; each item is the router's action of a command, so menus, shortcuts and context menus
// share one enabled state.
class MainMenu {
public:
    enum class Name { file, edit, view, proxy, rules, help };

    MainMenu(QMenuBar* bar, CommandRouter& router);

    // The menu, made in its place on first use (the router re-asks its actions before it shows).
    QMenu* menu(Name name);
    // Appends the command's action to the menu, titled (and given a shortcut) here.
    QAction* addCommand(Name name, const QString& title, const QString& command, const QKeySequence& shortcut = {});

    static QString title(Name name);

private:
    QMenuBar* bar_; // not owned: the window's
    CommandRouter& router_;
    std::map<Name, QMenu*> menus_; // children of the bar
};

} // namespace Quorvel
