/*
 * Creates the editor widget for a new or an existing rule and passes a toggle item on to the
 * editor found in a window. Both makers allocate with new and hand the widget over without giving
 * it a parent.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorFactory.h"

#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorController.h"

#include <QMainWindow>

namespace Quorvel {

QWidget* UserRuleEditorFactory::makeNewRuleEditor(UserRuleContainer& container, TypedUserFlowRuleContent::TypeCase kind) {
    return new UserRuleEditorController(container, kind);
}

QWidget* UserRuleEditorFactory::makeRuleEditor(UserRuleContainer& container,
                                               const std::shared_ptr<UserRuleContainerItem>& item) {
    if (!item) return nullptr;
    return new UserRuleEditorController(container, item);
}

bool UserRuleEditorFactory::updateToggleRuleMenuItem(QWidget* window, QAction* item) {
    if (!window) return false;
    auto* editor = qobject_cast<UserRuleEditorController*>(window);
    if (!editor) {
        // The editor may also sit inside a main window as its central widget. qobject_cast turns a
        // null central widget into null, so an empty main window ends in false.
        if (auto* main = qobject_cast<QMainWindow*>(window)) editor = qobject_cast<UserRuleEditorController*>(main->centralWidget());
    }
    if (!editor) return false;
    editor->updateToggleRuleMenuItem(item);
    return true;
}

} // namespace Quorvel
