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
    std::optional<std::pair<std::filesystem::path, FileSystemItem>> fileSystemItem(
        const Flow& flow, const std::filesystem::path& destination) const override;
    // Each message's text is a copy of its body, and one file holds both again.
    double memoryPerBodyByte() const override { return 2; }

    // The request line, the header lines but Content-Encoding and Transfer-Encoding, an empty
    // line and the body bytes, as stored; nothing while the body has not arrived. A body not kept
    // for want of memory is "<Not kept for want of memory>", one streamed "<Streamed and not kept>".
    static std::optional<std::vector<std::uint8_t>> requestText(const FlowHttpRequest& request);
    // The same with the status line "HTTP/1.1 204 " (the reason may be empty).
    static std::optional<std::vector<std::uint8_t>> responseText(const FlowHttpResponse& response);
};

} // namespace Quorvel
