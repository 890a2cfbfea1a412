#include "Quorvel/Toolbar/Exporters/BodyExporter.h"

#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"

namespace Quorvel {

std::optional<std::pair<std::filesystem::path, PerFlowExporter::FileSystemItem>> BodyExporter::fileSystemItem(
    const Flow& flow, const std::filesystem::path& destination) const {
    const auto& response = flow.response();
    if (response && settings_->value(DefaultsKeys::bodyExportOnly2xxStatuses) &&
        (response->statusCode() < 200 || response->statusCode() > 299)) {
        return std::nullopt;
    }
    if (!response || !response->body() || response->body()->data().empty()) return std::nullopt;
    return std::pair{target(flow, destination, settings_->value(DefaultsKeys::bodyExportMaintainURLStructure)),
                     FileSystemItem::file(response->body()->data())};
}

} // namespace Quorvel
