// Turning a HAR document into flows, through the session's flow records.

#include "CoreTolvan/HTTP/ContentType.h"
#include "CoreTolvan/HTTP/HttpReasonPhrases.h"
#include "CoreTolvan/Util/Base64.h"
#include "CoreTolvan/Util/Bundle.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/HARBodyText.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Session/TolvanSessionFlow.h"

#include <QString>

#include <chrono>

namespace Quorvel {

namespace {

using Entry = HTTPArchive::Log::Entry;
using Body = TolvanSessionFlow::HttpMessage::Body;
using BodyType = Body::BodyType;

std::string uppercased(const std::string& text) {
    return QString::fromStdString(text).toUpper().toStdString();
}

std::vector<CoreTolvan::HttpHeaderItem> headerItems(const std::optional<std::vector<Entry::HeaderItem>>& headers) {
    std::vector<CoreTolvan::HttpHeaderItem> items;
    if (!headers) return items;
    items.reserve(headers->size());
    for (const auto& header : *headers) items.push_back({header.name, header.value.value_or("")});
    return items;
}

// The first Content-Type field's value among HAR headers.
std::optional<std::string> contentTypeField(const std::optional<std::vector<Entry::HeaderItem>>& headers) {
    if (!headers) return std::nullopt;
    for (const auto& header : *headers) {
        if (CoreTolvan::HttpHeaderCollection::fieldNamesMatch(header.name, "Content-Type")) return header.value.value_or("");
    }
    return std::nullopt;
}

std::shared_ptr<CoreTolvan::ContentType> parsed(const std::optional<std::string>& value) {
    return value ? CoreTolvan::ContentType::parse(*value) : nullptr;
}

// The bytes of a body's text (see HARBodyText); no bytes when it has none.
Body bodyFromText(const std::optional<std::string>& field, const std::optional<std::string>& mimeType,
                  const std::optional<std::string>& text, HARBodyText::Kind kind,
                  const std::optional<std::string>& textEncoding = std::nullopt,
                  std::optional<std::int64_t> size = std::nullopt) {
    Body body;
    if (!text) return body;
    const HARBodyText::Reading reading{&HARBodyText::charsetOf(parsed(field).get(), parsed(mimeType).get()), kind,
                                       textEncoding, size};
    if (auto bytes = HARBodyText::bytes(*text, reading)) body.data = std::move(*bytes);
    return body;
}

// The format gives a form either as its text or as its parameters: from the parameters, the
// URL-encoded text, written as the form editor writes it (a parameter without a value has no
// "="). A URL-encoded body has no place for a file's name or type: a file parameter gives its
// value, the file's content, as any other.
std::string formText(const std::vector<Entry::Request::PostData::Param>& params) {
    std::string text;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) text.push_back('&');
        text += FlowText::percentEncodeFormComponent(params[i].name, true);
        if (params[i].value) {
            text.push_back('=');
            text += FlowText::percentEncodeFormComponent(*params[i].value, false);
        }
    }
    return text;
}

// The date `milliseconds` after `date`. A timing counts when it is greater than 0 (-1 and 0 mean
// it is missing); one the clock cannot add (over a century, or past the clock's last date)
// counts as missing too.
std::optional<FlowDate> after(const std::optional<FlowDate>& date, double milliseconds) {
    if (!date || !(milliseconds > 0) || !(milliseconds < 3.2e12)) return std::nullopt;
    const auto amount =
        std::chrono::duration_cast<FlowDate::duration>(std::chrono::duration<double, std::milli>(milliseconds));
    if (amount > FlowDate::max() - *date) return std::nullopt;
    return *date + amount;
}

void fillDates(TolvanSessionFlow& record, const Entry& entry) {
    const auto& start = entry.startedDateTime.value();
    if (!start) return;
    record.request.startDate = *start;
    if (const auto& timings = entry.timings) {
        record.request.endDate = after(start, timings->send);
        if (record.response) {
            record.response->headDate = after(record.request.endDate, timings->wait);
            record.response->endDate = after(record.response->headDate, timings->receive);
        }
    }
    if (record.response && !record.response->endDate) record.response->endDate = after(start, entry.time);
}

