#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace Quorvel {

class Flow;

// The base of every exporter: what the export panel needs to know of it. The panel asks the user
// for a destination and then calls the concrete exporter's write step with a flows provider,
// which the exporter calls once, so the export holds the flows of that moment. Write steps run on
// the main thread and throw on failure (std::system_error for files, DecodingError never); the
// panel shows the error.
class FlowExporter {
public:
    using FlowsProvider = std::function<std::vector<std::shared_ptr<Flow>>()>;

    virtual ~FlowExporter() = default;
    // Whether the exporter has options for the panel to frame and show.
    virtual bool hasOptionView() const = 0;
};

} // namespace Quorvel
