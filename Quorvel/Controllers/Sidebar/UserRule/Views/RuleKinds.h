#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"

#include <QString>

namespace Quorvel {

class RuleContentEditor;

// What the window side fixes per rule kind: the title and documentation page as texts, and the
// content editor.
namespace RuleKinds {

using TypeCase = TypedUserFlowRuleContent::TypeCase;

// "Breakpoint", "Map Local", ..., "Blocking Requests", "Anticache".
QString title(TypeCase kind);
// "breakpoint", "map-local", ..., "blocking-requests", "anticache".
QString documentationSlug(TypeCase kind);
// A new content editor of the kind. Its view is a widget without parent: whoever embeds the view
// owns it (and with it the editor).
RuleContentEditor* makeContentEditor(TypeCase kind);

} // namespace RuleKinds

} // namespace Quorvel
