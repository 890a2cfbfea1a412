/*
 * Turns session records into JSON and back, with the name tables below shared by both directions.
 * Writing goes through the piecewise encode, which puts out the top level by hand and passes each
 * flow through encodeFlow and the helpers for messages, bodies and dates. Reading goes through the
 * private decode, where flow records arrive by callback while the text is still being read and the
 * remaining members are taken from the outline afterwards. The public reading calls differ in
 * where the text comes from and in whether flows land in the session, go to a sink or are skipped.
 * Neither class has data members, so one shared object of each serves every caller.
 */
#include "Quorvel/Session/SessionJSONCoding.h"

#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/JSONStream.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace Quorvel {

namespace {

using json = nlohmann::json;
using SessionFlow = TolvanSession::Flow;
using Message = SessionFlow::HttpMessage;
using Body = Message::Body;
using WebSocket = SessionFlow::HttpResponse::WebSocket;
using Kind = DecodingError::Kind;

// 2001-01-01 00:00:00 UTC in Unix time.
constexpr std::chrono::seconds referenceDate{978307200};
// Dates further than this from the reference date do not fit the clock's nanoseconds.
constexpr double maximumDateSeconds = 8.0e9;

// Each row serves both ways: codeName looks up the name for a value when writing, and the reader
// finds the value for a name. A new enumerator needs a row here, since codeName answers an empty
// name for a value it does not find.
constexpr std::pair<std::string_view, Body::BodyType> bodyTypes[] = {
    {"streamed", Body::BodyType::streamed},
    {"upgraded", Body::BodyType::upgraded},
    {"normal", Body::BodyType::normal},
};
// Unlike the other tables, this one is searched by hand in readMessage, so that a name without a
// row becomes a value instead of an error.
constexpr std::pair<std::string_view, FlowHttpMessageBody::StreamedReason> streamedReasons[] = {
    {"threshold", FlowHttpMessageBody::StreamedReason::threshold},
    {"wantOfMemory", FlowHttpMessageBody::StreamedReason::wantOfMemory},
    {"unknown", FlowHttpMessageBody::StreamedReason::unknown},
};
constexpr std::pair<std::string_view, WebSocket::Message::MessageType> messageTypes[] = {
    {"text", WebSocket::Message::MessageType::text},
    {"binary", WebSocket::Message::MessageType::binary},
};
constexpr std::pair<std::string_view, WebSocket::Sender> senders[] = {
    {"client", WebSocket::Sender::client},
    {"server", WebSocket::Sender::server},
};

// Takes the array by reference so that its length is deduced and the loop covers exactly its rows.
// The view answered points at a string literal of the table and stays valid for the whole run.
template <typename Code, std::size_t N>
std::string_view codeName(Code code, const std::pair<std::string_view, Code> (&table)[N]) {
    for (const auto& [name, value] : table) {
        if (value == code) return name;
    }
    return {};
}

json bytes(std::span<const std::uint8_t> data) {
    return CoreTolvan::base64Encode(data);
}

// Bytes as Base64, or a stand-in of `pieces` when given: written a piece at a time.
json bytes(std::span<const std::uint8_t> data, JSONPieceStrings* pieces) {
    return pieces ? pieces->add(data, JSONPieceStrings::Form::base64) : bytes(data);
}

json date(FlowDate value) {
    return SessionJSONEncoder::referenceDateSeconds(value);
}

// An absent date leaves no key at all, which readOptionalDate turns back into an absent date.
void putDate(json& object, const char* key, const std::optional<FlowDate>& value) {
    if (value) object[key] = date(*value);
}

json viewData(const SessionFlow::ViewData& data) {
    // Starts as an explicit object because a default json value is null: a record without view
    // data is written as {} and not as null.
    json object = json::object();
    for (const auto& [key, value] : data) object[key] = value;
    return object;
}

json message(const Message& message, JSONPieceStrings* pieces) {
    // An explicit array, so that a message without headers is written as []. The reader requires
    // "headers" and takes null for absent, so a null here would make the document unreadable.
    json headers = json::array();
    for (const auto& item : message.headers) {
        json header = {{"field", item.field}, {"value", item.value}};
        // The text stands for bytes that are not UTF-8 with U+FFFD; the bytes go beside it, in a
        // key older readers skip, so that a restored flow sends on what it received.
        if (!FlowText::isWellFormedUTF8(item.value)) header["valueData"] = bytes(FlowText::toBytes(item.value));
        headers.push_back(std::move(header));
    }
    json object = {{"viewData", viewData(message.viewData)},
                   {"httpVersion", message.httpVersion},
                   {"headers", std::move(headers)}};
    if (const auto& body = message.body) {
        // This assignment replaces the whole value of "body", so the optional members below have
        // to be added after it.
        object["body"] = {{"type", codeName(body->type, bodyTypes)}, {"data", bytes(body->data.bytes(), pieces)}};
        if (body->size) object["body"]["size"] = *body->size;
        // Written only when true, as is "bodyNotKept" below; a missing key leaves the reader's
        // field at its initial value.
        if (body->cutShort) object["body"]["cutShort"] = true;
        if (body->streamedReason) object["body"]["streamedFor"] = codeName(*body->streamedReason, streamedReasons);
    }
    if (message.bodyNotKept) object["bodyNotKept"] = true;
    return object;
}

json webSocket(const WebSocket& webSocket, JSONPieceStrings* pieces) {
    // An array from the start, for the same reason as the headers: "messages" is required on
    // reading, even when there are none.
    json messages = json::array();
    for (const auto& item : webSocket.messages) {
        json object = {{"type", codeName(item.type, messageTypes)},
                       {"sender", codeName(item.sender, senders)},
                       {"date", date(item.date)}};
        if (item.text) {
            object["text"] = pieces ? pieces->add(*item.text, JSONPieceStrings::Form::text) : json(*item.text);
        }
        if (item.binary) object["binary"] = bytes(*item.binary, pieces);
        messages.push_back(std::move(object));
    }
    json object = {{"messages", std::move(messages)}};
    // A count of zero is left out like an absent field, so the key appears only when messages were
    // in fact dropped.
    if (webSocket.messagesNotKept > 0) object["messagesNotKept"] = webSocket.messagesNotKept;
    if (const auto& close = webSocket.closeMessage) {
        json closeObject = {{"code", close->code}, {"sender", codeName(close->sender, senders)}, {"date", date(close->date)}};
        if (close->reason) closeObject["reason"] = *close->reason;
        object["closeMessage"] = std::move(closeObject);
    }
    return object;
}

// Absent or null view data gives an empty map, so both forms read the same as {}.
SessionFlow::ViewData readViewData(const std::optional<JSONValueReader>& value) {
    SessionFlow::ViewData data;
    if (!value) return data;
    for (const auto& [key, member] : value->members()) data.emplace(std::string(key), member.string());
    return data;
}

// Only an absent or null date gives nothing. A value that is there but is no usable date still
// fails the document through SessionJSONDecoder::date.
std::optional<FlowDate> readOptionalDate(const JSONValueReader& object, std::string_view key) {
    if (auto value = object.optional(key)) return SessionJSONDecoder::date(*value);
    return std::nullopt;
}

std::optional<std::string> readOptionalString(const JSONValueReader& object, std::string_view key) {
    if (auto value = object.optional(key)) return value->string();
    return std::nullopt;
}

// Undoes message(). The order of the reads matters when a record has several faults, since the
// first one met is the one reported.
Message readMessage(const JSONValueReader& object) {
    Message message;
    message.viewData = readViewData(object.optional("viewData"));
    message.httpVersion = object.required("httpVersion").string();
    for (const auto& item : object.required("headers").elements()) {
        std::string value = item.required("value").string();
        // The bytes win over the text beside them, because that text may have lost some to U+FFFD.
        // A value of the single byte 0xFF, for example, comes back from the valueData "/w==".
        if (auto data = item.optional("valueData")) value = FlowText::asText(data->data());
        message.headers.push_back({item.required("field").string(), std::move(value)});
    }
    if (auto body = object.optional("body")) {
        // The braces evaluate from left to right, so the type is checked before the data. The
        // optional fields are set on the stored body afterwards.
        message.body = Body{body->required("type").code("BodyType", bodyTypes), body->required("data").data()};
        if (auto size = body->optional("size")) message.body->size = size->integer<std::int64_t>();
        if (auto cutShort = body->optional("cutShort")) message.body->cutShort = cutShort->boolean();
        if (auto reason = body->optional("streamedFor")) {
            // A reason of a later version reads as one not known.
            const std::string name = reason->string();
            // Set first and overwritten only on a match: "threshold" ends as threshold, while a
            // name without a row leaves unknown standing. The field is therefore set whenever the
            // key is present.
            message.body->streamedReason = FlowHttpMessageBody::StreamedReason::unknown;
            for (const auto& [code, value] : streamedReasons) {
                if (code == name) message.body->streamedReason = value;
            }
        }
    }
    if (auto notKept = object.optional("bodyNotKept")) message.bodyNotKept = notKept->boolean();
    return message;
}

// Undoes webSocket(). Each message is completed in a local and then moved into the list, so its
// text and binary data are not copied again.
WebSocket readWebSocket(const JSONValueReader& object) {
    WebSocket webSocket;
    for (const auto& item : object.required("messages").elements()) {
        WebSocket::Message message;
        message.type = item.required("type").code("MessageType", messageTypes);
        message.text = readOptionalString(item, "text");
        if (auto binary = item.optional("binary")) message.binary = binary->data();
        message.sender = item.required("sender").code("Sender", senders);
        message.date = SessionJSONDecoder::date(item.required("date"));
        webSocket.messages.push_back(std::move(message));
    }
    if (auto close = object.optional("closeMessage")) {
        WebSocket::CloseMessage closeMessage;
        // A close code is a 16-bit field on the wire.
        closeMessage.code = close->required("code").integer<std::uint16_t>();
        closeMessage.reason = readOptionalString(*close, "reason");
        closeMessage.sender = close->required("sender").code("Sender", senders);
        closeMessage.date = SessionJSONDecoder::date(close->required("date"));
        webSocket.closeMessage = std::move(closeMessage);
    }
    if (auto notKept = object.optional("messagesNotKept")) webSocket.messagesNotKept = notKept->integer<std::int64_t>();
    return webSocket;
}

} // namespace

