/*
 * Keeps the shared rule-editor factory in a function-local static, empty until one is set, and
 * swaps it before telling the command router; the default menu-item hook claims no window and
 * leaves the item untouched.
 */
#include "Quorvel/Controllers/Sidebar/RuleEditorFactory.h"

#include "Quorvel/App/CommandRouter.h"

namespace Quorvel {

namespace {

std::shared_ptr<RuleEditorFactory>& sharedFactory() {
    static std::shared_ptr<RuleEditorFactory> factory;
    return factory;
}

} // namespace

RuleEditorFactory::~RuleEditorFactory() = default;

bool RuleEditorFactory::updateToggleRuleMenuItem(QWidget*, QAction*) {
    return false;
}

RuleEditorFactory* RuleEditorFactory::shared() {
    return sharedFactory().get();
}

void RuleEditorFactory::setShared(std::shared_ptr<RuleEditorFactory> factory) {
    sharedFactory() = std::move(factory);
    CommandRouter::shared().commandsChanged();
}

} // namespace Quorvel
