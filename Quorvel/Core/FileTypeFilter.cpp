#include "Quorvel/Core/FileTypeFilter.h"

#include "Quorvel/Core/FlowStore.h"

#include <array>

namespace Quorvel {

FileTypeFilter::FileTypeFilter(FlowStore& store, FileType fileType) : fileType_(fileType) {
    follow(store);
}

FileTypeFilter::FileTypeFilter(FlowStore& store, FileType fileType, FlowIds initialIds) : fileType_(fileType) {
    follow(store, std::move(initialIds));
}

std::map<FileType, std::shared_ptr<FileTypeFilter>> FileTypeFilter::makeAll(FlowStore& store) {
    // The MIME table is read once per flow for all seven.
    std::array<FlowIds, allFileTypes.size()> ids;
    for (const auto& flow : store.flows().values()) {
        const auto& response = flow->response();
        if (!response) continue;
        if (const auto type = fileTypeOf(*response)) ids[static_cast<std::size_t>(*type)].insert(flow->id());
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