// Dates before 2001 come out negative. Unix time 978307201.5 gives 1.5, and Unix time 0 gives
// -978307200.
double SessionJSONEncoder::referenceDateSeconds(FlowDate date) {
    // Nanoseconds first, so that the fraction keeps every digit a double can hold.
    const auto sinceReference = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch() - referenceDate);
    return static_cast<double>(sinceReference.count()) / 1e9;
}

// Optional fields are added only when present, while "logs" and "viewData" are written even when
// empty. The pieces are passed on to the messages and the WebSocket, the places where long data
// can stand.
json SessionJSONEncoder::encodeFlow(const SessionFlow& flow, JSONPieceStrings* pieces) const {
    json object = json::object();
    if (flow.id) object["id"] = *flow.id;
    if (const auto& info = flow.connectionInfo) {
        object["connectionInfo"] = {{"clientAddress", info->clientAddress}, {"clientPort", info->clientPort}};
    }
    if (flow.originFileName) object["originFileName"] = *flow.originFileName;

    json request = {{"message", message(flow.request.message, pieces)},
                    {"method", flow.request.method},
                    {"path", flow.request.path}};
    putDate(request, "startDate", flow.request.startDate);
    putDate(request, "endDate", flow.request.endDate);
    object["request"] = std::move(request);

    if (const auto& response = flow.response) {
        json responseObject = {{"message", message(response->message, pieces)},
                               {"status", response->status},
                               {"reason", response->reason}};
        if (response->webSocket) responseObject["webSocket"] = webSocket(*response->webSocket, pieces);
        putDate(responseObject, "headDate", response->headDate);
        putDate(responseObject, "endDate", response->endDate);
        object["response"] = std::move(responseObject);
    }
    if (flow.error) object["error"] = *flow.error;
    // Starts as an array, so that a flow without logs has "logs":[] and not null.
    json logs = json::array();
    for (const auto& log : flow.logs) logs.push_back({{"date", date(log.date)}, {"content", log.content}});
    object["logs"] = std::move(logs);
    object["viewData"] = viewData(flow.viewData);
    return object;
}

