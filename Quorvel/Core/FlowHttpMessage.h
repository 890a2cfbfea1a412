#pragma once

#include "CoreTolvan/HTTP/ContentType.h"
#include "CoreTolvan/HTTP/HttpHeaderCollection.h"
#include "CoreTolvan/HTTP/TextEncoding.h"
#include "Quorvel/Core/BodyContent.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CoreTolvan {
class ArrivingBody;
}

namespace Quorvel {

class Flow;

// What requests and responses share (Flow::HttpMessage). The head is fixed when the message is
// made: a changed head is a new message that replaces this one in its flow. The body, the MIME
// type, the streaming mark, the transmitted byte count, the view data and the flow
// back-reference change in place, each only on the thread that owns the flow copy; while none
// changes, any thread may read, a body that still arrives included.
class FlowHttpMessage : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("Quorvel/Core/Flow.h")
    Q_PROPERTY(Quorvel::Flow* flow READ flowObject NOTIFY flowChanged)
    Q_PROPERTY(std::vector<std::string> headerLines READ headerLines CONSTANT)
    Q_PROPERTY(qint64 countOfTransmittedBodyBytes READ countOfTransmittedBodyBytes WRITE
                   setCountOfTransmittedBodyBytes NOTIFY countOfTransmittedBodyBytesChanged)
    Q_PROPERTY(qint64 headSize READ headSize CONSTANT)
    Q_PROPERTY(bool streaming READ streaming WRITE setStreaming NOTIFY streamingChanged)
    Q_PROPERTY(bool receivingBody READ isReceivingBody NOTIFY receivingBodyChanged)
    Q_PROPERTY(std::shared_ptr<Quorvel::FlowHttpMessageBody> body READ body WRITE setBody NOTIFY bodyChanged)

public:
    using Body = FlowHttpMessageBody;
    using ViewData = std::map<std::string, std::string>;

    ~FlowHttpMessage() override;

    // View state kept by the body viewers and saved in session files.
    const ViewData& viewData() const { return viewData_ ? *viewData_ : noViewData(); }
    void setViewData(ViewData viewData);

    // The flow that holds this message; set by the flow when it stores the message.
    std::shared_ptr<Flow> flow() const { return flow_.lock(); }
    virtual void setFlow(const std::shared_ptr<Flow>& flow);

    // One text per header item: the name, ": " and the value.
    std::vector<std::string> headerLines() const;
    const CoreTolvan::HttpHeaderCollection& headers() const { return headers_; }
    // The size of the head as written in origin form with CRLF line ends.
    std::int64_t headSize() const { return headSize_; }
    // From the first Content-Type field; none without one or when it does not parse.
    const std::shared_ptr<const CoreTolvan::ContentType>& contentType() const { return contentType_; }
    // The encoding the content type's charset names, if any.
    std::optional<CoreTolvan::TextEncoding> charsetEncoding() const;
    // The body's MIME type: the content type's type, or later one taken from the request URL.
    const std::optional<std::string>& mime() const { return mime_; }
    void setMime(std::optional<std::string> mime) { mime_ = std::move(mime); }
    // "HTTP/1.1".
    const std::string& httpVersion() const { return httpVersion_; }

