#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"

#include <memory>

class QAction;
class QWidget;

namespace Quorvel {

class UserRuleContainer;
class UserRuleContainerItem;

// Makes rule editors for the sidebar. The editors provide one through setShared; while none is
// set, the commands that open an editor ("newRule:", the nine new-rule kinds, editing a rule)
// are disabled.
//
// An editor is the whole content of its window: the sidebar puts it into a new window of its own
// (SidebarController::openRuleEditorWindow), whose title follows the editor's windowTitle, and
// keeps that window until it closes. The editor may give the window a toolbar and close it.
class RuleEditorFactory {
public:
    virtual ~RuleEditorFactory();

    // The editor of a new rule of that kind. When the rule is first saved, the editor makes the
    // item, appends it to the container and sets the item's editorWindow to its window.
    virtual QWidget* makeNewRuleEditor(UserRuleContainer& container, TypedUserFlowRuleContent::TypeCase kind) = 0;
    // The editor of an existing rule, showing its name, condition and content. The sidebar sets
    // the item's editorWindow to the editor's window.
    virtual QWidget* makeRuleEditor(UserRuleContainer& container, const std::shared_ptr<UserRuleContainerItem>& item) = 0;

    // When `window` is one of its editors' windows: gives the application's enable-or-disable
    // item the title for that editor's rule ("Disable" while it is enabled, else "Enable") and
    // answers true. Any other window: false, and the sidebar titles the item.
    virtual bool updateToggleRuleMenuItem(QWidget* window, QAction* item);

    // The factory in use, or none. Main thread.
    static RuleEditorFactory* shared();
    // Replaces the factory (none removes it) and has the commands' enabling asked again.
    static void setShared(std::shared_ptr<RuleEditorFactory> factory);
};

} // namespace Quorvel
