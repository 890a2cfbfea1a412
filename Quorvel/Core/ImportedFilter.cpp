/*
 * Matches flows by whether their origin is of the imported kind; a flow without an origin counts
 * as not imported.
 */
#include "Quorvel/Core/ImportedFilter.h"

namespace Quorvel {

ImportedFilter::ImportedFilter(FlowStore& store, bool isImported) : isImported_(isImported) {
    follow(store);
}

bool ImportedFilter::filter(const Flow& flow) const {
    const auto& origin = flow.origin();
    const bool imported = origin && origin->kind == Flow::Origin::Kind::imported;
    return imported == isImported_;
}

} // namespace Quorvel
