#pragma once

#include "Quorvel/Core/CommonFlowFilter.h"

namespace Quorvel {

// The flows imported from a file, or those that were not. Flows of the autosaved session and live
// flows count as not imported.
class ImportedFilter final : public CommonFlowFilter {
    Q_OBJECT

public:
    ImportedFilter(FlowStore& store, bool isImported);

    bool isImported() const { return isImported_; }

    Flow::Status activeStatus() const override { return Flow::Status::requestHeaders; }
    bool filter(const Flow& flow) const override;

private:
    const bool isImported_;
};

} // namespace Quorvel
