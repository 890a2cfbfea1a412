#pragma once

#include "Quorvel/Toolbar/Exporters/FlowExporter.h"

#include <filesystem>

namespace Quorvel {

// Writes the flows as a session file that holds them and nothing else: no rules, saved filters
// or inspector state.
class TolvanSessionExporter final : public FlowExporter {
public:
    bool hasOptionView() const override { return false; }

    // Calls the provider once and replaces the file at `destination` whole (as the user's file: a
    // file replaced keeps its mode), converting and writing the flows one at a time. A failed
    // write leaves the old file as it was and throws std::system_error, or ExportMemoryError when
    // memory is short even for one flow.
    void write(const std::filesystem::path& destination, const FlowsProvider& flows) const;
};

} // namespace Quorvel