// What this program writes for a body not kept (for want of memory, or streamed); "bodySize" -1
// alone is how other tools say they did not measure it, and their bodies are read as before.
bool isNotAvailable(std::string_view comment, const std::optional<std::string>& written,
                    const std::optional<std::int64_t>& bodySize, bool hasBody) {
    return written == comment && bodySize == -1 && !hasBody;
}

// Gives a message whose entry says its body is not available such a body; false for any other.
// `passed`: the size a streamed body is said to have had.
bool readNotAvailable(TolvanSessionFlow::HttpMessage& message, const std::optional<std::string>& comment,
                      const std::optional<std::int64_t>& bodySize, bool hasBody,
                      const std::optional<std::int64_t>& passed = std::nullopt) {
    using Reason = FlowHttpMessageBody::StreamedReason;
    if (isNotAvailable(HTTPArchive::bodyNotKeptComment, comment, bodySize, hasBody)) {
        message.bodyNotKept = true;
        return true;
    }
    // The threshold's text is also what earlier versions wrote for any streamed body.
    for (const auto reason : {Reason::threshold, Reason::wantOfMemory}) {
        if (!isNotAvailable(HTTPArchive::streamedComment(reason), comment, bodySize, hasBody)) continue;
        message.body = Body{BodyType::streamed, {}};
        if (passed > 0) message.body->size = passed;
        message.body->streamedReason = reason;
        return true;
    }
    return false;
}

// How far the body of a message came, as this program's comment beside it says: on its way when
// the file was written, or its exchange ended first. Other comments say nothing of it.
enum class Arrival { whole, receiving, cutShort, notArrived };
Arrival arrivalOf(const std::optional<std::string>& comment) {
    if (comment == HTTPArchive::bodyReceivingComment) return Arrival::receiving;
    if (comment == HTTPArchive::bodyCutShortComment) return Arrival::cutShort;
    if (comment == HTTPArchive::bodyNotArrivedComment) return Arrival::notArrived;
    return Arrival::whole;
}

// A body that did not all arrive: what came of it (cut short), or nothing when none came.
void readArrival(TolvanSessionFlow::HttpMessage& message, Arrival arrival, bool hasBody) {
    if (arrival == Arrival::whole || !message.body || message.body->type != BodyType::normal) return;
    if (!hasBody) {
        message.body.reset();
    } else {
        message.body->cutShort = true;
    }
}

} // namespace

const Body& Body::emptyNormal() {
    static const Body empty{BodyType::normal, {}};
    return empty;
}

Body Body::initFromHARContent(const Entry::Response::Content& content, const std::optional<std::string>& field,
                              std::optional<std::int64_t> size) {
    const bool base64 = content.encoding && FlowText::asciiLowercase(*content.encoding) == "base64";
    if (content.textBytes) {
        // Read as the bytes its Base64 stands for; a text that only looked like Base64 is its text
        // (ASCII, so every charset reads it alike).
        if (base64) return Body{BodyType::normal, *content.textBytes};
        const std::optional<std::string> text = CoreTolvan::base64Encode(*content.textBytes);
        return bodyFromText(field, content.mimeType, text, HARBodyText::Kind::content);
    }
    if (!content.text) return Body{};
    if (base64) {
        auto bytes = CoreTolvan::base64DecodeStrict(*content.text);
        if (!bytes) bytes = FlowText::toBytes(*content.text);
        return Body{BodyType::normal, std::move(*bytes)};
    }
    return bodyFromText(field, content.mimeType, content.text, HARBodyText::Kind::content, std::nullopt, size);
}

Body Body::initFromHARPostData(const Entry::Request::PostData& postData, const std::optional<std::string>& field,
                               std::optional<std::int64_t> size) {
    if (postData.text || !postData.params) {
        return bodyFromText(field, postData.mimeType, postData.text, HARBodyText::Kind::postData, postData.textEncoding,
                            size);
    }
    // Percent-encoded, so ASCII: one byte per character.
    return bodyFromText(std::nullopt, std::nullopt, formText(*postData.params), HARBodyText::Kind::postData);
}

