#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleFilter.h"

#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowKeyPathResolver.h"
#include "Quorvel/Core/PredicateArchive.h"

namespace Quorvel {

std::optional<UserFlowRuleFilter> UserFlowRuleFilter::predicate(Predicate compoundPredicate) {
    if (!compoundPredicate.isCompound()) return std::nullopt;
    return UserFlowRuleFilter(std::move(compoundPredicate));
}

bool UserFlowRuleFilter::accepts(const Flow& flow) const {
    if (!predicate_) return true;
    return predicate_->evaluate(FlowKeyPathResolver(flow));
}

nlohmann::json UserFlowRuleFilter::encode() const {
    if (!predicate_) return {{"type", "all"}};
    return {{"type", "predicate"}, {"predicateData", CoreTolvan::base64Encode(PredicateArchive::archive(*predicate_))}};
}

UserFlowRuleFilter UserFlowRuleFilter::decode(const JSONValueReader& reader) {
    static constexpr std::pair<std::string_view, RuleFilterType> types[] = {{"all", RuleFilterType::all},
                                                                            {"predicate", RuleFilterType::predicate}};
    if (reader.required("type").code("RuleFilterType", types) == RuleFilterType::all) return all();
    const JSONValueReader data = reader.required("predicateData");
    const std::vector<std::uint8_t> archive = data.data();
    try {
        // The bounded archive reader: files are not trusted.
        if (auto filter = predicate(PredicateArchive::unarchive(archive))) return std::move(*filter);
    } catch (const KeyedArchive::DecodingError&) {
    }
    // As the platform reports it: no description, no underlying error.
    data.fail(DecodingError::Kind::dataCorrupted, "");
}

} // namespace Quorvel
