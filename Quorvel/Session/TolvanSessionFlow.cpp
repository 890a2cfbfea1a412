#include "Quorvel/Session/TolvanSessionFlow.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"

#include <algorithm>

namespace Quorvel {

namespace {

using Record = TolvanSessionFlow;
using BodyType = Record::HttpMessage::Body::BodyType;
using SenderRecord = Record::HttpResponse::WebSocket::Sender;

SenderRecord senderRecord(FlowWebSocket::Sender sender) {
    return sender == FlowWebSocket::Sender::client ? SenderRecord::client : SenderRecord::server;
}

FlowWebSocket::Sender liveSender(SenderRecord sender) {
    return sender == SenderRecord::client ? FlowWebSocket::Sender::client : FlowWebSocket::Sender::server;
}

Record::HttpMessage messageRecord(const FlowHttpMessage& message) {
    Record::HttpMessage record;
    record.viewData = message.viewData();
    record.httpVersion = message.httpVersion();
    record.headers = message.headers().items;
    if (const auto body = message.bodyNow()) {
        // The markers are told by identity, never by their (empty) bytes.
        if (body->isStreamedMarker()) {
            record.body = Record::HttpMessage::Body{BodyType::streamed, {}};
            record.body->streamedReason = body->streamedReason();
            if (const auto passed = message.countOfTransmittedBodyBytes(); passed > 0) record.body->size = passed;
        } else if (body->isNotKeptMarker()) {
            record.bodyNotKept = true;
        } else if (body->isUpgradedMarker()) {
            record.body = Record::HttpMessage::Body{BodyType::upgraded, {}};
        } else {
            record.body = Record::HttpMessage::Body{BodyType::normal, body->sharedData()};
            // What had arrived of one still on its way is all a reader will have of it.
            record.body->cutShort = body->isCutShort() || message.isReceivingBody();
        }
    }
    return record;
}

Record::HttpResponse::WebSocket webSocketRecord(const FlowWebSocket& webSocket, Record::Parts parts) {
    static const FlowWebSocket::Messages none;
    const auto& messages = parts == Record::Parts::whole ? webSocket.messages() : none;
    Record::HttpResponse::WebSocket record;
    record.messagesNotKept =
        webSocket.messagesNotKept() + static_cast<std::int64_t>(webSocket.messages().size() - messages.size());
    record.messages.reserve(messages.size());
    for (const auto& message : messages) {
        Record::HttpResponse::WebSocket::Message item;
        item.sender = senderRecord(message->sender);
        item.date = message->date;
        if (const auto* text = std::get_if<std::string>(&message->content.value)) {
            item.type = Record::HttpResponse::WebSocket::Message::MessageType::text;
            item.text = *text;
        } else {
            item.type = Record::HttpResponse::WebSocket::Message::MessageType::binary;
            item.binary = std::get<std::vector<std::uint8_t>>(message->content.value);
        }
        record.messages.push_back(std::move(item));
    }
    if (const auto& close = webSocket.closeMessage()) {
        record.closeMessage = Record::HttpResponse::WebSocket::CloseMessage{close->content.code, close->content.reason,
                                                                             senderRecord(close->sender), close->date};
    }
    return record;
}

// The body rule of the way back: the markers by their type, any other body as data read with
// the MIME type and charset of the message it goes into. `streamedReason`: what let a streamed
// body go, as far as the flow's log says, for a record that does not say it.
void setBody(FlowHttpMessage& message, const Record::HttpMessage& messageRecord,
             FlowHttpMessageBody::StreamedReason streamedReason) {
    const auto& record = messageRecord.body;
    if (!record) {
        message.setBody(messageRecord.bodyNotKept ? FlowHttpMessageBody::notKept() : nullptr);
        return;
    }
    switch (record->type) {
    case BodyType::streamed:
        message.setBody(FlowHttpMessageBody::streamed(record->streamedReason.value_or(streamedReason)));
        if (record->size > 0) message.setCountOfTransmittedBodyBytes(*record->size);
        break;
    case BodyType::upgraded: message.setBody(FlowHttpMessageBody::upgraded()); break;
    case BodyType::normal:
        if (record->cutShort) {
            message.setBody(FlowHttpMessageBody::initCutShort(record->data, message.mime(), message.charsetEncoding()));
        } else {
            message.setBody(
                FlowHttpMessageBody::initWithDataContent(record->data, message.mime(), message.charsetEncoding()));
        }
        break;
    }
}

// The files keep no reason beside a streamed body: its flow's log says when memory was short for
// it; any other streamed response went past the stream threshold, the one other cause there is.
FlowHttpMessageBody::StreamedReason streamedResponseReason(const std::vector<Record::Log>& logs) {
    const std::string memory = std::string(Flow::Log::streamedForWantOfMemoryPrefix) + "The response body";
    const bool forMemory =
        std::any_of(logs.begin(), logs.end(), [&](const Record::Log& log) { return log.content.starts_with(memory); });
    return forMemory ? FlowHttpMessageBody::StreamedReason::wantOfMemory : FlowHttpMessageBody::StreamedReason::threshold;
}

bool isPseudo(const CoreTolvan::HttpHeaderItem& item) { return item.field.starts_with(':'); }

// Whether a request was sent over HTTP/2 or HTTP/3, as a browser's HAR tells: by its version
// ("HTTP/2.0", "h2", "HTTP/3", "h3") or by the pseudo-header fields it lists.
bool isHttp2OrLaterRequest(const std::vector<CoreTolvan::HttpHeaderItem>& items, std::string_view version) {
    const std::string name = FlowText::asciiLowercase(version);
    if (name.starts_with("http/2") || name.starts_with("http/3") || name.starts_with("h2") || name.starts_with("h3")) {
        return true;
    }
    return std::any_of(items.begin(), items.end(), isPseudo);
}

// A browser's HAR of an HTTP/2 or HTTP/3 exchange lists its pseudo-header fields (":authority",
// ":method", ":path", ":scheme", ":status") among the headers. They are no fields of the HTTP/1.1
// message a flow holds, which could not be sent with them; ":authority" says what Host says, and
// takes its place where the message has no Host. Such a request may also carry its cookies in
// several Cookie fields, which HTTP/1.1 takes only joined into one with "; " (`joinCookies`).
CoreTolvan::HttpHeaderCollection http1Headers(const std::vector<CoreTolvan::HttpHeaderItem>& items,
                                              bool joinCookies = false) {
    const auto isCookie = [](const CoreTolvan::HttpHeaderItem& item) {
        return CoreTolvan::HttpHeaderCollection::fieldNamesMatch(item.field, "Cookie");
    };
    const bool severalCookies = joinCookies && std::count_if(items.begin(), items.end(), isCookie) > 1;
    if (!severalCookies && std::none_of(items.begin(), items.end(), isPseudo)) {
        return CoreTolvan::HttpHeaderCollection(items);
    }
    bool hasHost = std::any_of(items.begin(), items.end(), [](const CoreTolvan::HttpHeaderItem& item) {
        return CoreTolvan::HttpHeaderCollection::fieldNamesMatch(item.field, "Host");
    });
    std::vector<CoreTolvan::HttpHeaderItem> fields;
    fields.reserve(items.size());
    std::optional<std::size_t> cookie; // the first Cookie field, which takes the others' values
    for (const auto& item : items) {
        if (severalCookies && isCookie(item)) {
            if (cookie) {
                fields[*cookie].value += "; " + item.value;
                continue;
            }
            cookie = fields.size();
        }
        if (!isPseudo(item)) {
            fields.push_back(item);
        } else if (!hasHost && !item.value.empty() &&
                   CoreTolvan::HttpHeaderCollection::fieldNamesMatch(item.field, ":authority")) {
            fields.push_back({"Host", item.value});
            hasHost = true;
        }
    }
    return CoreTolvan::HttpHeaderCollection(std::move(fields));
}

} // namespace

const char* TolvanSessionDecodingError::what() const noexcept {
    switch (kind_) {
    case Kind::webSocketMessageContentMissed:
        return "A saved WebSocket message lacks its content: a text message without its text, or a binary message "
               "without its bytes.";
    }
    return "The saved flow cannot be read.";
}

Record Record::initFromFlow(const Flow& flow, Parts parts) {
    Record record;
    record.id = flow.id();
    if (const auto& info = flow.connectionInfo()) record.connectionInfo = ConnectionInfo{info->clientAddress, info->clientPort};
    if (const auto& origin = flow.origin(); origin && origin->kind == Flow::Origin::Kind::imported) {
        record.originFileName = origin->fileName;
    }

    const auto& request = *flow.request();
    record.request.message = messageRecord(request);
    record.request.method = request.method();
    record.request.path = request.urlString();
    record.request.startDate = request.startDate();
    record.request.endDate = request.endDate();

    if (const auto& response = flow.response()) {
        HttpResponse responseRecord;
        responseRecord.message = messageRecord(*response);
        if (const auto& webSocket = response->webSocket()) {
            responseRecord.webSocket = webSocketRecord(*webSocket, parts);
        }
        responseRecord.status = response->statusCode();
        responseRecord.reason = response->reason();
        responseRecord.headDate = response->headDate();
        responseRecord.endDate = response->endDate();
        record.response = std::move(responseRecord);
    }

    record.error = flow.error();
    // Its body is saved as far as it came, or its request still waits for its body or its answer:
    // read back without an error, the flow would look whole, or in flight for good.
    if (!record.error && (!flow.response() || flow.response()->isReceivingBody())) {
        record.error = std::string(unfinishedText);
    }
    record.logs.reserve(flow.logs().size());
    for (const auto& log : flow.logs()) record.logs.push_back(Log{log.date, log.content});
    record.viewData = flow.viewData();
    return record;
}

std::uintmax_t Record::copiedBytes(const Flow& flow) {
    const auto& response = flow.response();
    if (!response || !response->webSocket()) return 0;
    // A message's record holds its payload and about its own size besides.
    std::uintmax_t bytes = 0;
    for (const auto& message : response->webSocket()->messages()) {
        bytes += std::visit([](const auto& payload) { return payload.size(); }, message->content.value) +
                 sizeof(HttpResponse::WebSocket::Message);
    }
    return bytes;
}

std::shared_ptr<FlowWebSocket> Record::makeWebSocketMessages(const HttpResponse::WebSocket& record) {
    using MessageType = HttpResponse::WebSocket::Message::MessageType;
    FlowWebSocket::Messages messages;
    messages.reserve(record.messages.size());
    for (const auto& item : record.messages) {
        FlowWebSocket::Message::Content content;
        if (item.type == MessageType::text) {
            if (!item.text) throw TolvanSessionDecodingError(TolvanSessionDecodingError::Kind::webSocketMessageContentMissed);
            content = FlowWebSocket::Message::Content::text(*item.text);
        } else {
            if (!item.binary) throw TolvanSessionDecodingError(TolvanSessionDecodingError::Kind::webSocketMessageContentMissed);
            content = FlowWebSocket::Message::Content::binary(*item.binary);
        }
        messages.push_back(std::make_shared<const FlowWebSocket::Message>(
            FlowWebSocket::Message{std::move(content), liveSender(item.sender), item.date}));
    }
    auto webSocket = FlowWebSocket::make();
    webSocket->setMessages(std::move(messages));
    webSocket->setMessagesNotKept(record.messagesNotKept);
    if (const auto& close = record.closeMessage) {
        webSocket->setCloseMessage(std::make_shared<const FlowWebSocket::CloseMessage>(FlowWebSocket::CloseMessage{
            close->date, FlowWebSocket::CloseMessage::Content{close->code, close->reason}, liveSender(close->sender)}));
    }
    return webSocket;
}

std::shared_ptr<Flow> Flow::initFromSessionFlow(const TolvanSessionFlow& record) {
    const auto& requestRecord = record.request;
    const auto& requestItems = requestRecord.message.headers;
    auto request = HttpRequest::make(
        requestRecord.path, requestRecord.method,
        http1Headers(requestItems, isHttp2OrLaterRequest(requestItems, requestRecord.message.httpVersion)),
        requestRecord.message.httpVersion);
    request->setViewData(requestRecord.message.viewData);

    std::optional<ConnectionInfo> connectionInfo;
    if (const auto& info = record.connectionInfo) connectionInfo = ConnectionInfo{info->clientAddress, info->clientPort};

    auto flow = make(record.id.value_or(-1), request, std::move(connectionInfo));
    if (record.originFileName) flow->setOrigin(Origin::imported(*record.originFileName));
    if (requestRecord.message.body || requestRecord.message.bodyNotKept) {
        setBody(*request, requestRecord.message, FlowHttpMessageBody::StreamedReason::unknown);
    }
    request->setStartDate(requestRecord.startDate);
    request->setEndDate(requestRecord.endDate);

    if (const auto& responseRecord = record.response) {
        // Rebuilt first: a message without its payload fails the flow before anything else is made.
        std::shared_ptr<FlowWebSocket> webSocket;
        if (responseRecord->webSocket) webSocket = TolvanSessionFlow::makeWebSocketMessages(*responseRecord->webSocket);
        auto response = HttpResponse::make(responseRecord->status, http1Headers(responseRecord->message.headers),
                                           responseRecord->reason, responseRecord->message.httpVersion, std::move(webSocket));
        response->setViewData(responseRecord->message.viewData);
        flow->setResponse(response);
        // After the response joins the flow, so that a body read as data takes the MIME type its
        // URL implies; this also replaces the upgraded marker a WebSocket response starts with.
        setBody(*response, responseRecord->message, streamedResponseReason(record.logs));
        response->setHeadDate(responseRecord->headDate);
        response->setEndDate(responseRecord->endDate);
    }

    if (record.error) {
        flow->setError(record.error);
    } else if (!flow->hasEnded()) {
        // Saved while it ran (an export, or a quit that could not cancel it): no connection is
        // behind it any more, and it would wait for the rest for good.
        flow->setError(std::string(TolvanSessionFlow::unfinishedText));
    }
    std::vector<Log> logs;
    logs.reserve(record.logs.size());
    for (const auto& log : record.logs) logs.push_back(Log{log.date, log.content});
    flow->setLogs(std::move(logs));
    flow->setViewData(record.viewData);
    return flow;
}

} // namespace Quorvel
