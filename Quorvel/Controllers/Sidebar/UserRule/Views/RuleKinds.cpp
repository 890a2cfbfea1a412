/*
 * Maps a rule kind to its title, its documentation slug and a new content editor. The two texts
 * come from TypedUserFlowRuleContent and are only converted to QString here. The editors are
 * picked by a switch, so a new kind needs a case here besides its texts there.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleKinds.h"

#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRuleContentEditor.h"

namespace Quorvel::RuleKinds {

namespace {

// A string_view need not end in a null byte, so the length goes along with the pointer. The result
// holds its own characters and does not depend on the view afterwards.
QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QString title(TypeCase kind) {
    return fromView(TypedUserFlowRuleContent::title(kind));
}

QString documentationSlug(TypeCase kind) {
    return fromView(TypedUserFlowRuleContent::documentationSlug(kind));
}

RuleContentEditor* makeContentEditor(TypeCase kind) {
    // Without a default label, a compiler that warns about unhandled enum values can point out a
    // kind added without a case.
    switch (kind) {
    case TypeCase::breakpoint: return new BreakpointRuleContentEditor;
    case TypeCase::mapLocal: return new MapLocalRuleContentEditor;
    case TypeCase::urlRewrite: return new URLRewriteRuleContentEditor;
    case TypeCase::scripting: return new ScriptingRuleEditor;
    case TypeCase::hostRemapping: return new HostRemappingRuleEditor;
    case TypeCase::bodyModification: return new BodyModificationRuleEditor;
    case TypeCase::headerModification: return new HeaderModificationRuleEditor;
    case TypeCase::blocking: return new BlockingRuleEditor;
    case TypeCase::anticache: return new AnticacheRuleEditor;
    }
    std::abort(); // every kind is listed above
}

} // namespace Quorvel::RuleKinds
