#pragma once

#include "Quorvel/Core/Flow.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Quorvel {

// Calls `visit(flow, urlText)` for each flow in order. Each step of the way to a URL's text
// (flow, request, URL, characters) is asked for a few flows ahead of the one it leads to, so that
// the reads overlap: the texts lie far apart in memory, and waiting for each in turn would cost
// most of a scan over a large store. Every stored flow has its request head.
template <typename Visit>
void forEachFlowUrl(const std::vector<std::shared_ptr<Flow>>& flows, Visit&& visit) {
    constexpr std::size_t step = 2;
    const std::size_t count = flows.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 4 * step < count) __builtin_prefetch(flows[i + 4 * step].get());
        if (i + 3 * step < count) __builtin_prefetch(flows[i + 3 * step]->request().get());
        if (i + 2 * step < count) __builtin_prefetch(flows[i + 2 * step]->request()->url().get());
        if (i + step < count) {
            const std::string& ahead = flows[i + step]->request()->urlString();
            __builtin_prefetch(ahead.data());
            if (ahead.size() > 64) __builtin_prefetch(ahead.data() + 64);
        }
        visit(*flows[i], flows[i]->request()->urlString());
    }
}

} // namespace Quorvel
