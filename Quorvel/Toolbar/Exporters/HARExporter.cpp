#include "Quorvel/Toolbar/Exporters/HARExporter.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/App/Settings.h"

namespace Quorvel {

HARExporter::HARExporter(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}

HTTPArchive::ExportOptions HARExporter::currentOptions() const {
    using Version = HTTPArchive::ExportOptions::Version;
    using BinaryOption = HTTPArchive::ExportOptions::BinaryOption;
    if (settings_->harExportVersion() == 0) return {Version::v1_1()};
    return {Version::v1_2(settings_->value(DefaultsKeys::harExportIncludingBinary) ? BinaryOption::include
                                                                                    : BinaryOption::exclude)};
}

void HARExporter::write(const std::filesystem::path& destination, const FlowsProvider& flows) const {
    const auto options = currentOptions();
    const std::string bytes = harJSONEncoder().encode(HTTPArchive::initWithFlows(flows(), options));
    CoreTolvan::writeFileAtomically(destination, bytes, 0600);
}

} // namespace Quorvel
