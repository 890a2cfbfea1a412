#include "Quorvel/Toolbar/Exporters/BodyExporter.h"

#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"

namespace Quorvel {

namespace {

bool isLeftOutByStatus(const FlowHttpResponse& response, const Settings& settings) {
    return settings.value(DefaultsKeys::bodyExportOnly2xxStatuses) &&
           (response.statusCode() < 200 || response.statusCode() > 299);
}

} // namespace

bool BodyExporter::isSkippedForBodyNotKept(const Flow& flow) const {
    const auto& response = flow.response();
    return response && response->body() && response->body()->isNotKeptMarker() && !isLeftOutByStatus(*response, *settings_);
}

std::optional<std::pair<std::filesystem::path, PerFlowExporter::FileSystemItem>> BodyExporter::fileSystemItem(
    const Flow& flow, const std::filesystem::path& destination) const {
    const auto& response = flow.response();
    if (response && isLeftOutByStatus(*response, *settings_)) return std::nullopt;
    if (!response || !response->body() || response->body()->data().empty()) return std::nullopt;
    return std::pair{target(flow, destination, settings_->value(DefaultsKeys::bodyExportMaintainURLStructure)),
                     FileSystemItem::file(response->body()->data())};
}

} // namespace Quorvel
