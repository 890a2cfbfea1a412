#pragma once

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleFilter.h"
#include "Quorvel/Session/TolvanSessionFlow.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Quorvel {

class Flow;

// The session document of "tlvs" files: recorded flows, saved filters, rules and the inspector's
// collapsed sections, each present or absent. The autosaved session has every part (flows only
// when kept), an exported one only flows, and the core keeps one without flows.
struct TolvanSession {
    using Flow = TolvanSessionFlow;
    using DecodingError = TolvanSessionDecodingError;

    // One saved filter: its name and the keyed archive of its compound predicate, carried as is.
    struct Filter {
        std::string name;
        std::vector<std::uint8_t> nspredicateData;
        bool operator==(const Filter&) const = default;
    };

    // One saved rule, also the element of rules files. "flowIds" are the ids the flows had when
    // it was written.
    struct Rule {
        std::string name;
        bool isEnabled = true;
        UserFlowRuleFilter filter;
        std::set<std::int64_t> flowIds;
        TypedUserFlowRuleContent ruleContent;
        bool operator==(const Rule&) const = default;
    };

    // Always "1.0": files are read whatever version they name.
    std::string version = "1.0";
    std::optional<std::vector<Flow>> flows;
    std::optional<std::vector<Filter>> filters;
    std::optional<std::vector<Rule>> rules;
    // Inspector section ("error", "url", "connection", "filter", "log") to whether it is collapsed.
    std::optional<std::map<std::string, bool>> inspectorCollapsed;
    // How many flows a save short of memory wrote without their WebSocket messages, for the next
    // launch to tell ("flowsSavedWithoutWebSocketMessages"). Written after the flows, so that a
    // writer may count them as it goes.
    std::optional<std::int64_t> flowsSavedWithoutWebSocketMessages;

    // What a document is read for. A session opened for its flows alone (a file the user opens or
    // imports) has its rule records checked but never compiles their scripts, and its rules are
    // not kept; only the autosaved session is read to be restored whole.
    enum class Purpose { flowsOnly, restore };

    // Reads the file as a stream and decodes it with sessionJSONDecoder. Throws std::system_error
    // when the file cannot be read, FileTooLargeError when what it holds would not fit in the
    // memory available, and Quorvel::DecodingError when it does not decode.
    static TolvanSession initFromFile(const std::filesystem::path& file, Purpose purpose = Purpose::flowsOnly);

    // Writes the document with sessionJSONEncoder into a temporary file beside `file`, which
    // replaces it only once everything is written and synced; mode 0600 unless told, as sessions
    // hold cookies and credentials. With `liveFlows`, those flows are converted and written one at a
    // time as "flows", in place of the session's own; their bodies are shared with their records
    // and go into the file a piece at a time. Throws std::system_error, and the previous file is
    // then left whole. Main thread when live flows are given. `beforeFlow`, when given, is asked
    // with each live flow before it is converted which parts of it to write; what it throws ends
    // the write as a failed write does.
    using FlowParts = std::function<Flow::Parts(const Quorvel::Flow&)>;
    void writeToFile(const std::filesystem::path& file,
                     const std::vector<std::shared_ptr<Quorvel::Flow>>* liveFlows = nullptr,
                     const FlowParts& beforeFlow = {}, CoreTolvan::FileMode mode = 0600) const;
};

} // namespace Quorvel