json SessionJSONEncoder::encodeRule(const TolvanSession::Rule& rule) const {
    return {{"name", rule.name},
            {"isEnabled", rule.isEnabled},
            {"filter", rule.filter.encode()},
            {"flowIds", rule.flowIds},
            {"ruleContent", rule.ruleContent.encode()}};
}

// Members come out in a fixed order: version, flows, filters, rules, then the rest. The output is
// called many times for one document and must keep the pieces in the order it gets them.
void SessionJSONEncoder::encode(const TolvanSession& session, const FlowSource* flows, const Output& out) const {
    // The document is written by hand at its top level, so that each flow record is encoded,
    // written and let go before the next.
    out(R"({"version":"1.0")");
    // The leading comma is right for each member because "version" has already been written. The
    // key goes out without escaping, so it must be a plain name with no quotes or backslashes.
    auto member = [&](const char* key, const json& value) {
        out(",\"");
        out(key);
        out("\":");
        dumpJSONDocument(value, out);
    };
    // Takes a function that hands records to a callback, so that the caller's source and the
    // session's own vector share one way of writing the array and its commas.
    auto writeFlows = [&](const std::function<void(const std::function<void(const SessionFlow&)>&)>& source) {
        out(R"(,"flows":[)");
        // A comma goes before each record but the first: no records give [], two give [a,b].
        bool first = true;
        source([&](const SessionFlow& flow) {
            if (!first) out(",");
            first = false;
            // The bodies go into the file as their Base64 is made, never whole.
            JSONPieceStrings pieces;
            dumpJSONDocument(encodeFlow(flow, &pieces), pieces, out);
        });
        out("]");
    };
    // A given source wins over the session's own flows, and one that hands over nothing still
    // writes an empty array. With neither, the key is left out, so the reader can tell no flows
    // from an empty list.
    if (flows) {
        writeFlows(*flows);
    } else if (session.flows) {
        writeFlows([&](const std::function<void(const SessionFlow&)>& write) {
            for (const auto& flow : *session.flows) write(flow);
        });
    }
    if (session.filters) {
        json filters = json::array();
        for (const auto& filter : *session.filters) {
            filters.push_back({{"name", filter.name}, {"nspredicateData", bytes(filter.nspredicateData)}});
        }
        member("filters", filters);
    }
    if (session.rules) {
        json rules = json::array();
        for (const auto& rule : *session.rules) rules.push_back(encodeRule(rule));
        member("rules", rules);
    }
    if (session.inspectorCollapsed) member("inspectorCollapsed", json(*session.inspectorCollapsed));
    if (session.flowsSavedWithoutWebSocketMessages) {
        member("flowsSavedWithoutWebSocketMessages", *session.flowsSavedWithoutWebSocketMessages);
    }
    out("}");
}

