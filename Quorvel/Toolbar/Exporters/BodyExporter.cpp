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

std::optional<PerFlowExporter::BodyLoss> BodyExporter::skippedForBodyLoss(const Flow& flow) const {
    const auto& response = flow.response();
    if (!response || isLeftOutByStatus(*response, *settings_)) return std::nullopt;
    const auto body = response->body();
    if (!body) return std::nullopt;
    if (body->isNotKeptMarker()) return BodyLoss::notKept;
    if (body->isStreamedMarker()) return BodyLoss::streamed;
    return std::nullopt;
}

std::optional<std::pair<std::filesystem::path, PerFlowExporter::FileSystemItem>> BodyExporter::fileSystemItem(
    const Flow& flow, const std::filesystem::path& destination) const {
    const auto& response = flow.response();
    if (response && isLeftOutByStatus(*response, *settings_)) return std::nullopt;
    if (!response) return std::nullopt;
    const auto body = response->bodyNow();
    if (!body || body->data().empty()) return std::nullopt;
    return std::pair{target(flow, destination, settings_->value(DefaultsKeys::bodyExportMaintainURLStructure)),
                     FileSystemItem::file(body->sharedData())};
}

} // namespace Quorvel
