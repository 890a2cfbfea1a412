#include "Quorvel/Core/FileTypeFilter.h"

#include "Quorvel/Core/FlowStore.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvel {

FileTypeFilter::FileTypeFilter(FlowStore& store, FileType fileType) : fileType_(fileType) {
    follow(store);
}

FileTypeFilter::FileTypeFilter(FlowStore& store, FileType fileType, FlowIds initialIds) : fileType_(fileType) {
    follow(store, std::move(initialIds));
}

std::map<FileType, std::shared_ptr<FileTypeFilter>> FileTypeFilter::makeAll(FlowStore& store) {
    // One pass for all seven. A session holds few distinct MIME types: the first few met are
    // remembered with their type, so most flows are sorted by one string comparison instead of
    // a search for each of the sixteen patterns.
    constexpr std::size_t remembered = 8;
    std::vector<std::pair<std::string, std::optional<FileType>>> known;
    const auto typeOfMime = [&](const std::string& mime) {
        for (const auto& [text, type] : known) {
            if (text == mime) return type;
        }
        const auto type = fileTypeOfMime(mime);
        if (known.size() < remembered) known.emplace_back(mime, type);
        return type;
    };
    std::array<FlowIds, allFileTypes.size()> ids;
    for (const auto& flow : store.flows().values()) {
        const auto& response = flow->response();
        if (!response || !response->mime()) continue;
        if (const auto type = typeOfMime(*response->mime())) ids[static_cast<std::size_t>(*type)].insert(flow->id());
    }
    std::map<FileType, std::shared_ptr<FileTypeFilter>> filters;
    for (FileType type : allFileTypes) {
        filters[type] = std::shared_ptr<FileTypeFilter>(new FileTypeFilter(store, type, std::move(ids[static_cast<std::size_t>(type)])));
    }
    return filters;
}

bool FileTypeFilter::filter(const Flow& flow) const {
    const auto& response = flow.response();
    return response && fileTypeOf(*response) == fileType_;
}

} // namespace Quorvel