// Gathers the pieces in one string. The null source makes the session's own flows the ones
// written.
std::string SessionJSONEncoder::encode(const TolvanSession& session) const {
    std::string text;
    encode(session, nullptr, [&](std::string_view piece) { text.append(piece); });
    return text;
}

FlowDate SessionJSONDecoder::date(const JSONValueReader& value) {
    const double seconds = value.number();
    // Written as a negated comparison so that NaN, for which each comparison is false, is refused
    // too. The bound keeps the arithmetic below within 64 bits: 8.0e9 seconds are 8.0e18
    // nanoseconds, and with the 978307200 seconds added about 8.98e18, under the limit of about
    // 9.22e18.
    if (!(std::fabs(seconds) <= maximumDateSeconds)) {
        value.fail(Kind::dataCorrupted, "The date " + value.json().dump() + " is out of range.");
    }
    // Rounds instead of truncating, since the product can land just under the whole number of
    // nanoseconds that was written. A value of 1.5 gives 1500000000.
    const auto sinceReference = std::chrono::nanoseconds(std::llround(seconds * 1e9));
    return FlowDate(std::chrono::duration_cast<FlowDate::duration>(referenceDate + sinceReference));
}

// Undoes encodeFlow. Request, message and response fields are read in a set order, and the flow is
// answered only when all of them fit.
SessionFlow SessionJSONDecoder::decodeFlow(const JSONValueReader& object) const {
    SessionFlow flow;
    if (auto id = object.optional("id")) flow.id = id->integer<std::int64_t>();
    if (auto info = object.optional("connectionInfo")) {
        flow.connectionInfo = SessionFlow::ConnectionInfo{info->required("clientAddress").string(),
                                                          info->required("clientPort").integer<std::uint16_t>()};
    }
    flow.originFileName = readOptionalString(object, "originFileName");

    const JSONValueReader request = object.required("request");
    flow.request.message = readMessage(request.required("message"));
    flow.request.method = request.required("method").string();
    flow.request.path = request.required("path").string();
    flow.request.startDate = readOptionalDate(request, "startDate");
    flow.request.endDate = readOptionalDate(request, "endDate");

    if (auto response = object.optional("response")) {
        // Filled apart from the flow and moved in at the end, since flow.response stays empty when
        // the record has no response.
        SessionFlow::HttpResponse record;
        record.message = readMessage(response->required("message"));
        if (auto webSocket = response->optional("webSocket")) record.webSocket = readWebSocket(*webSocket);
        record.status = response->required("status").integer<std::uint32_t>();
        record.reason = response->required("reason").string();
        record.headDate = readOptionalDate(*response, "headDate");
        record.endDate = readOptionalDate(*response, "endDate");
        flow.response = std::move(record);
    }
    flow.error = readOptionalString(object, "error");
    if (auto logs = object.optional("logs")) {
        for (const auto& log : logs->elements()) {
            flow.logs.push_back({date(log.required("date")), log.required("content").string()});
        }
    }
    flow.viewData = readViewData(object.optional("viewData"));
    return flow;
}

