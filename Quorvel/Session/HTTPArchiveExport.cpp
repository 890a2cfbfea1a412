// Building a HAR document from flows.

#include "CoreTolvan/Util/Base64.h"
#include "CoreTolvan/Util/Bundle.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/HARBodyText.h"
#include "Quorvel/Session/HTTPArchive.h"

#include <chrono>

namespace Quorvel {

namespace {

using Entry = HTTPArchive::Log::Entry;
using Version = HTTPArchive::ExportOptions::Version;

std::vector<Entry::HeaderItem> headerItems(const FlowHttpMessage& message) {
    std::vector<Entry::HeaderItem> items;
    items.reserve(message.headers().items.size());
    for (const auto& item : message.headers().items) items.push_back({item.field, item.value});
    return items;
}

// The comment of a body that is not available: not kept for want of memory, or streamed.
std::optional<std::string> notAvailableComment(const FlowHttpMessageBody& body) {
    if (body.isNotKeptMarker()) return std::string(HTTPArchive::bodyNotKeptComment);
    if (const auto reason = body.streamedReason()) return HTTPArchive::streamedComment(*reason);
    return std::nullopt;
}

// A body's text into the record: whole, or for the writer to make.
template <typename Record>
void putText(Record& record, HTTPArchive::BodyText text, HTTPArchive::BodyTexts texts) {
    if (texts == HTTPArchive::BodyTexts::deferred) {
        record.bodyText = std::move(text);
    } else {
        record.text = text.make();
    }
}

// Milliseconds from one date to another. HAR has no value for a time not known, and allows none
// below 0: 0 when either date is missing or the clock went back between them.
double milliseconds(const std::optional<FlowDate>& from, const std::optional<FlowDate>& to) {
    if (!from || !to || *to < *from) return 0;
    return std::chrono::duration<double, std::milli>(*to - *from).count();
}

// When the exchange began, which HAR requires: the request's start, or for a flow recorded
// without one (by an earlier version, when a rule answered) the earliest date it has. A flow
// without any (read from an archive that gave none) begins at the clock's epoch.
FlowDate startOf(const Flow& flow) {
    const auto& request = *flow.request();
    if (const auto& start = request.startDate()) return *start;
    std::optional<FlowDate> earliest = request.endDate();
    if (const auto& response = flow.response()) {
        for (const auto& date : {response->headDate(), response->endDate()}) {
            if (date && (!earliest || *date < *earliest)) earliest = date;
        }
    }
    return earliest.value_or(FlowDate{});
}

// Why a message has no body: it is on its way, or its exchange ended first.
std::string notArrivedComment(const Flow& flow) {
    return std::string(flow.hasEnded() ? HTTPArchive::bodyNotArrivedComment : HTTPArchive::bodyReceivingComment);
}

Entry::Request requestHead(const FlowHttpRequest& request) {
    Entry::Request record;
    record.method = request.method();
    record.url = request.urlString();
    record.httpVersion = request.httpVersion();
    record.cookies = std::vector<Entry::Cookie>{};
    record.headers = headerItems(request);
    record.headerSize = request.headSize();
    // HAR requires the list: empty for a URL without a query.
    std::vector<Entry::Request::QueryStringItem> queryString;
    if (const auto& items = request.url()->queryItems(); items && !request.url()->search().empty()) {
        queryString.reserve(items->size());
        for (const auto& item : *items) queryString.push_back({item->name(), item->value().value_or("")});
    }
    record.queryString = std::move(queryString);
    return record;
}

Entry::Response responseHead(const FlowHttpResponse& response) {
    Entry::Response record;
    record.httpVersion = response.httpVersion();
    record.status = response.statusCode();
    record.statusText = response.reason();
    record.cookies = std::vector<Entry::Cookie>{};
    record.headers = headerItems(response);
    record.headerSize = response.headSize();
    record.redirectURL = response.headers().firstValue("Location").value_or("");
    return record;
}

} // namespace

std::string_view HTTPArchive::BodyText::bytes() const {
    if (form == JSONPieceStrings::Form::text) return body->string().value_or(std::string_view());
    const auto& data = body->data();
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::optional<Entry::Request> Entry::Request::initWithRequest(const FlowHttpRequest& request, BodyTexts texts) {
    const auto body = request.bodyNow();
    if (!body) return std::nullopt;
    Request record = requestHead(request);
    record.bodySize = body->size();
    if (auto comment = notAvailableComment(*body)) {
        // Not an empty body: its size and bytes are not available.
        record.bodySize = -1;
        record.comment = std::move(comment);
    }
    if (body->size() >= 1) {
        PostData postData;
        postData.mimeType = request.headers().firstValue("Content-Type").value_or("");
        if (const auto& form = body->form()) {
            std::vector<PostData::Param> params;
            params.reserve(form->size());
            for (const auto& item : *form) params.push_back({item->name(), item->value(), std::nullopt, std::nullopt});
            postData.params = std::move(params);
        }
        auto form = HARBodyText::form(*body, request.contentType().get(), HARBodyText::Kind::postData);
        if (!form) {
            // Every byte sequence reads as ISO Latin-1, one character per byte.
            form = HARBodyText::Form{JSONPieceStrings::Form::latin1};
            postData.textEncoding = std::string(HARBodyText::latin1Bytes);
        }
        putText(postData, {body, form->form, form->charset}, texts);
        record.postData = std::move(postData);
    }
    return record;
}

const Entry::Response& Entry::Response::placeholder() {
    static const Response placeholder = [] {
        Response response;
        response.httpVersion = "";
        response.status = 0;
        response.statusText = "";
        response.cookies = std::vector<Cookie>{};
        response.headers = std::vector<HeaderItem>{};
        response.headerSize = -1;
        response.redirectURL = "";
        response.bodySize = -1;
        response.content = Content{-1, -1, "", std::nullopt, std::nullopt};
        return response;
    }();
    return placeholder;
}

namespace {

// The record of a response with `body`, the one read of it that the whole record is made of.
std::optional<Entry::Response> responseRecord(const FlowHttpResponse& response,
                                              const std::shared_ptr<FlowHttpMessageBody>& body, Version version,
                                              HTTPArchive::BodyTexts texts) {
    using Response = Entry::Response;
    using Content = Response::Content;
    if (!body) return std::nullopt;
    auto comment = notAvailableComment(*body);
    Content content;
    content.size = body->size();
    if (body->isNotKeptMarker()) {
        content.size = -1;
    } else if (body->isStreamedMarker()) {
        // What passed on its way to the client, where it was counted.
        content.size = response.countOfTransmittedBodyBytes() > 0 ? response.countOfTransmittedBodyBytes() : -1;
    }
    content.mimeType = response.headers().firstValue("Content-Type").value_or("");
    if (body->size() >= 1) {
        if (const auto form = HARBodyText::form(*body, response.contentType().get(), HARBodyText::Kind::content)) {
            putText(content, {body, form->form, form->charset}, texts);
        } else if (version.includesBinary()) {
            putText(content, {body, JSONPieceStrings::Form::base64}, texts);
            content.encoding = "base64";
        } else {
            // A binary body is never written without its bytes: the flow is left out.
            return std::nullopt;
        }
    }
    Response record = responseHead(response);
    record.bodySize = comment ? -1 : content.size;
    record.content = std::move(content);
    record.comment = std::move(comment);
    return record;
}

} // namespace

std::optional<Entry::Response> Entry::Response::initWithResponse(const FlowHttpResponse& response, Version version,
                                                                 BodyTexts texts) {
    return responseRecord(response, response.bodyNow(), version, texts);
}

std::optional<Entry> Entry::initWithFlow(const Flow& flow, Version version, BodyTexts texts) {
    auto request = Request::initWithRequest(*flow.request(), texts);
    if (!request) {
        // The body has not arrived: the head alone, and why.
        request = requestHead(*flow.request());
        request->bodySize = 0;
        request->comment = notArrivedComment(flow);
    }
    const auto& flowResponse = flow.response();
    // Read once: a body still arriving is read anew at every reading.
    const auto responseBody = flowResponse ? flowResponse->bodyNow() : nullptr;
    std::optional<Response> response;
    if (flowResponse && !responseBody) {
        response = responseHead(*flowResponse);
        response->bodySize = 0;
        response->content = Response::Content{0, std::nullopt,
                                              flowResponse->headers().firstValue("Content-Type").value_or(""),
                                              std::nullopt, std::nullopt};
        response->comment = notArrivedComment(flow);
    } else if (flowResponse) {
        response = responseRecord(*flowResponse, responseBody, version, texts);
        if (!response) return std::nullopt;
        // What a body still on its way holds so far, or held when its exchange ended.
        if (!flow.hasEnded() && !response->comment && !flowResponse->webSocket()) {
            response->comment = std::string(bodyReceivingComment);
        } else if (responseBody->isCutShort() && !response->comment) {
            response->comment = std::string(bodyCutShortComment);
        }
    } else {
        response = Response::placeholder();
    }
    response->error = flow.error();
    const FlowHttpRequest& flowRequest = *flow.request();
    Entry entry;
    const FlowDate start = startOf(flow);
    entry.startedDateTime = Nullable<FlowDate>::some(start);
    entry.cache = Cache{};
    entry.timings = Timings{
        milliseconds(start, flowRequest.endDate()),
        flowResponse ? milliseconds(flowRequest.endDate(), flowResponse->headDate()) : 0,
        flowResponse ? milliseconds(flowResponse->headDate(), flowResponse->endDate()) : 0,
    };
    // The whole exchange; 0 without its end, as a time read back would give the response one.
    entry.time = flowResponse ? milliseconds(start, flowResponse->endDate()) : 0;
    entry.request = std::move(*request);
    entry.response = std::move(response);
    return entry;
}

std::string HTTPArchive::streamedComment(FlowHttpMessageBody::StreamedReason reason) {
    return "The body was streamed" + std::string(FlowHttpMessageBody::streamedWhy(reason)) + " and not kept.";
}

HTTPArchive::Log HTTPArchive::initLog(ExportOptions options) {
    Log log;
    log.version = std::string(options.version.text());
    log.creator = Log::Creator{std::string(CoreTolvan::Bundle::name()), CoreTolvan::Bundle::shortVersion().value_or("")};
    return log;
}

HTTPArchive HTTPArchive::initWithFlows(const std::vector<std::shared_ptr<Flow>>& flows, ExportOptions options) {
    HTTPArchive archive;
    archive.log = initLog(options);
    archive.log.entries.reserve(flows.size());
    for (const auto& flow : flows) {
        if (auto entry = Entry::initWithFlow(*flow, options.version)) archive.log.entries.push_back(std::move(*entry));
    }
    return archive;
}

} // namespace Quorvel
