#pragma once

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/FlowDate.h"
#include "Quorvel/Core/FlowEditing.h"
#include "Quorvel/Core/FlowHttpMessage.h"
#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowHttpResponse.h"
#include "Quorvel/Core/FlowWebSocket.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

struct TolvanSessionFlow;

// One recorded exchange. The store keeps two flows per exchange with the same id: one changed
// only on the proxy queue, one changed only on the main thread; each instance is touched by one
// thread only, so the flow has no locks. Always owned by a shared pointer (see make).
class Flow : public QObject, public std::enable_shared_from_this<Flow> {
    Q_OBJECT
    Q_PROPERTY(qint64 id READ id)
    Q_PROPERTY(std::vector<Quorvel::Flow::Log> logs READ logs WRITE setLogs NOTIFY logsChanged)
    Q_PROPERTY(std::shared_ptr<const Quorvel::FlowEditing> editing READ editing WRITE setEditing NOTIFY editingChanged)
    Q_PROPERTY(std::string isImportedBoolString READ isImportedBoolString)
    Q_PROPERTY(std::optional<Quorvel::Flow::ConnectionInfo> connectionInfo READ connectionInfo CONSTANT)
    Q_PROPERTY(std::optional<std::string> error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(Quorvel::FlowHttpRequest* request READ requestObject NOTIFY requestChanged)
    Q_PROPERTY(std::string httpVersion READ httpVersion WRITE setHttpVersion NOTIFY httpVersionChanged)
    Q_PROPERTY(Quorvel::FlowHttpResponse* response READ responseObject NOTIFY responseChanged)

    struct Key {};

public:
    using Date = FlowDate;
    using HttpMessage = FlowHttpMessage;
    using HttpRequest = FlowHttpRequest;
    using HttpResponse = FlowHttpResponse;
    using WebSocket = FlowWebSocket;
    using ViewData = std::map<std::string, std::string>;

    // How far the exchange has come; compared by value.
    enum class Status : int {
        requestHeaders = 0,
        requestEnd = 1,
        responseHeaders = 2,
        responseEnd = 3,
        webSocket = 4,
        webSocketClose = 5,
    };
    static std::optional<Status> statusWithRawValue(int value);

    // Where a flow that was not captured live came from.
    struct Origin {
        enum class Kind { imported, autosavedSession };
        Kind kind = Kind::autosavedSession;
        std::string fileName; // for imported

        static Origin imported(std::string fileName) { return {Kind::imported, std::move(fileName)}; }
        static Origin autosavedSession() { return {Kind::autosavedSession, {}}; }
        bool operator==(const Origin&) const = default;
    };

    // One line a rule or script wrote about the flow.
    struct Log {
        Date date;
        std::string content;

        // One log per line, all with the date taken once when the call starts.
        static std::vector<Log> makeLogs(const std::vector<std::string>& lines);
        // How the line begins that says a body went on as it came, not kept, for want of memory.
        static constexpr std::string_view streamedForWantOfMemoryPrefix = "[Streamed for Want of Memory] ";
        bool operator==(const Log&) const = default;
    };

    // The client socket's address and port.
    struct ConnectionInfo {
        std::string clientAddress;
        std::uint16_t clientPort = 0;
        bool operator==(const ConnectionInfo&) const = default;
    };

    // No view data, logs, origin, editing, error or response; the version is the request's.
    static std::shared_ptr<Flow> make(std::int64_t id, std::shared_ptr<HttpRequest> request,
                                      std::optional<ConnectionInfo> connectionInfo);
    // A new flow from a saved one (TolvanSession::Flow), not yet in a store: its id is the saved
    // one, or -1. Throws TolvanSession::DecodingError when a saved WebSocket message lacks its
    // content. Main thread.
    static std::shared_ptr<Flow> initFromSessionFlow(const TolvanSessionFlow& record);
    Flow(Key, std::int64_t id, std::shared_ptr<HttpRequest> request, std::optional<ConnectionInfo> connectionInfo);
    ~Flow() override;

    std::int64_t id() const { return id_; }
    // Only the store renumbers flows (when it adds flows read from files).
    void setId(std::int64_t id) { id_ = id; }

    const ViewData& viewData() const;
    void setViewData(ViewData viewData);
    const std::optional<Origin>& origin() const { return origin_; }
    void setOrigin(std::optional<Origin> origin) { origin_ = std::move(origin); }
    // "true" for a flow imported from a file, else "false".
    std::string isImportedBoolString() const;

    const std::vector<Log>& logs() const { return logs_; }
    void setLogs(std::vector<Log> logs);
    // Appends the lines as one change of `logs`; nothing when there are none.
    void appendLogs(const std::vector<Log>& logs);

    const std::shared_ptr<const FlowEditing>& editing() const { return editing_; }
    void setEditing(std::shared_ptr<const FlowEditing> editing);

    const std::optional<ConnectionInfo>& connectionInfo() const { return connectionInfo_; }

    const std::optional<std::string>& error() const { return error_; }
    // Any assignment, none included, also ends the editing state.
    void setError(std::optional<std::string> error);

    const std::shared_ptr<HttpRequest>& request() const { return request_; }
    void setRequest(std::shared_ptr<HttpRequest> request);

    const std::string& httpVersion() const { return httpVersion_; }
    void setHttpVersion(std::string httpVersion);

    const std::shared_ptr<HttpResponse>& response() const { return response_; }
    // A response becomes this flow's and gives the flow its version; none leaves the version.
    void setResponse(std::shared_ptr<HttpResponse> response);

    // Computed from the messages each time; an error does not enter it.
    Status status() const;
    // Whether nothing more will come for it: it failed, or its response is whole (its body, or
    // its WebSocket's close).
    bool hasEnded() const;

    // Edits of the summary bar and the form viewer (main thread, window-side flows).
    void setStatusCode(std::uint32_t code);
    void setUrlString(std::string urlString);
    void setMethod(std::string method);
    void setQueryItems(const std::vector<std::shared_ptr<const CoreTolvan::FlowURL::QueryItem>>& queryItems);

signals:
    void logsChanged();
    void editingChanged();
    void errorChanged();
    void requestChanged();
    void httpVersionChanged();
    void responseChanged();

private:
    HttpRequest* requestObject() const { return request_.get(); }
    HttpResponse* responseObject() const { return response_.get(); }

    // Mostly empty: allocated only when set.
    std::unique_ptr<ViewData> viewData_;
    std::optional<Origin> origin_;
    std::vector<Log> logs_;
    std::shared_ptr<const FlowEditing> editing_;
    std::optional<ConnectionInfo> connectionInfo_;
    std::optional<std::string> error_;
    std::int64_t id_;
    std::shared_ptr<HttpRequest> request_;
    std::string httpVersion_;
    std::shared_ptr<HttpResponse> response_;
};

} // namespace Quorvel