namespace {

// A rule record's fields before its content, in the order of the record.
struct RuleFields {
    std::string name;
    bool isEnabled = true;
    // Only a starting value: readRuleFields replaces it with the decoded filter.
    UserFlowRuleFilter filter = UserFlowRuleFilter::all();
    // A set, so repeated ids collapse: [3,3,1] is held as 1 and 3, and is written back in that
    // order.
    std::set<std::int64_t> flowIds;
};

// Shared by decodeRule and checkRule, so that both meet the same errors in the same order before
// they come to the content.
RuleFields readRuleFields(const JSONValueReader& object) {
    RuleFields fields;
    fields.name = object.required("name").string();
    fields.isEnabled = object.required("isEnabled").boolean();
    fields.filter = UserFlowRuleFilter::decode(object.required("filter"));
    for (const auto& id : object.required("flowIds").elements()) fields.flowIds.insert(id.integer<std::int64_t>());
    return fields;
}

} // namespace

TolvanSession::Rule SessionJSONDecoder::decodeRule(const JSONValueReader& object) const {
    RuleFields fields = readRuleFields(object);
    // Decoded after the other fields, so a rule with a broken name fails before any work goes into
    // its content.
    TypedUserFlowRuleContent content = TypedUserFlowRuleContent::decode(object.required("ruleContent"));
    return TolvanSession::Rule{std::move(fields.name), fields.isEnabled, std::move(fields.filter),
                               std::move(fields.flowIds), std::move(content)};
}

