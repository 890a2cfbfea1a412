/*
 * Asks the subclass for each flow's item and writes it below one new folder, finishing a flow
 * before it starts the next. Subclasses build an item's path with target, which turns the request
 * URL into names fit for the file system. writeItems then hands the item to mergeAndWrite, which
 * walks it down to its files and has PerFlowExportDestination create them. Paths are computed
 * against the requested destination, and mergeAndWrite takes that prefix off again, so they hold
 * even when the real folder has gained a counter.
 */
#include "Quorvel/Toolbar/Exporters/PerFlowExporter.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Toolbar/Exporters/PerFlowExportDestination.h"

#include <cmath>
#include <system_error>

#include <unistd.h>

namespace Quorvel {

namespace fs = std::filesystem;

namespace {

// The longest prefix of `text` within `bytes` that ends on a UTF-8 character boundary.
std::string_view cutAtCharacter(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[end] is the first byte dropped. If it is a continuation byte (10xxxxxx), the cut would
    // split a character, so it moves back: "aé", 3 bytes long, cut at 2 gives "a".
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// One name from a URL, made safe as one path component; empty means "leave it out".
std::string safeName(std::string_view text) {
    if (text == ".") return "_";
    if (text == "..") return "__";
    std::string name(text);
    for (char& c : name) {
        // The system calls take C strings, which a NUL would end early.
        if (c == '\0') c = '_';
    }
    if (name.size() <= PerFlowExporter::maximumNameLength) return name;
    // Keep a short extension, cutting the stem.
    const std::size_t dot = name.rfind('.');
    // The 16 bytes include the dot. A dot at the very start does not count as an extension's, so
    // such a name is cut at its end.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
        const std::string extension = name.substr(dot);
        // A 250-byte name ending in ".json" keeps 195 bytes of its stem and the 5 of the
        // extension, 200 in all. The view points into a temporary string that lasts until the copy
        // is made.
        return std::string(cutAtCharacter(name.substr(0, dot), PerFlowExporter::maximumNameLength - extension.size())) +
               extension;
    }
    return std::string(cutAtCharacter(name, PerFlowExporter::maximumNameLength));
}

std::vector<std::string> pathNames(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Skips the empty names between slashes, so "a//b/" gives "a" and "b".
        if (end > start) names.push_back(safeName(path.substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

// A name inside a folder item must be one component that stays in its folder.
bool isSingleName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

[[noreturn]] void failOutside(const fs::path& target) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Cannot write \"" + target.string() + "\" outside the export folder");
}

} // namespace

PerFlowExporter::FileSystemItem PerFlowExporter::FileSystemItem::folder(std::vector<Entry> files) {
    FileSystemItem item;
    item.isFolder_ = true;
    item.files_ = std::move(files);
    return item;
}

PerFlowExporter::FileSystemItem PerFlowExporter::FileSystemItem::file(CoreTolvan::SharedBytes content) {
    FileSystemItem item;
    item.content_ = std::move(content);
    return item;
}

PerFlowExporter::PerFlowExporter(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}

// For the host "shop:8080" and the path "/a/b.json", the result below the destination is
// "shop_8080/a/b.json" with the structure and "b.json" without it. A slash at the end is lost:
// "/a/" ends in the name "a".
fs::path PerFlowExporter::target(const Flow& flow, const fs::path& destination, bool maintainURLStructure) {
    const auto& url = *flow.request()->url();
    std::string_view path = url.decodedPathName();
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string host = url.host();
    for (char& c : host) {
        if (c == ':') c = '_';
    }
    const std::vector<std::string> names = pathNames(path);

    fs::path target = destination;
    if (maintainURLStructure) {
        if (const std::string hostName = safeName(host); !hostName.empty()) target /= hostName;
        for (const auto& name : names) target /= name;
        if (names.empty()) target /= "_index.html";
    } else if (names.empty()) {
        // The joined name goes through safeName as a whole, so a long host still leaves it within
        // the limit.
        target /= safeName(host + "_index.html");
    } else {
        target /= names.back();
    }
    return target;
}

// The base class is built first, so the message reads `folder` before folder_ takes it over.
ExportCutShortError::ExportCutShortError(const std::string& reason, fs::path folder, std::size_t wholeFlows)
    : std::runtime_error(FlowText::asSentence(reason) + " The export stopped there: the folder \"" + folder.string() +
                         "\" holds " +
                         (wholeFlows == 0   ? std::string("none of the flows.")
                          : wholeFlows == 1 ? std::string("1 flow, written whole.")
                                            : std::to_string(wholeFlows) + " flows, each written whole.")),
      folder_(std::move(folder)), wholeFlows_(wholeFlows) {}

PerFlowExporter::Written PerFlowExporter::writeItems(const fs::path& destination, const FlowsProvider& flows) const {
    PerFlowExportDestination folder(destination);
    Written written;
    // What the items took goes back to the system however the export ends.
    const FreedMemoryRelease release;
    std::size_t wholeFlows = 0;
    for (const auto& flow : flows()) {
        // Holds only this flow's finished files, so a failure undoes these and leaves earlier
        // flows alone. A file that fails midway is not among them, as writeFile removes it itself.
        std::vector<fs::path> files;
        try {
            // Checked before the item is built: with a factor of 2, bodies of 1000 bytes ask for
            // 2000 more.
            checkMemoryForFlow(*flow, static_cast<std::uintmax_t>(std::ceil(static_cast<double>(bodyBytes(*flow)) *
                                                                             memoryPerBodyByte())));
            // Gets the requested path, not path(), because that is the prefix mergeAndWrite takes
            // off.
            auto given = flowItem(*flow, folder.requested());
            // Notes are taken before the check for an item, so a flow left out is still reported,
            // with leftOut set.
            for (auto& note : given.notes) written.noted.push_back({flow, std::move(note), !given.item});
            if (!given.item) continue;
            mergeAndWrite(folder, given.item->first, given.item->second, &files);
        } catch (const std::exception& error) {
            // Rethrown as it is, so callers can still tell the error's type when nothing was made.
            if (!folder.isCreated()) throw;
            // The folder holds whole flows alone: a flow is written whole or not at all.
            for (const auto& file : files) ::unlink(file.c_str());
            throw ExportCutShortError(error.what(), folder.path(), wholeFlows);
        }
        ++wholeFlows;
    }
    if (folder.isCreated()) written.folder = folder.path();
    return written;
}

// Calls itself for each entry of a folder item until it reaches files. Folders are made only for
// the sake of a file, so an empty folder item leaves nothing on disk.
void PerFlowExporter::mergeAndWrite(PerFlowExportDestination& destination, const fs::path& target,
                                    const FileSystemItem& item, std::vector<fs::path>* written) {
    if (item.isFolder()) {
        for (const auto& entry : item.files()) {
            // Checked before the names are joined, as `/` with an absolute path on its right drops
            // everything on its left.
            if (!isSingleName(entry.name)) failOutside(target / entry.name);
            mergeAndWrite(destination, target / entry.name, entry.item, written);
        }
        return;
    }
    // Compares the paths as text, without touching the disk. A target outside the destination
    // gives ".." components or an empty path, and one equal to it gives "."; all are refused
    // below.
    const fs::path relative = target.lexically_relative(destination.requested());
    std::vector<std::string> names;
    for (const auto& component : relative) names.push_back(component.string());
    if (names.empty()) failOutside(target);
    for (const auto& name : names) {
        if (!isSingleName(name)) failOutside(target);
    }
    const std::string file = std::move(names.back());
    names.pop_back();
    // The path returned may carry a counter that `target` lacks, and it is the one to remove on
    // failure.
    const fs::path path = destination.writeFile(names, file, item.content());
    if (written) written->push_back(path);
}

} // namespace Quorvel
