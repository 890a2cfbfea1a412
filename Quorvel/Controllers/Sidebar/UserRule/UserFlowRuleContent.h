#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/FilterRuleDelegate.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRule.h"
#include "Quorvel/Session/JSONCoding.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <memory>

namespace Quorvel {

// The settings of one rule kind, as the user edits them and as session and rules files keep
// them. A plain value; `makeRule` is called afresh each time the active rule list is built, and
// gives a rule holding a copy of the content (a content that owns costly state shares it between
// the rules made from it).
class UserFlowRuleContent {
public:
    virtual ~UserFlowRuleContent() = default;

    virtual std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const = 0;

    // The content as its JSON object: the keys of its fields, an absent optional field left out.
    virtual nlohmann::json encode() const = 0;
};

// A content kind as files read it: besides encode(), a static decode(reader) that gives the
// content or throws the DecodingError of the first value that does not fit.
template <typename Content>
concept DecodableUserFlowRuleContent =
    std::derived_from<Content, UserFlowRuleContent> && requires(const JSONValueReader& reader) {
        { Content::decode(reader) } -> std::same_as<Content>;
    };

} // namespace Quorvel
