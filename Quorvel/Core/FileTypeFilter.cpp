#include "Quorvel/Core/FileTypeFilter.h"

namespace Quorvel {

FileTypeFilter::FileTypeFilter(FlowStore& store, FileType fileType) : fileType_(fileType) {
    follow(store);
}

bool FileTypeFilter::filter(const Flow& flow) const {
    const auto& response = flow.response();
    return response && fileTypeOf(*response) == fileType_;
}

} // namespace Quorvel
