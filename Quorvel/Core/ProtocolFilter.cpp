#include "Quorvel/Core/ProtocolFilter.h"

#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowUrlScan.h"

#include <array>

namespace Quorvel {

ProtocolFilter::ProtocolFilter(FlowStore& store, FlowProtocol flowProtocol) : flowProtocol_(flowProtocol) {
    follow(store);
}

ProtocolFilter::ProtocolFilter(FlowStore& store, FlowProtocol flowProtocol, FlowIds initialIds)
    : flowProtocol_(flowProtocol) {
    follow(store, std::move(initialIds));
}

std::map<FlowProtocol, std::shared_ptr<ProtocolFilter>> ProtocolFilter::makeAll(FlowStore& store) {
    // Every stored flow has its request head, the stage these filters need.
    std::array<FlowIds, allFlowProtocols.size()> ids;
    forEachFlowUrl(store.flows().values(), [&](const Flow& flow, const std::string&) {
        ids[static_cast<std::size_t>(flowProtocolOf(flow))].insert(flow.id());
    });
    std::map<FlowProtocol, std::shared_ptr<ProtocolFilter>> filters;
    for (FlowProtocol protocol : allFlowProtocols) {
        filters[protocol] = std::shared_ptr<ProtocolFilter>(
            new ProtocolFilter(store, protocol, std::move(ids[static_cast<std::size_t>(protocol)])));
    }
    return filters;
}

bool ProtocolFilter::filter(const Flow& flow) const {
    return flowProtocolOf(flow) == flowProtocol_;
}

} // namespace Quorvel
