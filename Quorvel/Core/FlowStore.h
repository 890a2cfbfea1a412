#pragma once

#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "CoreTolvan/Util/AtomicInteger.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "CoreTolvan/Util/OrderedDictionary.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowFilter.h"
#include "Quorvel/Core/FlowRule.h"
#include "Quorvel/Core/FlowStoreObserver.h"
#include "Quorvel/Core/FlowStoreUpdateCause.h"
#include "Quorvel/Core/RecordingMemory.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Quorvel {

// Turns the proxy's reports into flows. An exchange that meets rules has a proxy-side flow,
// changed only on the proxy queue while the exchange is in flight and passed through the rule
// chains (without rules there is nothing to pass it to, and none is made), and, while
// recording, a window-side flow with the same id, changed only on the main thread by mirrors
// posted from the proxy side. Observers hear of every window-side change on the main thread.
//
// Always owned by a shared pointer (see make): the proxy holds it weakly as its delegate.
class FlowStore : public QObject,
                  public CoreTolvan::ProxyServerDelegate,
                  public std::enable_shared_from_this<FlowStore> {
    Q_OBJECT
    Q_PROPERTY(bool recording READ recording WRITE setRecording NOTIFY recordingChanged)
    Q_PROPERTY(bool keepsBodies READ keepsBodies NOTIFY memoryShortageChanged)
    Q_PROPERTY(qint64 unrecordedFlows READ unrecordedFlows NOTIFY memoryShortageChanged)

    struct Key {};

public:
    // The filter regions of the main window.
    enum class FilterRegionKey { searchTextField, filterBarProtocol, filterBarFileType, filterBarIsImported, sidebar };
    // The case names; a key is made only from one of them, spelt exactly.
    static std::string_view rawValue(FilterRegionKey key);
    static std::optional<FilterRegionKey> filterRegionKeyWithRawValue(std::string_view text);

    using UpdateCause = FlowStoreUpdateCause;
    // Positions in a flat table: the filtered list is rebuilt at every filter change.
    using FlowDictionary =
        CoreTolvan::OrderedDictionary<std::int64_t, std::shared_ptr<Flow>, std::hash<std::int64_t>, FlowIdMap<std::size_t>>;
    using SelectedFilters = std::map<FilterRegionKey, std::vector<std::shared_ptr<FlowFilter>>>;
    using IdMap = std::map<std::int64_t, std::int64_t>;

    // An empty store with recording off, made on the main thread. `proxyQueue` is the queue on
    // which the proxy reports; rule answers that arrive on another thread are carried onto it.
    // `memoryReader` tells how much more memory the program may take (see RecordingMemory).
    static std::shared_ptr<FlowStore> make(std::shared_ptr<CoreTolvan::DispatchQueue> proxyQueue,
                                           RecordingMemory::Reader memoryReader = RecordingMemory::readProcess);
    FlowStore(Key, std::shared_ptr<CoreTolvan::DispatchQueue> proxyQueue, RecordingMemory::Reader memoryReader);
    ~FlowStore() override;

    // MARK: Proxy side (proxy queue)

    // The current rule list. Each new flow keeps the list current when its request head
    // arrives. Replacing it may be asked from any thread; it takes effect on the proxy queue, in
    // the order asked.
    const FlowRules& rules() const { return *rules_; }
    void setRules(FlowRules rules);

    // Whether the flow is still in flight on the proxy side.
    bool isProcessing(std::int64_t id) const { return processingFlows_.count(id) != 0; }

    // Whether the body of a message that has passed, of `size` bytes, is kept on the window side:
    // not while memory is short. The exchange itself always has the whole body while it passes.
    bool keepsBody(std::size_t size);
    // Where the memory the program may still take is read from from now on
    // (RecordingMemory::readProcess at first). May be asked from any thread; it takes effect on the
    // proxy queue, with a reading.
    void setMemoryReader(RecordingMemory::Reader reader);

    std::optional<CoreTolvan::RequestHeadInterception> didReceiveRequestHead(
        CoreTolvan::HTTPRequestHead& head,
        const std::optional<CoreTolvan::LayerContext::ConnectionInfo>& connectionInfo) override;
    void didReceiveRequest(CoreTolvan::RequestData request, std::int64_t id, RequestCompletion completion) override;
    void didSendRequestBytes(std::int64_t sent, std::int64_t total, std::int64_t id) override;
    void didReceiveResponseBytes(std::int64_t received, std::int64_t total, std::int64_t id) override;
    CoreTolvan::ResponseHeadInterception didReceiveResponseHead(CoreTolvan::HTTPResponseHead head, bool isWebSocket,
                                                                std::int64_t id) override;
    void didReceiveResponse(CoreTolvan::ResponseData response, std::int64_t id, ResponseCompletion completion) override;
    // Rules that change only the head act on it; the flow's log names the rules that would have
    // acted on the whole response, and why they could not (streamedPastRuleLine).
    void willStreamResponse(CoreTolvan::HTTPResponseHead& head, std::int64_t id, StreamReason reason) override;
    void didStartStreamingResponse(std::int64_t id, StreamReason reason) override;
    // The flow's log names the rules the client waits for (heldWholeLine).
    void didHoldResponseWhole(std::int64_t id) override;
    static std::string heldWholeLine(const std::string& ruleName);
    void didFinishStreamingResponse(std::int64_t id) override;
    void didFail(const CoreTolvan::ProxyError& error, std::int64_t id) override;
    void didReceiveWebSocketMessage(WebSocketSender sender, WebSocketMessageContent& content, std::int64_t id) override;
    void didReceiveWebSocketClose(WebSocketSender sender, WebSocketCloseContent& content, std::int64_t id) override;
    // The room is what RecordingMemory::roomForBody gives.
    std::uintmax_t roomForWholeBody(std::uintmax_t wanted) override;
    // The flow's log says why; a request's body is marked as not kept, as it would not be sent again.
    void didStreamForWantOfMemory(std::int64_t id, const BodyShortfall& shortfall) override;
    static std::string streamedForWantOfMemoryLine(const BodyShortfall& shortfall);
    // The window-side response reads what has arrived as it is asked for it; at the end of the
    // exchange what was kept is its body, while memory allows recording it.
    void didKeepResponseBody(std::int64_t id, std::shared_ptr<CoreTolvan::ArrivingBody> body) override;
    static std::string streamedPastRuleLine(const std::string& ruleName, StreamReason reason);

    // MARK: Window side (main thread)

    // Every window-side flow in the order it was added. Observe through addObserver on the
    // dictionary; only the store changes it.
    FlowDictionary& flows() { return flows_; }
    const FlowDictionary& flows() const { return flows_; }
    // The flows that pass the selected filters; the flow table shows these.
    FlowDictionary& filteredFlows() { return filteredFlows_; }
    const FlowDictionary& filteredFlows() const { return filteredFlows_; }

    // Whether new live flows get a window-side copy.
    bool recording() const { return recording_; }
    void setRecording(bool recording);

    // False while memory is short: the bodies of new messages are not kept (see RecordingMemory).
    bool keepsBodies() const { return keepsBodies_; }
    // Exchanges that passed unrecorded for want of memory in the latest stretch of it (since bodies
    // were last not kept).
    std::int64_t unrecordedFlows() const { return unrecordedFlows_; }

    // The filters chosen in each region: an absent region imposes nothing, a region with an
    // empty list lets nothing pass. Call updateFilteredFlows after a change.
    const SelectedFilters& selectedFilters() const { return selectedFilters_; }
    void setSelectedFilters(SelectedFilters filters) { selectedFilters_ = std::move(filters); }

    // The observer hears of every change until it is destroyed; the store does not own it.
    void addObserver(FlowStoreObserver* observer);
    std::size_t observerCount() const { return observers_->count(); }

    // Tells the observers of a change of one flow of `flows`, then lists or unlists it.
    void notifyFlowUpdate(const std::shared_ptr<Flow>& flow, UpdateCause cause);
    // Tells the observers that a report about the live flow `id` found no window-side flow.
    void notifyFlowDrop(std::int64_t id);
    // Empties the window side and tells the observers (also when it was empty).
    void clearFlows();
    // Removes the flows from the window side, each list in one pass as one change, and tells the
    // observers of exactly these.
    void removeFlows(const std::vector<std::shared_ptr<Flow>>& flows);
    // Rebuilds the filtered list from the selected filters, in the order of `flows`.
    void updateFilteredFlows();
    // Numbers flows read from a file with consecutive new ids, gives those without an origin
    // this one, adds and announces them. Answers old id to new id (flows numbered -1 have none).
    IdMap addFlows(const std::vector<std::shared_ptr<Flow>>& flows, Flow::Origin origin);
    // After the proxy has stopped: applies what it has already reported, so that a flow it ended
    // keeps its reason, then gives every unfinished window-side flow the cancel error (a flow
    // whose response a rule still held never gave it to its client) and announces every flow.
    void cancelUnfinishedFlows();
    // A new flow in the composing state, with a copy of the template request (or GET "http://"),
    // not added to the store.
    std::shared_ptr<Flow> makeComposingFlow(const std::shared_ptr<Flow::HttpRequest>& templateRequest);

    // The texts the store records on flows.
    static constexpr const char* abortedByRulesText = "Aborted by rules or scripts in Tolvan.";
    static constexpr const char* canceledText = "Canceled because the user closed the proxy.";

signals:
    void recordingChanged();
    void memoryShortageChanged();

private:
    struct RequestChain;
    struct ResponseChain;
    // How a response that was not reported whole ends on the window side.
    struct ResponseEnd {
        enum class Kind { unchanged, kept, notKept, streamed };
        Kind kind = Kind::unchanged;
        CoreTolvan::SharedBytes bytes;
        // Why a streamed one was let go on its way, when it was kept as it arrived until then.
        std::optional<FlowHttpMessageBody::StreamedReason> reason;
    };
    // Takes what was kept of the response of `id`, if anything was. Proxy queue.
    ResponseEnd takeKeptResponse(std::int64_t id, bool streamed);
    // `cutShort`: the exchange ended before the body did (it failed, or the proxy stopped), so
    // what was kept is only what had arrived.
    static void applyResponseEnd(Flow& window, const ResponseEnd& end, FlowDate time, bool cutShort);
    struct Processing {
        std::shared_ptr<Flow> flow; // none when no rule reads the exchange
        std::shared_ptr<const FlowRules> rules;
        bool answersHead = false; // the client's method, which the HTTP layer answers
    };

    bool passesSelectedFilters(std::int64_t id) const;
    void addNewFlow(const std::shared_ptr<Flow>& flow);
    // The window-side flow, whose request starts when its head came (`arrived`) until the rule
    // chain hands it on to be sent: a request a rule answers or stops still has a start.
    void postNewFlow(std::int64_t id, const CoreTolvan::HTTPRequestHead& head,
                     const std::optional<Flow::ConnectionInfo>& info, std::vector<Flow::Log> logs, bool refused,
                     FlowDate arrived);
    RecordingMemory::Level admitToMemory(std::uintmax_t bytes);
    // The engine's body for a recorded flow: shared, unless its buffer was grown in pieces to well
    // past its size, room a flow kept for good would hold for nothing.
    CoreTolvan::SharedBytes recordable(const CoreTolvan::SharedBytes& body);
    void readMemoryNow();
    void publishMemoryLevel();
    void scheduleMemoryRecheck();
    void setMemoryLevel(RecordingMemory::Level level);
    void countUnrecordedFlow();
    // After flows left the window side: their memory goes back to the system and is read again.
    void flowsWereLetGo();
    void scheduleLateReleases();
    void scheduleNextLateRelease();

    static constexpr std::chrono::seconds memoryRecheckInterval{1};
    // After a let-go, the freed memory is given back again this long after the step before.
    static constexpr std::array<std::chrono::milliseconds, 2> lateReleases{std::chrono::seconds(1),
                                                                          std::chrono::seconds(4)};

    const std::shared_ptr<CoreTolvan::DispatchQueue> proxyQueue_;

    // Proxy queue only.
    std::shared_ptr<const FlowRules> rules_;
    std::unordered_map<std::int64_t, Processing> processingFlows_;
    // What is kept of the responses that are not reported whole, until their exchanges end.
    std::unordered_map<std::int64_t, std::shared_ptr<CoreTolvan::ArrivingBody>> keptResponses_;
    RecordingMemory memory_;
    // The level the window side was last told of.
    RecordingMemory::Level publishedLevel_ = RecordingMemory::Level::everything;
    bool memoryRecheckScheduled_ = false;
    // The steps of lateReleases left to run; a let-go meanwhile starts them over.
    std::size_t lateReleasesLeft_ = 0;

    // Both sides draw ids from it.
    CoreTolvan::AtomicInteger idCounter_;

    // Main thread only.
    std::shared_ptr<FlowStoreObserver::Table> observers_;
    FlowDictionary flows_;
    FlowDictionary filteredFlows_;
    bool recording_ = false;
    bool keepsBodies_ = true;
    std::int64_t unrecordedFlows_ = 0;
    bool unrecordedAnnouncementPending_ = false;
    SelectedFilters selectedFilters_;
    // Flows whose response a rule holds (a breakpoint, or a script a stop interrupted): it has a
    // body here but has not gone to the client.
    std::unordered_set<std::int64_t> heldResponses_;
};

} // namespace Quorvel
