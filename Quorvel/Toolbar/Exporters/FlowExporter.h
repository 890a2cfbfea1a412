#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quorvel {

class Flow;

// The base of every exporter: what the export panel needs to know of it. The panel asks the user
// for a destination and then calls the concrete exporter's write step with a flows provider,
// which the exporter calls once, so the export holds the flows of that moment. Write steps run on
// the main thread and throw on failure (std::system_error for files, ExportMemoryError when memory
// is short, DecodingError never); the panel shows the error.
class FlowExporter {
public:
    using FlowsProvider = std::function<std::vector<std::shared_ptr<Flow>>()>;

    virtual ~FlowExporter() = default;
    // Whether the exporter has options for the panel to frame and show.
    virtual bool hasOptionView() const = 0;

    // Exports write one flow at a time, and what writing a flow takes beyond what the flow holds
    // is `extra` (what the exporter copies of it) and room for the write buffers and a piece of a
    // body. Throws ExportMemoryError, naming the flow, when the program may not take that much
    // more (memoryHeadroom). Flows of a small `extra` are not checked: reading the memory figures
    // costs more than writing them.
    static void checkMemoryForFlow(const Flow& flow, std::uintmax_t extra);
    // That reason, or nothing when the memory available holds what writing the flow takes.
    static std::optional<std::string> memoryShortfall(const Flow& flow, std::uintmax_t extra);
    // The size of the flow's request and response bodies.
    static std::uintmax_t bodyBytes(const Flow& flow);
    // What checkMemoryForFlow reads; tests set another.
    using MemoryReader = std::uintmax_t (*)();
    static void setMemoryReader(MemoryReader reader);
};

// An export stopped because the memory available would not hold what writing one flow takes.
class ExportMemoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Quorvel
