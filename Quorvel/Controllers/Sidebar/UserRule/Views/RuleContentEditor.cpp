/*
 * Defines the virtual destructors of the two abstract classes out of line.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

namespace Quorvel {

RuleContentEditorDelegate::~RuleContentEditorDelegate() = default;
RuleContentEditor::~RuleContentEditor() = default;

} // namespace Quorvel
