#include "Quorvel/Toolbar/Exporters/FlowExporter.h"

#include "CoreTolvan/Util/MemoryHeadroom.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Session/JSONStream.h"

#include <atomic>
#include <cmath>
#include <string>

namespace Quorvel {

namespace {

std::atomic<FlowExporter::MemoryReader> memoryReader{nullptr};

std::uintmax_t bodySize(const FlowHttpMessage* message) {
    return message && message->body() ? message->body()->data().size() : 0;
}

} // namespace

void FlowExporter::setMemoryReader(MemoryReader reader) { memoryReader = reader; }

void FlowExporter::checkMemoryForFlow(const Flow& flow, double perBodyByte) {
    // Room for the write buffers and the flow's head besides its bodies.
    constexpr std::uintmax_t fixed = std::uintmax_t(4) << 20;
    constexpr std::uintmax_t checkedFrom = std::uintmax_t(1) << 20;
    const std::uintmax_t bodies = bodySize(flow.request().get()) + bodySize(flow.response().get());
    const auto needed = static_cast<std::uintmax_t>(std::ceil(static_cast<double>(bodies) * perBodyByte)) + fixed;
    if (needed < checkedFrom + fixed) return;
    const MemoryReader reader = memoryReader.load();
    const std::uintmax_t available = reader ? reader() : CoreTolvan::memoryHeadroom();
    if (needed <= available) return;
    // A URL from the wire may be long: enough of it to find the flow.
    constexpr std::size_t shownURL = 200;
    std::string url = flow.request()->urlString();
    if (url.size() > shownURL) url = url.substr(0, shownURL) + "...";
    throw ExportMemoryError("There is not enough memory to export " + flow.request()->method() + " " + url +
                            ": writing it " + memoryFiguresText(needed, available) + ".");
}

} // namespace Quorvel
