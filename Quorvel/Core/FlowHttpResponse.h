#pragma once

#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "Quorvel/Core/FlowDate.h"
#include "Quorvel/Core/FlowHttpMessage.h"
#include "Quorvel/Core/FlowWebSocket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Quorvel {

// The response of a flow (Flow::HttpResponse).
class FlowHttpResponse : public FlowHttpMessage {
    Q_OBJECT
    Q_PROPERTY(quint32 statusCode READ statusCode WRITE setStatusCode NOTIFY statusCodeChanged)
    Q_PROPERTY(std::string reason READ reason WRITE setReason NOTIFY reasonChanged)
    Q_PROPERTY(std::optional<Quorvel::FlowDate> headDate READ headDate WRITE setHeadDate NOTIFY headDateChanged)
    Q_PROPERTY(std::optional<Quorvel::FlowDate> endDate READ endDate WRITE setEndDate NOTIFY endDateChanged)
    Q_PROPERTY(Quorvel::FlowWebSocket* webSocket READ webSocketObject CONSTANT)

    struct Key {};

public:
    // The lowest status a rule or the user may give a response: below it, an interim 1xx (100
    // Continue, 101 Switching Protocols) would be taken by the client for more to come.
    static constexpr std::uint32_t lowestFinalStatus = 200;
    // What such a status must be, to end a sentence: "a whole number from 200 to 999".
    static std::string finalStatusRange();
    static bool isFinalStatus(std::uint32_t statusCode) { return statusCode >= lowestFinalStatus && statusCode <= 999; }

    // No dates and no body, except that a response with a WebSocket record carries the
    // `upgraded` body marker.
    static std::shared_ptr<FlowHttpResponse> make(std::uint32_t statusCode, CoreTolvan::HttpHeaderCollection headers,
                                                  std::string reason, std::string httpVersion,
                                                  std::shared_ptr<FlowWebSocket> webSocket);
    // A response from a head: status code, reason phrase, headers and version.
    static std::shared_ptr<FlowHttpResponse> make(const CoreTolvan::HTTPResponseHead& head,
                                                  std::shared_ptr<FlowWebSocket> webSocket);

    FlowHttpResponse(Key, std::uint32_t statusCode, CoreTolvan::HttpHeaderCollection headers, std::string reason,
                     std::string httpVersion, std::shared_ptr<FlowWebSocket> webSocket);

    std::uint32_t statusCode() const { return statusCode_; }
    void setStatusCode(std::uint32_t statusCode);
    const std::string& reason() const { return reason_; }
    void setReason(std::string reason);
    const std::optional<FlowDate>& headDate() const { return headDate_; }
    void setHeadDate(std::optional<FlowDate> date);
    const std::optional<FlowDate>& endDate() const { return endDate_; }
    void setEndDate(std::optional<FlowDate> date);
    const std::shared_ptr<FlowWebSocket>& webSocket() const { return webSocket_; }

    // Also gives a response without a MIME type the one its flow's URL suffix implies.
    void setFlow(const std::shared_ptr<Flow>& flow) override;

    // Same status, reason, version and WebSocket record with these headers; the dates and the
    // transmitted byte count are copied, the body is not (an upgraded copy starts upgraded).
    std::shared_ptr<FlowHttpMessage> copyWithHeaders(CoreTolvan::HttpHeaderCollection headers) const override;

    // The status code in decimal, then a blank and the reason when it is not empty.
    std::string statusText() const;

signals:
    void statusCodeChanged();
    void reasonChanged();
    void headDateChanged();
    void endDateChanged();

private:
    FlowWebSocket* webSocketObject() const { return webSocket_.get(); }

    std::uint32_t statusCode_;
    std::string reason_;
    std::optional<FlowDate> headDate_;
    std::optional<FlowDate> endDate_;
    std::shared_ptr<FlowWebSocket> webSocket_;
};

} // namespace Quorvel
