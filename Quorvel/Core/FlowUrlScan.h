#pragma once

#include "Quorvel/Core/Flow.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Quorvel {

// Calls `visit(flow, urlText)` for each flow in order (shared or plain pointers). Each step of the
// way to a URL's text (flow, request, URL, characters) is asked for a few flows ahead of the one
// it leads to, so that the reads overlap: the texts lie far apart in memory, and waiting for each
// in turn would cost most of a scan over a large store. Every stored flow has its request head.
template <typename Flows, typename Visit>
void forEachFlowUrl(const Flows& flows, Visit&& visit) {
    // What is fetched ahead is the field read next, not the start of its object: a flow's request
    // pointer lies a few cache lines into the flow.
    constexpr std::size_t step = 4;
    const std::size_t count = flows.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 4 * step < count) __builtin_prefetch(&flows[i + 4 * step]->request());
        if (i + 3 * step < count) __builtin_prefetch(&flows[i + 3 * step]->request()->url());
        if (i + 2 * step < count) __builtin_prefetch(&flows[i + 2 * step]->request()->urlString());
        if (i + step < count) {
            const std::string& ahead = flows[i + step]->request()->urlString();
            __builtin_prefetch(ahead.data());
            if (ahead.size() > 64) __builtin_prefetch(ahead.data() + 64);
        }
        visit(*flows[i], flows[i]->request()->urlString());
    }
}

} // namespace Quorvel
