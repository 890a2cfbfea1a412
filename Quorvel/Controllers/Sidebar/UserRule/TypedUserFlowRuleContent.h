#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"
#include "Quorvel/Session/JSONCoding.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace Quorvel {

// A rule's content with its kind: what a rule item holds and what session and rules files keep
// as {"type": kind code, "content": the kind's own record}. A plain value; copies share the
// content, which never changes once made (a scripting content owns its compiled script).
class TypedUserFlowRuleContent {
public:
    // The kinds, in this order; their codes are the case names.
    enum class TypeCase {
        breakpoint,
        mapLocal,
        urlRewrite,
        scripting,
        hostRemapping,
        bodyModification,
        headerModification,
        blocking,
        anticache,
    };
    // The nine codes, matched exactly; nothing for any other text.
    static std::optional<TypeCase> typeCaseWithRawValue(std::string_view text);
    static std::string_view rawValue(TypeCase type);
    // What the user reads ("Blocking Requests") and the kind's documentation page
    // ("blocking-requests"); neither is derived from the code.
    static std::string_view title(TypeCase type);
    static std::string_view documentationSlug(TypeCase type);

    static TypedUserFlowRuleContent breakpoint(BreakpointRule::Content content);
    static TypedUserFlowRuleContent mapLocal(MapLocalRule::Content content);
    static TypedUserFlowRuleContent urlRewrite(URLRewriteRule::Content content);
    static TypedUserFlowRuleContent scripting(ScriptingRule::Content content);
    static TypedUserFlowRuleContent hostRemapping(HostRemappingRule::Content content);
    static TypedUserFlowRuleContent bodyModification(BodyModificationRule::Content content);
    static TypedUserFlowRuleContent headerModification(HeaderModificationRule::Content content);
    static TypedUserFlowRuleContent blocking(BlockingRule::Content content);
    static TypedUserFlowRuleContent anticache(AnticacheRule::Content content);

    // A record wrapped in the case of its own kind.
    template <typename Content>
    static TypedUserFlowRuleContent typedContent(Content content);

    TypeCase type() const { return type_; }
    // The content as such, whatever its kind.
    const UserFlowRuleContent& content() const { return *content_; }
    // The content when it is of that kind.
    template <typename Content>
    const Content* contentAs() const {
        return dynamic_cast<const Content*>(content_.get());
    }

    nlohmann::json encode() const;

    // Reads "type" as a kind code, then "content" by that kind's own rules; throws the
    // DecodingError of the first value that does not fit. A scripting content is compiled here,
    // on the calling thread.
    static TypedUserFlowRuleContent decode(const JSONValueReader& reader);
    // Fails as decode does, but never compiles a script: for files opened for their flows alone,
    // whose scripts are untrusted and whose rules are not kept.
    static void check(const JSONValueReader& reader);

    // Same kind and the same record.
    bool operator==(const TypedUserFlowRuleContent& other) const;

private:
    TypedUserFlowRuleContent(TypeCase type, std::shared_ptr<const UserFlowRuleContent> content)
        : type_(type), content_(std::move(content)) {}

    TypeCase type_;
    std::shared_ptr<const UserFlowRuleContent> content_;
};

template <typename Content>
TypedUserFlowRuleContent TypedUserFlowRuleContent::typedContent(Content content) {
    if constexpr (std::is_same_v<Content, BreakpointRule::Content>) return breakpoint(std::move(content));
    else if constexpr (std::is_same_v<Content, MapLocalRule::Content>) return mapLocal(std::move(content));
    else if constexpr (std::is_same_v<Content, URLRewriteRule::Content>) return urlRewrite(std::move(content));
    else if constexpr (std::is_same_v<Content, ScriptingRule::Content>) return scripting(std::move(content));
    else if constexpr (std::is_same_v<Content, HostRemappingRule::Content>) return hostRemapping(std::move(content));
    else if constexpr (std::is_same_v<Content, BodyModificationRule::Content>) return bodyModification(std::move(content));
    else if constexpr (std::is_same_v<Content, HeaderModificationRule::Content>) return headerModification(std::move(content));
    else if constexpr (std::is_same_v<Content, BlockingRule::Content>) return blocking(std::move(content));
    else {
        static_assert(std::is_same_v<Content, AnticacheRule::Content>, "not a rule content");
        return anticache(std::move(content));
    }
}

} // namespace Quorvel
