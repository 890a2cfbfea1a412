/*
 * Writes a flow's request and response as HTTP/1.x text and packs them into one file or a folder
 * of two. requestText and responseText make the start line and fetch the body; messageText, which
 * both share, adds the headers, the bytes and a mark when the body falls short. flowItem calls
 * both, turns each shortfall into a note for the export's report, and reads its settings anew for
 * every flow.
 */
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
// anew at every reading; none when it has not arrived.
Bytes messageText(std::string_view startLine, const FlowHttpMessage& message, const FlowHttpMessageBody* body,
                  std::optional<BodyShortfall>* said) {
    // Static, so that `data` can refer to it when there is no body.
    static const FlowHttpMessageBody::Bytes noBytes;
    const auto& data = body ? body->data() : noBytes;
    Bytes out;
    // The 4 covers the line end after the start line and the one that closes the head. A mark is
    // not counted and may make the vector grow.
    out.reserve(startLine.size() + static_cast<std::size_t>(message.headSize()) + data.size() + 4);
    append(out, startLine);
    appendCRLF(out);
    for (const auto& item : message.headers().items) {
        // Compared in lowercase, so the two headers are left out however they are spelled.
        const std::string name = FlowText::asciiLowercase(item.field);
        if (name == "content-encoding" || name == "transfer-encoding") continue;
        item.appendLineData(out);
    }
    appendCRLF(out);
    out.insert(out.end(), data.begin(), data.end());
    const auto flow = message.flow();
    auto shortfall = flow ? BodyShortfall::of(*flow, message, body) : std::nullopt;
    // Without its flow a message can only go by the body's marker. An upgraded marker is not a
    // shortfall, so it gets no mark.
    if (!flow && body && body->isMarker() && !body->isUpgradedMarker()) {
        shortfall = BodyShortfall{body->isNotKeptMarker() ? BodyShortfall::Kind::notKept : BodyShortfall::Kind::streamed};
    }
    if (shortfall) {
        // Set apart from the bytes, as the Raw tab says it: the head's Content-Length would read as
        // a body lost on the way, and a part as the whole.
        if (!data.empty()) appendCRLF(out);
        append(out, "<" + shortfall->rawText() + ">");
    }
    // Assigned even when nothing is short. flowItem passes the same variable for both messages,
    // and this clears what the request left in it.
    if (said) *said = std::move(shortfall);
    return out;
}

} // namespace

TCPExporter::Bytes TCPExporter::requestText(const FlowHttpRequest& request, std::optional<BodyShortfall>* shortfall) {
    // Held in a local, so the pointer passed on stays valid while the text is built.
    const auto body = request.bodyNow();
    return messageText(request.method() + " " + request.urlString() + " " + request.httpVersion(), request, body.get(),
                       shortfall);
}

TCPExporter::Bytes TCPExporter::responseText(const FlowHttpResponse& response, std::optional<BodyShortfall>* shortfall) {
    const auto body = response.bodyNow();
    return messageText(response.httpVersion() + " " + std::to_string(response.statusCode()) + " " + response.reason(),
                       response, body.get(), shortfall);
}

PerFlowExporter::FlowItem TCPExporter::flowItem(const Flow& flow, const std::filesystem::path& destination) const {
    FlowItem given;
    std::optional<BodyShortfall> shortfall;
    Bytes request = requestText(*flow.request(), &shortfall);
    if (shortfall) given.notes.push_back({false, std::move(*shortfall)});
    std::optional<Bytes> response;
    // A flow without a response gives the request alone, in either layout.
    if (flow.response()) {
        response = responseText(*flow.response(), &shortfall);
        if (shortfall) given.notes.push_back({true, std::move(*shortfall)});
    }

    std::filesystem::path path = target(flow, destination, settings_->value(DefaultsKeys::tcpExportMaintainURLStructure));
    // Here the URL's last name becomes a folder: "b.json/request.txt" and "b.json/response.txt".
    if (settings_->value(DefaultsKeys::tcpExportSeparateReqRes)) {
        std::vector<FileSystemItem::Entry> files;
        files.push_back({"request.txt", FileSystemItem::file(std::move(request))});
        if (response) files.push_back({"response.txt", FileSystemItem::file(std::move(*response))});
        given.item = std::pair{std::move(path), FileSystemItem::folder(std::move(files))};
        return given;
    }
    // += extends the last name, where /= would add a component: "b.json" becomes "b.json.txt".
    path += ".txt";
    // Reuses the request's buffer; the response is then copied in behind it, so its bytes are held
    // twice for a moment.
    Bytes content = std::move(request);
    if (response) {
        appendCRLF(content);
        appendCRLF(content);
        content.insert(content.end(), response->begin(), response->end());
    }
    given.item = std::pair{std::move(path), FileSystemItem::file(std::move(content))};
    return given;
}

} // namespace Quorvel