    std::int64_t countOfTransmittedBodyBytes() const { return countOfTransmittedBodyBytes_; }
    void setCountOfTransmittedBodyBytes(std::int64_t count);
    bool streaming() const { return streaming_; }
    void setStreaming(bool streaming);
    // The body. While it still arrives and is kept as it does, what has arrived: read anew when
    // asked after more came, unless it was read lately (each reading copies all of it: at most a
    // tenth of the time goes to them), which suits the views, which ask again and again. What it
    // gives stays whole while the caller holds it, whatever arrives or is read meanwhile.
    std::shared_ptr<Body> body() const {
        if (arriving_) return readArrivingBody(false);
        return body_;
    }
    // The same, read anew whenever more came: a flow saved or exported holds what had arrived
    // when it was read. For readers that read each flow once.
    std::shared_ptr<Body> bodyNow() const {
        if (arriving_) return readArrivingBody(true);
        return body_;
    }
    // A body set while one arrives stands until more arrives.
    void setBody(std::shared_ptr<Body> body);
    // Owner thread, for a view that shows the message while its body arrives, at the view's own
    // pace: reads what has arrived as body() does and announces (bodyChanged) a body read since
    // the last announcement, by this reading or by any other reader. Answers whether it did.
    bool announceArrivedBody();
    const std::shared_ptr<CoreTolvan::ArrivingBody>& arrivingBody() const;
    void setArrivingBody(std::shared_ptr<CoreTolvan::ArrivingBody> body);
    // The body is still on its way: streamed, or kept as it arrives. Its message has not ended,
    // whatever body() gives meanwhile.
    bool isReceivingBody() const { return streaming_ || arriving_; }
    // Why a body streamed from its head on is not kept (past the threshold, for want of memory):
    // what it ends as when nothing was kept of it. A body kept as it arrives and let go on its way
    // ends for the reason it was let go.
    Body::StreamedReason streamedReason() const { return streamedReason_; }
    void setStreamedReason(Body::StreamedReason reason) { streamedReason_ = reason; }
    // What a body let go on its way was let go for, as its flow says it; none while it is kept, or
    // when it was let go because nobody reads it.
    static std::optional<Body::StreamedReason> letGoReason(const CoreTolvan::ArrivingBody& body);

    // A new message of the same kind and start line with these headers (see the derived types).
    virtual std::shared_ptr<FlowHttpMessage> copyWithHeaders(CoreTolvan::HttpHeaderCollection headers) const = 0;

    // Sets the body made from the content with this message's MIME type and charset. A JSON
    // value that does not serialize leaves the body as it was and answers false.
    bool setBodyContent(const BodyContent& content);
    // Puts the content in as the body. Answers nothing when this message took it (text and
    // bytes always; JSON and form when the MIME type already is one of the content's types),
    // otherwise a copy of this message whose Content-Type is the content's first type with
    // "; charset=utf-8", holding the body; the caller stores the copy in the flow. A JSON value
    // that does not serialize changes nothing and answers nothing.
    std::shared_ptr<FlowHttpMessage> replaceBody(const BodyContent& content);

signals:
    void flowChanged();
    void countOfTransmittedBodyBytesChanged();
    void streamingChanged();
    // The receiving state, or the body kept as it arrives, changed.
    void receivingBodyChanged();
    void bodyChanged();

protected:
    FlowHttpMessage(CoreTolvan::HttpHeaderCollection headers, std::string httpVersion, std::int64_t firstLineLength);

private:
    Flow* flowObject() const { return flow_.lock().get(); }
    static const ViewData& noViewData();
    // `whateverTheTime`: read anew whenever more came, also within the back-off.
    std::shared_ptr<Body> readArrivingBody(bool whateverTheTime) const;

    struct Arriving {
        explicit Arriving(std::shared_ptr<CoreTolvan::ArrivingBody> body) : body(std::move(body)) {}
        const std::shared_ptr<CoreTolvan::ArrivingBody> body;
        // Readers on several threads re-read body_ in turn.
        std::mutex mutex;
        std::size_t read = 0; // the size body_ was read at; guarded by mutex
        std::chrono::steady_clock::time_point nextRead; // guarded by mutex
        bool unannounced = false; // body_ was read anew since bodyChanged last told of it; guarded by mutex
    };

    // Mostly empty: allocated only when set.
    std::unique_ptr<ViewData> viewData_;
    std::weak_ptr<Flow> flow_;
    std::int64_t countOfTransmittedBodyBytes_ = 0;
    CoreTolvan::HttpHeaderCollection headers_;
    std::int64_t headSize_ = 0;
    std::shared_ptr<const CoreTolvan::ContentType> contentType_;
    std::optional<std::string> mime_;
    std::string httpVersion_;
    bool streaming_ = false;
    Body::StreamedReason streamedReason_ = Body::StreamedReason::unknown;
    // Read anew from arriving_ by body() while that is set, under its mutex.
    mutable std::shared_ptr<Body> body_;
    // Set only while a body arrives.
    std::unique_ptr<Arriving> arriving_;
};

} // namespace Quorvel
