#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <vector>

class QAction;
class QMenu;
class QWidget;

namespace Quorvel {

// Who or what sent a command: a button, a menu action, or a value (the template request of
// "composeNewFlow:", the rule kind of "newRule:").
struct CommandSender {
    QObject* object = nullptr; // not owned
    QVariant value;
};

// Something that performs commands, named like selectors ("clearFlows:"). canPerform is asked
// for enabling and before every trigger: a target that cannot perform a command now answers false.
class CommandTarget {
public:
    virtual ~CommandTarget();
    virtual bool canPerform(const QString& command) const = 0;
    virtual void perform(const QString& command, const CommandSender& sender) = 0;
    // Why the target holds a command back now, for the user; empty when it has nothing to say.
    virtual QString refusal(const QString& /*command*/) const { return {}; }
};

// Carries commands from menus, shortcuts, buttons and context menus to the first target that can
// perform them, along the chain: the focused pane (the widgets from the focus up that were given
// a target), the chain of the window holding the focus, the chain of the main window, then the
// application's targets. One QAction per command serves every menu; its enabled state is asked of
// the chain when the focus moves, before a watched menu shows, and when an owner calls
// `commandsChanged`; its tool tip is the first refusal along the chain while it is disabled, and
// watched menus show tool tips. Main thread only.
class CommandRouter : public QObject {
    Q_OBJECT

public:
    // The application's router, made on first use as a child of the application object.
    static CommandRouter& shared();

    explicit CommandRouter(QObject* parent = nullptr);
    ~CommandRouter() override;

    // The action of a command, made on first use; menus give it its title and shortcut.
    QAction* action(const QString& command);

    // Sends the command to the first target along the chain that can perform it. False when none can.
    bool send(const QString& command, const CommandSender& sender = {});
    // The target a command would reach now, or none.
    CommandTarget* targetFor(const QString& command) const;

    // A pane: while the focus is in it (or it is the focus), it is asked first. The pane owns the target.
    void setPaneTarget(QWidget* pane, CommandTarget* target);
    // The targets of a window, in the order they are asked after its panes.
    void setWindowChain(QWidget* window, std::vector<CommandTarget*> chain);
    // The window whose chain is asked when the focus is in another window.
    void setMainWindow(QWidget* window);
    // Asked last, whatever the focus (the application delegate).
    void addApplicationTarget(CommandTarget* target);
    void removeApplicationTarget(CommandTarget* target);

    // Re-asks the chain for every action before the menu shows.
    void watchMenu(QMenu* menu);

public slots:
    // An owner's state changed in a way that may change what can be performed.
    void commandsChanged();

private:
    std::vector<CommandTarget*> chain() const;

    QHash<QString, QAction*> actions_; // children of this router
    QHash<QWidget*, CommandTarget*> panes_;
    QHash<QWidget*, std::vector<CommandTarget*>> windows_;
    QPointer<QWidget> mainWindow_;
    std::vector<CommandTarget*> applicationTargets_; // not owned
    bool updating_ = false;
};

} // namespace Quorvel
