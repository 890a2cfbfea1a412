#pragma once

#include "CoreTolvan/Util/SharedBytes.h"
#include "Quorvel/Core/BodyShortfall.h"
#include "Quorvel/Toolbar/Exporters/FlowExporter.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Quorvel {

class PerFlowExportDestination;
class Settings;

// The exporters that write a folder tree with an item per flow. The subclass says what each flow
// contributes; this writes it below a new folder, giving a counter to every name already taken.
class PerFlowExporter : public FlowExporter {
public:
    // What one flow contributes: a folder of named entries, or a file with exactly these bytes.
    class FileSystemItem {
    public:
        struct Entry;

        static FileSystemItem folder(std::vector<Entry> files);
        // Takes the bytes without a copy (a body's bytes are shared with the body).
        static FileSystemItem file(CoreTolvan::SharedBytes content);

        bool isFolder() const { return isFolder_; }
        // A folder's entries, in order; each name is one path component.
        const std::vector<Entry>& files() const { return files_; }
        // A file's bytes.
        const std::vector<std::uint8_t>& content() const { return content_; }

    private:
        bool isFolder_ = false;
        std::vector<Entry> files_;
        CoreTolvan::SharedBytes content_;
    };

    // A body of a flow that the export hands out short of what its exchange carried.
    struct BodyNote {
        bool isResponse = true;
        BodyShortfall shortfall;
    };
    // What one flow gives: what to write for it, at a target below `destination` (nothing skips
    // the flow), and the bodies it holds short of, or would have held. Only computes; reads the
    // settings as they are now, and each body once.
    struct FlowItem {
        std::optional<std::pair<std::filesystem::path, FileSystemItem>> item;
        std::vector<BodyNote> notes;
    };
    virtual FlowItem flowItem(const Flow& flow, const std::filesystem::path& destination) const = 0;

    // What writing a flow's item takes beyond what the flow holds, per byte of its bodies.
    virtual double memoryPerBodyByte() const = 0;

    // A flow the export left out, or wrote with less than a body, for what its bodies lack.
    struct NotedFlow {
        std::shared_ptr<Flow> flow;
        BodyNote note;
        bool leftOut = false;
        bool operator==(const NotedFlow& other) const {
            return flow == other.flow && note.isResponse == other.note.isResponse &&
                   note.shortfall.kind == other.note.shortfall.kind && leftOut == other.leftOut;
        }
    };
    struct Written {
        // The folder written, or nothing when no flow gave an item (then nothing is made).
        std::optional<std::filesystem::path> folder;
        // In order: one per body of a flow written or left out that the export holds short of.
        std::vector<NotedFlow> noted;
    };

    // Calls the provider once and writes each flow's item, in order, below a new folder: the
    // destination, or its first free name by the counter rule ("export[1]") when anything is
    // there; nothing existing is removed or written through. Items are made and written one at a
    // time. The first failure ends the export: before the folder is made it throws as it came
    // (std::system_error, or ExportMemoryError when memory is short for one item); after, the
    // flows written whole stay, nothing of the flow it failed at does, and ExportCutShortError
    // says so.
    Written writeItems(const std::filesystem::path& destination, const FlowsProvider& flows) const;

    // Writes one item at `target`, which must lie below the destination the items were computed
    // for, adding the files it writes to `written`. Throws std::system_error.
    static void mergeAndWrite(PerFlowExportDestination& destination, const std::filesystem::path& target,
                              const FileSystemItem& item, std::vector<std::filesystem::path>* written = nullptr);

    // The target the flow's request URL names below the destination: with the URL structure, a
    // folder for the host ("shop_8080") and the path's folders; without, the path's last name.
    // An empty path gives "_index.html" ("shop_index.html" without the structure). Names that
    // could leave the destination are mapped: "." and ".." become "_" and "__", NUL becomes "_",
    // empty names are dropped, and long names are cut to leave room for a counter.
    static std::filesystem::path target(const Flow& flow, const std::filesystem::path& destination,
                                        bool maintainURLStructure);

    // The longest name, in bytes, that `target` gives (a counter and ".txt" still fit the file
    // system's limit of 255).
    static constexpr std::size_t maximumNameLength = 200;

protected:
    explicit PerFlowExporter(std::shared_ptr<Settings> settings);

    std::shared_ptr<Settings> settings_;
};

// A per-flow export that failed once its folder was made: the reason, then what the folder holds.
class ExportCutShortError : public std::runtime_error {
public:
    ExportCutShortError(const std::string& reason, std::filesystem::path folder, std::size_t wholeFlows);
    const std::filesystem::path& folder() const { return folder_; }
    // The flows written whole before the export stopped.
    std::size_t wholeFlows() const { return wholeFlows_; }

private:
    std::filesystem::path folder_;
    std::size_t wholeFlows_;
};

struct PerFlowExporter::FileSystemItem::Entry {
    std::string name;
    FileSystemItem item;
};

} // namespace Quorvel
