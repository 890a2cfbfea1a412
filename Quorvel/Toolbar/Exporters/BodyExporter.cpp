/*
 * Turns one flow into at most one file holding its response body, plus a note when that body fell
 * short.
 */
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

PerFlowExporter::FlowItem BodyExporter::flowItem(const Flow& flow, const std::filesystem::path& destination) const {
    const auto& response = flow.response();
    // A flow dropped here carries no note, so a 404 skipped by the setting is not reported to the
    // user.
    if (!response || isLeftOutByStatus(*response, *settings_)) return {};
    FlowItem given;
    const auto body = response->bodyNow();
    // Noted before the check for an empty body, so that a flow without a file can still be
    // reported with its reason.
    if (auto shortfall = BodyShortfall::of(flow, *response, body.get())) given.notes.push_back({true, std::move(*shortfall)});
    if (!body || body->data().empty()) return given;
    given.item = std::pair{target(flow, destination, settings_->value(DefaultsKeys::bodyExportMaintainURLStructure)),
                           FileSystemItem::file(body->sharedData())};
    return given;
}

} // namespace Quorvel
