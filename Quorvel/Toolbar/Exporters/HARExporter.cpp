#include "Quorvel/Toolbar/Exporters/HARExporter.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"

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
    const auto exported = flows();
    // What the entries took goes back to the system however the export ends.
    const FreedMemoryRelease release;
    CoreTolvan::AtomicFileWriter writer(destination, 0600);
    CoreTolvan::BufferedFileOutput buffered(writer);
    const HARJSONEncoder::Output out = [&](std::string_view piece) { buffered(piece); };
    const HARJSONEncoder::EntrySource entries = [&](const std::function<void(HTTPArchive::Log::Entry&)>& write) {
        for (const auto& flow : exported) {
            // A body's text is copied into its entry once, Base64 at 4/3; the post data of a
            // binary body read as ISO Latin-1 takes up to two bytes a byte.
            checkMemoryForFlow(*flow, 2);
            if (auto entry = HTTPArchive::Log::Entry::initWithFlow(*flow, options.version)) write(*entry);
        }
    };
    harJSONEncoder().encode(HTTPArchive::initLog(options), entries, out);
    buffered.flush();
    writer.commit();
}

} // namespace Quorvel