TolvanSessionFlow::HttpRequest TolvanSessionFlow::HttpRequest::initFromHAR(const Entry::Request& request,
                                                                          bool sizesCountBytes) {
    HttpRequest record;
    record.message.httpVersion = uppercased(request.httpVersion);
    record.message.headers = headerItems(request.headers);
    if (!readNotAvailable(record.message, request.comment, request.bodySize, request.postData.has_value())) {
        record.message.body =
            request.postData ? Body::initFromHARPostData(*request.postData, contentTypeField(request.headers),
                                                         sizesCountBytes ? request.bodySize : std::nullopt)
                             : Body::emptyNormal();
        readArrival(record.message, arrivalOf(request.comment), request.postData.has_value());
    }
    record.method = request.method ? uppercased(*request.method) : "GET";
    record.path = request.url;
    return record;
}

std::optional<TolvanSessionFlow::HttpResponse> TolvanSessionFlow::HttpResponse::initFromHAR(const Entry::Response& response) {
    if (!response.status || *response.status == 0) return std::nullopt;
    HttpResponse record;
    record.message.httpVersion = response.httpVersion;
    record.message.headers = headerItems(response.headers);
    const bool hasBody = response.content && (response.content->text || response.content->textBytes);
    const auto passed = response.content ? response.content->size : std::nullopt;
    if (!readNotAvailable(record.message, response.comment, response.bodySize, hasBody, passed)) {
        record.message.body =
            response.content ? Body::initFromHARContent(*response.content, contentTypeField(response.headers),
                                                        response.content->size)
                             : Body::emptyNormal();
        readArrival(record.message, arrivalOf(response.comment), hasBody);
    }
    record.status = *response.status;
    record.reason = std::string(CoreTolvan::httpReasonPhrase(record.status).value_or("Unknown"));
    return record;
}

TolvanSessionFlow TolvanSessionFlow::initFromHAREntry(const Entry& entry, bool sizesCountBytes) {
    TolvanSessionFlow record;
    record.request = HttpRequest::initFromHAR(entry.request, sizesCountBytes);
    if (entry.response) record.response = HttpResponse::initFromHAR(*entry.response);
    // A flow written before its exchange ended comes back ended, as from a session file: nothing
    // more of it will come.
    const Arrival request = arrivalOf(entry.request.comment);
    const Arrival response = entry.response ? arrivalOf(entry.response->comment) : Arrival::whole;
    if (entry.response && entry.response->error) {
        record.error = entry.response->error;
    } else if (request == Arrival::receiving || response == Arrival::receiving) {
        record.error = std::string(unfinishedText);
    } else if (request == Arrival::cutShort || response == Arrival::cutShort) {
        record.error = std::string(HTTPArchive::bodyCutShortComment);
    } else if (request == Arrival::notArrived || response == Arrival::notArrived) {
        record.error = std::string(HTTPArchive::bodyNotArrivedComment);
    } else if (!record.response) {
        record.error = "This flow is imported from an HTTP Archive(.har) which did not provide a valid response";
    }
    return record;
}

bool HTTPArchive::sizesCountBytes(const std::optional<Log::Creator>& creator) {
    return creator && creator->name == CoreTolvan::Bundle::name();
}

std::shared_ptr<Flow> HTTPArchive::makeFlow(const Log::Entry& entry, bool sizesCountBytes) {
    TolvanSessionFlow record = TolvanSessionFlow::initFromHAREntry(entry, sizesCountBytes);
    fillDates(record, entry);
    // Records made here carry no WebSocket part, so the conversion cannot fail.
    return Flow::initFromSessionFlow(record);
}

std::vector<std::shared_ptr<Flow>> HTTPArchive::makeFlows() const {
    std::vector<std::shared_ptr<Flow>> flows;
    flows.reserve(log.entries.size());
    const bool countBytes = sizesCountBytes(log.creator);
    for (const auto& entry : log.entries) flows.push_back(makeFlow(entry, countBytes));
    return flows;
}

std::vector<std::shared_ptr<Flow>> HTTPArchive::flowsFromFile(const std::filesystem::path& file) {
    std::vector<std::shared_ptr<Flow>> flows;
    bool countBytes = false;
    const HARJSONDecoder::EntrySink sink{[&] { flows.clear(); },
                                         [&](Log::Entry entry) { flows.push_back(makeFlow(entry, countBytes)); },
                                         [&](const Log::Creator& creator) { countBytes = sizesCountBytes(creator); }};
    harJSONDecoder().decodeFile(file, sink);
    return flows;
}

} // namespace Quorvel
