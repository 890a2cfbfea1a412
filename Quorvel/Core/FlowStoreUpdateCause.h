#pragma once

namespace Quorvel {

// Why observers hear of a flow (FlowStore::UpdateCause): a report from the network (`isNew` on a
// live flow's first report only) or a flow added from a file.
struct FlowStoreUpdateCause {
    enum class Kind { network, imported };

    Kind kind = Kind::network;
    bool isNew = false; // network only

    static FlowStoreUpdateCause network(bool isNew) { return {Kind::network, isNew}; }
    static FlowStoreUpdateCause imported() { return {Kind::imported, false}; }
    bool operator==(const FlowStoreUpdateCause&) const = default;
};

} // namespace Quorvel
