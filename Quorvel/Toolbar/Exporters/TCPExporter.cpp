#include "Quorvel/Toolbar/Exporters/TCPExporter.h"

#include "CoreTolvan/HTTP/HttpWireFormat.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"

namespace Quorvel {

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void appendCRLF(Bytes& out) { out.insert(out.end(), CoreTolvan::crlfData.begin(), CoreTolvan::crlfData.end()); }

// `body`: the message's, read once and held for the whole text, as a body still arriving is read
// anew at every reading.
Bytes messageText(std::string_view startLine, const FlowHttpMessage& message, const FlowHttpMessageBody& body) {
    const auto& data = body.data();
    Bytes out;
    out.reserve(startLine.size() + static_cast<std::size_t>(message.headSize()) + data.size() + 4);
    append(out, startLine);
    appendCRLF(out);
    for (const auto& item : message.headers().items) {
        const std::string name = FlowText::asciiLowercase(item.field);
        if (name == "content-encoding" || name == "transfer-encoding") continue;
        item.appendLineData(out);
    }
    appendCRLF(out);
    if (body.isNotKeptMarker() || body.isStreamedMarker()) {
        // As the Raw tab says it: the head's Content-Length would read as a body lost on the way.
        append(out, "<");
        append(out, body.isNotKeptMarker() ? FlowHttpMessageBody::notKeptText : FlowHttpMessageBody::streamedText);
        append(out, ">");
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace

std::optional<Bytes> TCPExporter::requestText(const FlowHttpRequest& request) {
    const auto body = request.bodyNow();
    if (!body) return std::nullopt;
    return messageText(request.method() + " " + request.urlString() + " " + request.httpVersion(), request, *body);
}

std::optional<Bytes> TCPExporter::responseText(const FlowHttpResponse& response) {
    const auto body = response.bodyNow();
    if (!body) return std::nullopt;
    return messageText(response.httpVersion() + " " + std::to_string(response.statusCode()) + " " + response.reason(),
                       response, *body);
}

std::optional<std::pair<std::filesystem::path, PerFlowExporter::FileSystemItem>> TCPExporter::fileSystemItem(
    const Flow& flow, const std::filesystem::path& destination) const {
    auto request = requestText(*flow.request());
    std::optional<Bytes> response;
    if (flow.response()) response = responseText(*flow.response());
    if (!request && !response) return std::nullopt;

    std::filesystem::path path = target(flow, destination, settings_->value(DefaultsKeys::tcpExportMaintainURLStructure));
    if (settings_->value(DefaultsKeys::tcpExportSeparateReqRes)) {
        std::vector<FileSystemItem::Entry> files;
        if (request) files.push_back({"request.txt", FileSystemItem::file(std::move(*request))});
        if (response) files.push_back({"response.txt", FileSystemItem::file(std::move(*response))});
        return std::pair{std::move(path), FileSystemItem::folder(std::move(files))};
    }
    path += ".txt";
    Bytes content;
    if (request && response) {
        content = std::move(*request);
        appendCRLF(content);
        appendCRLF(content);
        content.insert(content.end(), response->begin(), response->end());
    } else {
        content = request ? std::move(*request) : std::move(*response);
    }
    return std::pair{std::move(path), FileSystemItem::file(std::move(content))};
}

} // namespace Quorvel
