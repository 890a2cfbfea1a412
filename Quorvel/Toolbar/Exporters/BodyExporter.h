#pragma once

#include "Quorvel/Toolbar/Exporters/PerFlowExporter.h"

namespace Quorvel {

// "Downloaded Content": each flow's response body as a file named after its URL, as the
// settings "bodyExportMaintainURLStructure" and "bodyExportOnly2xxStatuses" say. A body not kept
// for want of memory, or streamed and not kept, has no file: the flow is skipped, and said to be.
class BodyExporter final : public PerFlowExporter {
public:
    explicit BodyExporter(std::shared_ptr<Settings> settings) : PerFlowExporter(std::move(settings)) {}

    bool hasOptionView() const override { return true; }
    std::optional<std::pair<std::filesystem::path, FileSystemItem>> fileSystemItem(
        const Flow& flow, const std::filesystem::path& destination) const override;
    // A response body not kept or streamed, of a status the settings let through.
    std::optional<BodyLoss> skippedForBodyLoss(const Flow& flow) const override;
    // The item shares the body's bytes.
    double memoryPerBodyByte() const override { return 0; }
};

} // namespace Quorvel
