#pragma once

#include "Quorvel/Core/CommonFlowFilter.h"
#include "Quorvel/Core/FlowProtocol.h"

#include <map>
#include <memory>

namespace Quorvel {

// The flows of one protocol, as the filter bar's protocol buttons choose them.
class ProtocolFilter final : public CommonFlowFilter {
    Q_OBJECT

public:
    ProtocolFilter(FlowStore& store, FlowProtocol flowProtocol);
    // One filter per protocol, made together with one pass over the stored flows.
    static std::map<FlowProtocol, std::shared_ptr<ProtocolFilter>> makeAll(FlowStore& store);

    FlowProtocol flowProtocol() const { return flowProtocol_; }

    Flow::Status activeStatus() const override { return Flow::Status::requestHeaders; }
    bool filter(const Flow& flow) const override;

private:
    ProtocolFilter(FlowStore& store, FlowProtocol flowProtocol, FlowIds initialIds);

    const FlowProtocol flowProtocol_;
};

} // namespace Quorvel
