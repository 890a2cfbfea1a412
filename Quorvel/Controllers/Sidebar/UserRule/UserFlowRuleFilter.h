#pragma once

#include "Quorvel/Core/Predicate.h"
#include "Quorvel/Session/JSONCoding.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace Quorvel {

class Flow;

// The condition of a user rule: every flow, or the flows a compound predicate over the flow's
// key paths accepts. A plain value; its predicate may be evaluated from several threads at once.
class UserFlowRuleFilter {
public:
    // The codes files store in "type".
    enum class RuleFilterType { all, predicate };

    static UserFlowRuleFilter all() { return UserFlowRuleFilter(std::nullopt); }
    // Nothing unless the predicate is a compound one: a rule condition is always and, or or not.
    static std::optional<UserFlowRuleFilter> predicate(Predicate compoundPredicate);

    RuleFilterType type() const { return predicate_ ? RuleFilterType::predicate : RuleFilterType::all; }
    // The compound predicate; absent for `all`.
    const std::optional<Predicate>& compoundPredicate() const { return predicate_; }

    // Whether a rule under this condition applies to the flow as it stands now. A key path the
    // flow does not know makes the predicate false, so a condition read from a file that names
    // one never applies.
    bool accepts(const Flow& flow) const;

    // As session and rules files keep it: {"type": "all"}, or {"type": "predicate",
    // "predicateData": the keyed archive of the compound predicate}.
    nlohmann::json encode() const;
    // "predicateData" is read only for "predicate", through the bounded archive reader. Bytes
    // that are no archive, or whose root is not a compound predicate, are data corrupted at
    // "predicateData", without a description. Throws DecodingError.
    static UserFlowRuleFilter decode(const JSONValueReader& reader);

    bool operator==(const UserFlowRuleFilter&) const = default;

private:
    explicit UserFlowRuleFilter(std::optional<Predicate> predicate) : predicate_(std::move(predicate)) {}

    std::optional<Predicate> predicate_;
};

} // namespace Quorvel
