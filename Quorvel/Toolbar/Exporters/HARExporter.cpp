/*
 * Writes flows as one HTTP archive, streaming entry by entry through a buffer into an atomically
 * written file. The encoder pulls the entries from a callback, which also collects the flows that
 * could not become one.
 */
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

HARExporter::Written HARExporter::write(const std::filesystem::path& destination, const FlowsProvider& flows) const {
    const auto options = currentOptions();
    // The provider is called once, and the shared pointers hold these flows until the export ends.
    const auto exported = flows();
    Written written;
    // What the entries took goes back to the system however the export ends.
    const FreedMemoryRelease release;
    // The buffer refers to the writer and is declared after it, so it is destroyed first.
    CoreTolvan::AtomicFileWriter writer(destination, CoreTolvan::FileMode::usersFile());
    CoreTolvan::BufferedFileOutput buffered(writer);
    const HARJSONEncoder::Output out = [&](std::string_view piece) { buffered(piece); };
    const HARJSONEncoder::EntrySource entries = [&](const std::function<void(HTTPArchive::Log::Entry&)>& write) {
        // A body's text is made a piece at a time as it is written: an entry copies no body.
        for (const auto& flow : exported) {
            const auto texts = HTTPArchive::BodyTexts::deferred;
            if (auto entry = HTTPArchive::Log::Entry::initWithFlow(*flow, options.version, texts)) {
                // The entry lives for one round of the loop, so entries do not pile up in memory.
                write(*entry);
            } else {
                written.leftOutForBinaryBody.push_back(flow);
            }
        }
    };
    harJSONEncoder().encode(HTTPArchive::initLog(options), entries, out);
    // The flush must precede the commit, or the last buffered bytes would be missing from the
    // file. An exception earlier on skips the commit.
    buffered.flush();
    writer.commit();
    return written;
}

} // namespace Quorvel
