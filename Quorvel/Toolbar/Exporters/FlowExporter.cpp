#include "Quorvel/Toolbar/Exporters/FlowExporter.h"

#include "CoreTolvan/Util/MemoryHeadroom.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Session/JSONStream.h"

#include <atomic>
#include <string>

namespace Quorvel {

namespace {

std::atomic<FlowExporter::MemoryReader> memoryReader{nullptr};

std::uintmax_t bodySize(const FlowHttpMessage* message) {
    const auto body = message ? message->body() : nullptr;
    return body ? body->data().size() : 0;
}

} // namespace

void FlowExporter::setMemoryReader(MemoryReader reader) { memoryReader = reader; }

std::uintmax_t FlowExporter::bodyBytes(const Flow& flow) {
    return bodySize(flow.request().get()) + bodySize(flow.response().get());
}

std::optional<std::string> FlowExporter::memoryShortfall(const Flow& flow, std::uintmax_t extra) {
    // Room for the write buffers, a piece of a body and the flow's head besides what is copied.
    constexpr std::uintmax_t fixed = std::uintmax_t(4) << 20;
    constexpr std::uintmax_t checkedFrom = std::uintmax_t(1) << 20;
    if (extra < checkedFrom) return std::nullopt;
    const std::uintmax_t needed = extra + fixed;
    const MemoryReader reader = memoryReader.load();
    const std::uintmax_t available = reader ? reader() : CoreTolvan::memoryHeadroom();
    if (needed <= available) return std::nullopt;
    // A URL from the wire may be long: enough of it to find the flow.
    constexpr std::size_t shownURL = 200;
    std::string url = flow.request()->urlString();
    if (url.size() > shownURL) url = url.substr(0, shownURL) + "...";
    return "There is not enough memory to export " + flow.request()->method() + " " + url + ": writing it " +
           memoryFiguresText(needed, available) + ".";
}

void FlowExporter::checkMemoryForFlow(const Flow& flow, std::uintmax_t extra) {
    if (auto reason = memoryShortfall(flow, extra)) throw ExportMemoryError(*reason);
}

} // namespace Quorvel
