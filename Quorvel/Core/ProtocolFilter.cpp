#include "Quorvel/Core/ProtocolFilter.h"

namespace Quorvel {

ProtocolFilter::ProtocolFilter(FlowStore& store, FlowProtocol flowProtocol) : flowProtocol_(flowProtocol) {
    follow(store);
}

bool ProtocolFilter::filter(const Flow& flow) const {
    return flowProtocolOf(flow) == flowProtocol_;
}

} // namespace Quorvel
