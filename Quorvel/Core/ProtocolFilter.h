#pragma once

#include "Quorvel/Core/CommonFlowFilter.h"
#include "Quorvel/Core/FlowProtocol.h"

namespace Quorvel {

// The flows of one protocol, as the filter bar's protocol buttons choose them.
class ProtocolFilter final : public CommonFlowFilter {
    Q_OBJECT

public:
    ProtocolFilter(FlowStore& store, FlowProtocol flowProtocol);

    FlowProtocol flowProtocol() const { return flowProtocol_; }

    Flow::Status activeStatus() const override { return Flow::Status::requestHeaders; }
    bool filter(const Flow& flow) const override;

private:
    const FlowProtocol flowProtocol_;
};

} // namespace Quorvel