void SessionJSONDecoder::checkRule(const JSONValueReader& object) const {
    // The fields are read for their errors alone and then dropped.
    readRuleFields(object);
    TypedUserFlowRuleContent::check(object.required("ruleContent"));
}

TolvanSession SessionJSONDecoder::decode(const std::function<JSONStreamResult(const JSONStreamRead&)>& readDocument,
                                         Purpose purpose, const RecordSink* sink) const {
    // The flows are read one record at a time as the text comes in; the rest of the document is
    // small and read whole once the text has been read to its end.
    std::vector<SessionFlow> records;
    JSONStreamRead read;
    read.arrayPath = {"flows"};
    read.bytesInPlace = true;
    read.laterPerElement = flowShareOnceAdded;
    // The path has a single key, so the root is the one level with members to choose from and the
    // level can be ignored. A key not named here, such as "version", never reaches the outline; a
    // new top-level member must be added here as well as read below.
    read.keep = [](std::size_t, std::string_view key) {
        return key == "filters" || key == "rules" || key == "inspectorCollapsed" ||
               key == "flowsSavedWithoutWebSocketMessages";
    };
    // Runs again if the document repeats "flows". Dropping what the earlier array gave makes the
    // last one count, as in a parsed document.
    read.arrayBegins = [&] {
        records.clear();
        if (sink) sink->begin();
    };
    // The value itself is not needed, as the reader gives access to it. A DecodingError thrown
    // from here does not end the reading; it comes back in the result.
    read.element = [&](json&, const JSONValueReader& flow) {
        if (sink) {
            sink->record(decodeFlow(flow));
        } else {
            records.push_back(decodeFlow(flow));
        }
    };
    // The callbacks above capture locals by reference and run during this call. Once it returns,
    // the text has been read to its end and the flows are complete.
    JSONStreamResult result = readDocument(read);

    const json& document = result.outline;
    const JSONValueReader root(document);
    // An array at the top level is reported as a type mismatch, and any other value that is not an
    // object as corrupted data.
    if (document.is_array()) root.failTypeMismatch("Dictionary<String, Any>");
    if (!document.is_object()) {
        root.fail(Kind::dataCorrupted, "The given data was not a JSON object.");
    }

    TolvanSession session;
    if (auto flows = root.optional("flows")) {
        flows->elements(); // an array, or the reason it is not
        // Held back until now so that text that is not JSON is reported first. It still comes
        // before errors in the filters and rules, which are read below.
        if (result.elementError) throw std::move(*result.elementError);
        // With a sink, or with the elements skipped, the records are empty here and the session
        // gets an empty list, not an absent one. The callers that want no flows reset it
        // themselves.
        session.flows = std::move(records);
    }
    if (auto filters = root.optional("filters")) {
        std::vector<TolvanSession::Filter> records;
        for (const auto& filter : filters->elements()) {
            records.push_back({filter.required("name").string(), filter.required("nspredicateData").data()});
        }
        session.filters = std::move(records);
    }
    if (auto rules = root.optional("rules")) {
        // Only a restore builds the rules, which compiles their scripts. For other purposes
        // session.rules stays absent, even when the document has rules.
        if (purpose == Purpose::restore) {
            std::vector<TolvanSession::Rule> records;
            for (const auto& rule : rules->elements()) records.push_back(decodeRule(rule));
            session.rules = std::move(records);
        } else {
            // Checked all the same: a file with a broken rule is a broken file.
            for (const auto& rule : rules->elements()) checkRule(rule);
        }
    }
    if (auto collapsed = root.optional("inspectorCollapsed")) {
        std::map<std::string, bool> sections;
        for (const auto& [key, value] : collapsed->members()) sections.emplace(std::string(key), value.boolean());
        session.inspectorCollapsed = std::move(sections);
    }
    if (auto count = root.optional("flowsSavedWithoutWebSocketMessages")) {
        session.flowsSavedWithoutWebSocketMessages = count->integer<std::int64_t>();
    }
    return session;
}

