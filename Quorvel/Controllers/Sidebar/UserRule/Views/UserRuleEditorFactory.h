#pragma once

#include "Quorvel/Controllers/Sidebar/RuleEditorFactory.h"

namespace Quorvel {

// The rule editors the sidebar opens: a UserRuleEditorController per window.
class UserRuleEditorFactory final : public RuleEditorFactory {
public:
    QWidget* makeNewRuleEditor(UserRuleContainer& container, TypedUserFlowRuleContent::TypeCase kind) override;
    QWidget* makeRuleEditor(UserRuleContainer& container, const std::shared_ptr<UserRuleContainerItem>& item) override;
    bool updateToggleRuleMenuItem(QWidget* window, QAction* item) override;
};

} // namespace Quorvel
