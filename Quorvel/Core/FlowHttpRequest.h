#pragma once

#include "CoreTolvan/HTTP/FlowURL.h"
#include "CoreTolvan/HTTP/HTTPRequestHead.h"
#include "Quorvel/Core/FlowDate.h"
#include "Quorvel/Core/FlowHttpMessage.h"

#include <memory>
#include <optional>
#include <string>

namespace Quorvel {

// The request of a flow (Flow::HttpRequest).
class FlowHttpRequest : public FlowHttpMessage {
    Q_OBJECT
    Q_PROPERTY(std::shared_ptr<CoreTolvan::FlowURL> url READ url CONSTANT)
    Q_PROPERTY(std::string urlString READ urlString CONSTANT)
    Q_PROPERTY(std::string method READ method CONSTANT)
    Q_PROPERTY(std::optional<Quorvel::FlowDate> startDate READ startDate WRITE setStartDate NOTIFY startDateChanged)
    Q_PROPERTY(std::optional<Quorvel::FlowDate> endDate READ endDate WRITE setEndDate NOTIFY endDateChanged)

    struct Key {};

public:
    // No dates, no body; the URL is split with its query items.
    static std::shared_ptr<FlowHttpRequest> make(std::string urlString, std::string method,
                                                 CoreTolvan::HttpHeaderCollection headers, std::string httpVersion);
    // A request from a head: its target as URL text, its method, headers and version.
    static std::shared_ptr<FlowHttpRequest> make(const CoreTolvan::HTTPRequestHead& head);

    FlowHttpRequest(Key, std::shared_ptr<CoreTolvan::FlowURL> url, std::string method,
                    CoreTolvan::HttpHeaderCollection headers, std::string httpVersion);

    const std::shared_ptr<CoreTolvan::FlowURL>& url() const { return url_; }
    // The URL as text, as the store recorded it.
    const std::string& urlString() const { return url_->text(); }
    const std::string& method() const { return method_; }
    // Where the URL text's path begins: the end of its authority, found by its delimiters (the URL
    // splitter lets a query that follows the host without a path, "http://h?q=1", into the host).
    std::size_t pathStart() const;
    // The target of the request line as the request goes to its server: the URL's path and query
    // as written, without the fragment, "/" put first where the path does not begin with one;
    // what a request line cannot carry percent-encoded (see FlowText::appendForRequestLine).
    std::string originFormTarget() const;

    const std::optional<FlowDate>& startDate() const { return startDate_; }
    void setStartDate(std::optional<FlowDate> date);
    const std::optional<FlowDate>& endDate() const { return endDate_; }
    void setEndDate(std::optional<FlowDate> date);

    // Same URL, method and version with these headers; the dates and the transmitted byte count
    // are copied, the body, view data and streaming mark are not, and the copy has no flow.
    std::shared_ptr<FlowHttpMessage> copyWithHeaders(CoreTolvan::HttpHeaderCollection headers) const override;
    // The same, typed.
    std::shared_ptr<FlowHttpRequest> copyRequestWithHeaders(CoreTolvan::HttpHeaderCollection headers) const;

    // A new request with another URL text or method, keeping this one's headers, version, dates,
    // transmitted byte count, body object and view data.
    std::shared_ptr<FlowHttpRequest> copyWithUrlString(std::string urlString) const;
    std::shared_ptr<FlowHttpRequest> copyWithMethod(std::string method) const;

signals:
    void startDateChanged();
    void endDateChanged();

private:
    std::shared_ptr<FlowHttpRequest> copyKeepingState(std::string urlString, std::string method) const;

    std::shared_ptr<CoreTolvan::FlowURL> url_;
    std::string method_;
    std::optional<FlowDate> startDate_;
    std::optional<FlowDate> endDate_;
};

} // namespace Quorvel