TolvanSession SessionJSONDecoder::decode(std::string_view text, Purpose purpose) const {
    return decode([&](const JSONStreamRead& read) { return readJSONStream(text, read); }, purpose);
}

TolvanSession SessionJSONDecoder::decode(std::span<const std::uint8_t> bytes, Purpose purpose) const {
    // Views the bytes as text without copying them, so they must stay in place until the call
    // returns.
    return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), purpose);
}

namespace {

// The file read as a stream, stopping when `stop` is set; its elements skipped when `skip`.
std::function<JSONStreamResult(const JSONStreamRead&)> fileReader(const std::filesystem::path& file,
                                                                  const std::atomic<bool>* stop, bool skip) {
    // The path is captured by reference, so the function answered must not outlive it. Both
    // callers use it within the call that was given the path.
    return [&file, stop, skip](const JSONStreamRead& read) {
        JSONStreamRead adjusted = read;
        adjusted.stop = stop;
        // The stream takes an empty function as the order to skip the elements, so decode's own
        // callback is never run.
        if (skip) adjusted.element = nullptr;
        return readJSONFile(file, adjusted);
    };
}

} // namespace

TolvanSession SessionJSONDecoder::decodeFile(const std::filesystem::path& file, Purpose purpose) const {
    return decode([&](const JSONStreamRead& read) { return readJSONFile(file, read); }, purpose);
}

TolvanSession SessionJSONDecoder::decodeFileToFlows(const std::filesystem::path& file, Purpose purpose,
                                                    std::vector<std::shared_ptr<Flow>>& flows,
                                                    std::size_t& failedFlow, const std::atomic<bool>* stop) const {
    // A record that cannot become a flow fails the file only once the whole document is known to
    // decode, as when every record was read first.
    std::optional<TolvanSessionDecodingError> failure;
    // The first function empties both the list and the failure, so that when "flows" is repeated,
    // a bad record of the earlier array does not fail the file.
    const RecordSink sink{[&] {
                              flows.clear();
                              failure.reset();
                          },
                          [&](SessionFlow record) {
                              // Later records are still decoded before they get here, so a
                              // DecodingError further on is found and takes precedence; they are
                              // just no longer made into flows.
                              if (failure) return;
                              try {
                                  flows.push_back(Flow::initFromSessionFlow(record));
                              } catch (const TolvanSessionDecodingError& error) {
                                  failure = error;
                                  // Every earlier record became a flow, so the size is the
                                  // position of this one: if the third record fails, two flows are
                                  // held and the position is 2.
                                  failedFlow = flows.size();
                              }
                          }};
    TolvanSession session;
    try {
        session = decode(fileReader(file, stop, false), purpose, &sink);
    } catch (...) {
        // Catches everything, a stop or a lack of memory included, so that the caller is not left
        // with part of the flows. The exception goes on unchanged.
        flows.clear();
        throw;
    }
    if (failure) {
        flows.clear();
        throw *failure;
    }
    // The records went to the sink, but decode still set an empty list if the document had
    // "flows". Resetting it makes the session say that it carries none.
    session.flows.reset();
    return session;
}

TolvanSession SessionJSONDecoder::decodeFileWithoutFlows(const std::filesystem::path& file, Purpose purpose,
                                                         const std::atomic<bool>* stop) const {
    TolvanSession session = decode(fileReader(file, stop, true), purpose);
    session.flows.reset();
    return session;
}

const SessionJSONEncoder& sessionJSONEncoder() {
    // Made on the first call, which the language makes safe even when several threads arrive at
    // once, and then shared as a constant.
    static const SessionJSONEncoder encoder;
    return encoder;
}

const SessionJSONDecoder& sessionJSONDecoder() {
    static const SessionJSONDecoder decoder;
    return decoder;
}

} // namespace Quorvel
