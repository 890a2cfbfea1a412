#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Quorvel {

// The session record: what the application keeps across launches besides the flows. The flows
// and the file format come with the session files; the core keeps one of these without flows.
struct TolvanSession {
    // One saved filter: its name and the keyed archive of its compound predicate.
    struct Filter {
        std::string name;
        std::vector<std::uint8_t> nspredicateData;
    };

    // One saved rule. Its condition and content stay in their coded form, {"type", "predicateData"}
    // and {"type", "content"}, until the rule container decodes them.
    struct Rule {
        std::string name;
        bool isEnabled = true;
        nlohmann::json filter;
        std::set<std::int64_t> flowIds;
        nlohmann::json ruleContent;
    };

    std::string version = "1.0";
    std::optional<std::vector<Filter>> filters;
    std::optional<std::vector<Rule>> rules;
    // Inspector section ("error", "url", "connection", "filter", "log") to whether it is collapsed.
    std::optional<std::map<std::string, bool>> inspectorCollapsed;
};

} // namespace Quorvel
