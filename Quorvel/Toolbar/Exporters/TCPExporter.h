#pragma once

#include "Quorvel/Toolbar/Exporters/PerFlowExporter.h"

namespace Quorvel {

class FlowHttpRequest;
class FlowHttpResponse;

// "Raw TCP Text": each flow's request and response as HTTP/1.x text, in one ".txt" file or, with
// "tcpExportSeparateReqRes", in a folder holding "request.txt" and "response.txt"; named after
// the URL as "tcpExportMaintainURLStructure" says.
class TCPExporter final : public PerFlowExporter {
public:
    explicit TCPExporter(std::shared_ptr<Settings> settings) : PerFlowExporter(std::move(settings)) {}

    bool hasOptionView() const override { return true; }
    // Notes every body that falls short; no flow is left out.
    FlowItem flowItem(const Flow& flow, const std::filesystem::path& destination) const override;
    // Each message's text is a copy of its body, and one file holds both again.
    double memoryPerBodyByte() const override { return 2; }

    using Bytes = std::vector<std::uint8_t>;
    // The request line, the header lines but Content-Encoding and Transfer-Encoding, an empty
    // line and the body bytes, as stored. A body the text holds short of is said in a mark that
    // follows (BodyShortfall::rawText: "<Not kept for want of memory>", "<Streamed and not
    // kept>" in place of the bytes, "<Still arriving>" after what has arrived), and given in
    // `shortfall`.
    static Bytes requestText(const FlowHttpRequest& request, std::optional<BodyShortfall>* shortfall = nullptr);
    // The same with the status line "HTTP/1.1 204 " (the reason may be empty).
    static Bytes responseText(const FlowHttpResponse& response, std::optional<BodyShortfall>* shortfall = nullptr);
};

} // namespace Quorvel
