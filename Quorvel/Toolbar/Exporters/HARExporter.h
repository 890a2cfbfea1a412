#pragma once

#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Toolbar/Exporters/FlowExporter.h"

#include <filesystem>

namespace Quorvel {

class Settings;

// Writes the flows as one HAR file, version and binary bodies as the settings say.
class HARExporter final : public FlowExporter {
public:
    explicit HARExporter(std::shared_ptr<Settings> settings);

    bool hasOptionView() const override { return true; }

    // From "harExportVersion" (0: HAR 1.1, 1: HAR 1.2) and "harExportIncludingBinary", read now.
    HTTPArchive::ExportOptions currentOptions() const;

    struct Written {
        // The flows left out because their response bodies have no text and the options write no
        // binary bodies, in order. No flow is left out for any other reason.
        std::vector<std::shared_ptr<Flow>> leftOutForBinaryBody;
    };

    // Reads the options, calls the provider once, and replaces the file at `destination` whole
    // (as the user's file: a file replaced keeps its mode), building, writing and letting go of
    // one entry at a time. A failed write leaves the old file as it was and throws
    // std::system_error, or ExportMemoryError when memory is short even for one entry.
    Written write(const std::filesystem::path& destination, const FlowsProvider& flows) const;

private:
    std::shared_ptr<Settings> settings_;
};

} // namespace Quorvel
