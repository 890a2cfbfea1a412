#pragma once

#include "Quorvel/Core/CommonFlowFilter.h"
#include "Quorvel/Core/FileType.h"

#include <map>
#include <memory>

namespace Quorvel {

// The flows whose response is of one file type, as the filter bar's file-type buttons choose
// them. A flow is tested once its response head has arrived.
class FileTypeFilter final : public CommonFlowFilter {
    Q_OBJECT

public:
    FileTypeFilter(FlowStore& store, FileType fileType);
    // One filter per file type, made together with one pass over the stored flows.
    static std::map<FileType, std::shared_ptr<FileTypeFilter>> makeAll(FlowStore& store);

    FileType fileType() const { return fileType_; }

    Flow::Status activeStatus() const override { return Flow::Status::responseHeaders; }
    bool filter(const Flow& flow) const override;

private:
    FileTypeFilter(FlowStore& store, FileType fileType, FlowIds initialIds);

    const FileType fileType_;
};

} // namespace Quorvel
