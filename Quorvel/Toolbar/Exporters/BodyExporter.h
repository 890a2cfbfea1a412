#pragma once

#include "Quorvel/Toolbar/Exporters/PerFlowExporter.h"

namespace Quorvel {

// "Downloaded Content": each flow's response body as a file named after its URL, as the
// settings "bodyExportMaintainURLStructure" and "bodyExportOnly2xxStatuses" say. A body not kept
// for want of memory, or streamed and not kept, has no file: the flow is skipped, and said to be.
// One still arriving, or cut short, is written as far as it came, and said to be.
class BodyExporter final : public PerFlowExporter {
public:
    explicit BodyExporter(std::shared_ptr<Settings> settings) : PerFlowExporter(std::move(settings)) {}

    bool hasOptionView() const override { return true; }
    // Notes the response body of a status the settings let through.
    FlowItem flowItem(const Flow& flow, const std::filesystem::path& destination) const override;
    // The item shares the body's bytes.
    double memoryPerBodyByte() const override { return 0; }
};

} // namespace Quorvel
