/*
 * Turns an HTTP archive into HAR JSON and back. For writing, the encode functions each build one
 * object of the format, and the encoder puts the text around the entries by hand, so that one
 * entry at a time is held as JSON. Reading mirrors this: the stream reader calls back for an
 * entry, and the decode functions fill the structs. Both ways, the body texts are taken out before
 * an entry is converted and put back after, an order that must stay. Keys have to match between an
 * encode function and its decode partner.
 */
#include "Quorvel/Session/HTTPArchive.h"

#include "Quorvel/Session/HARBodyText.h"
#include "Quorvel/Session/HARDate.h"
#include "Quorvel/Session/JSONCoding.h"
#include "Quorvel/Session/JSONStream.h"

#include <utility>

namespace Quorvel {

namespace {

using json = nlohmann::json;
using Entry = HTTPArchive::Log::Entry;

// Writing: optional members that are absent are left out.

template <typename T>
void put(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

template <typename T, typename Encode>
void putArray(json& object, const char* key, const std::optional<std::vector<T>>& values, Encode encode) {
    // Only an absent list is left out. An empty one is written as [], and optionalArray reads that
    // back as an empty list.
    if (!values) return;
    json array = json::array();
    for (const auto& value : *values) array.push_back(encode(value));
    object[key] = std::move(array);
}

json encodeNameValue(const std::string& name, const std::optional<std::string>& value) {
    // The name is always written, as the decoders require it; a value is written only when there
    // is one, so an empty value stays apart from none.
    json object{{"name", name}};
    put(object, "value", value);
    return object;
}

json encodeCookie(const Entry::Cookie& cookie) {
    json object = encodeNameValue(cookie.name, cookie.value);
    put(object, "path", cookie.path);
    put(object, "domain", cookie.domain);
    // formatHARDate drops the fraction, so an expiry read with one is written in whole seconds.
    if (cookie.expires) object["expires"] = formatHARDate(*cookie.expires);
    put(object, "httpOnly", cookie.httpOnly);
    put(object, "secure", cookie.secure);
    return object;
}

json encodeHeader(const Entry::HeaderItem& item) { return encodeNameValue(item.name, item.value); }

json encodeRequest(const Entry::Request& request) {
    // These two are written even when empty, because decodeRequest requires them.
    json object{{"url", request.url}, {"httpVersion", request.httpVersion}};
    put(object, "method", request.method);
    putArray(object, "cookies", request.cookies, encodeCookie);
    putArray(object, "headers", request.headers, encodeHeader);
    put(object, "headersSize", request.headerSize);
    put(object, "bodySize", request.bodySize);
    putArray(object, "queryString", request.queryString,
             [](const Entry::Request::QueryStringItem& item) { return encodeNameValue(item.name, item.value); });
    if (const auto& post = request.postData) {
        // The object is written even when nothing goes into it: {} stands for post data without
        // members, a missing postData for none.
        json postData = json::object();
        put(postData, "mimeType", post->mimeType);
        putArray(postData, "params", post->params, [](const Entry::Request::PostData::Param& param) {
            json object = encodeNameValue(param.name, param.value);
            put(object, "fileName", param.fileName);
            put(object, "contentType", param.contentType);
            return object;
        });
        put(postData, "text", post->text);
        put(postData, HARBodyText::encodingKey, post->textEncoding);
        object["postData"] = std::move(postData);
    }
    put(object, "comment", request.comment);
    return object;
}

json encodeResponse(const Entry::Response& response) {
    json object{{"httpVersion", response.httpVersion}};
    put(object, "status", response.status);
    put(object, "statusText", response.statusText);
    putArray(object, "cookies", response.cookies, encodeCookie);
    putArray(object, "headers", response.headers, encodeHeader);
    put(object, "headersSize", response.headerSize);
    put(object, "redirectURL", response.redirectURL);
    put(object, "bodySize", response.bodySize);
    if (const auto& content = response.content) {
        json contentObject = json::object();
        put(contentObject, "size", content->size);
        put(contentObject, "compression", content->compression);
        put(contentObject, "mimeType", content->mimeType);
        put(contentObject, "text", content->text);
        put(contentObject, "encoding", content->encoding);
        object["content"] = std::move(contentObject);
    }
    put(object, "comment", response.comment);
    put(object, "_error", response.error);
    return object;
}

json encodeEntry(const Entry& entry) {
    json object{{"time", entry.time}, {"request", encodeRequest(entry.request)}};
    // Unlike the optional members, a missing start is still written, as null, so the key is in
    // each entry.
    const auto& started = entry.startedDateTime.value();
    object["startedDateTime"] = started ? json(formatHARDate(*started)) : json(nullptr);
    // Only the presence of a cache member is carried: whatever it held when read is written as {}.
    if (entry.cache) object["cache"] = json::object();
    if (const auto& timings = entry.timings) {
        object["timings"] = json{{"send", timings->send}, {"wait", timings->wait}, {"receive", timings->receive}};
    }
    if (entry.response) object["response"] = encodeResponse(*entry.response);
    return object;
}

// Reading.

std::optional<std::string> optionalString(const JSONValueReader& object, std::string_view key) {
    if (auto value = object.optional(key)) return value->string();
    return std::nullopt;
}

template <std::integral T>
std::optional<T> optionalInteger(const JSONValueReader& object, std::string_view key) {
    if (auto value = object.optional(key)) return value->integer<T>();
    return std::nullopt;
}

// A member older readers skipped and other tools may fill as they like: only a text is read.
std::optional<std::string> lenientString(const JSONValueReader& object, std::string_view key) {
    auto value = object.optional(key);
    // A number or an object here counts as absent, where optionalString would ask it for a string.
    if (!value || !value->isString()) return std::nullopt;
    return value->string();
}

std::optional<bool> optionalBoolean(const JSONValueReader& object, std::string_view key) {
    if (auto value = object.optional(key)) return value->boolean();
    return std::nullopt;
}

FlowDate readDate(const JSONValueReader& value) {
    const std::string text = value.string();
    auto date = parseHARDate(text);
    // fail must not return, since the next line reads the date unchecked.
    if (!date) value.fail(DecodingError::Kind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
    return *date;
}

template <typename T, typename Decode>
std::optional<std::vector<T>> optionalArray(const JSONValueReader& object, std::string_view key, Decode decode) {
    auto value = object.optional(key);
    if (!value) return std::nullopt;
    std::vector<T> out;
    for (const auto& element : value->elements()) out.push_back(decode(element));
    return out;
}

Entry::HeaderItem decodeHeader(const JSONValueReader& object) {
    return {object.required("name").string(), optionalString(object, "value")};
}

Entry::Cookie decodeCookie(const JSONValueReader& object) {
    Entry::Cookie cookie;
    cookie.name = object.required("name").string();
    cookie.value = optionalString(object, "value");
    cookie.path = optionalString(object, "path");
    cookie.domain = optionalString(object, "domain");
    // An expiry that is present must be a date parseHARDate takes; "Thu, 01 Jan 1970" is an error,
    // not an absent date.
    if (auto expires = object.optional("expires")) cookie.expires = readDate(*expires);
    cookie.httpOnly = optionalBoolean(object, "httpOnly");
    cookie.secure = optionalBoolean(object, "secure");
    return cookie;
}

Entry::Request decodeRequest(const JSONValueReader& object) {
    Entry::Request request;
    request.method = optionalString(object, "method");
    request.url = object.required("url").string();
    request.httpVersion = object.required("httpVersion").string();
    request.cookies = optionalArray<Entry::Cookie>(object, "cookies", decodeCookie);
    request.headers = optionalArray<Entry::HeaderItem>(object, "headers", decodeHeader);
    // Signed, because HAR writes -1 for a size that is not known.
    request.headerSize = optionalInteger<std::int64_t>(object, "headersSize");
    request.bodySize = optionalInteger<std::int64_t>(object, "bodySize");
    request.queryString = optionalArray<Entry::Request::QueryStringItem>(object, "queryString", [](const auto& item) {
        return Entry::Request::QueryStringItem{item.required("name").string(), optionalString(item, "value")};
    });
    if (auto post = object.optional("postData")) {
        Entry::Request::PostData postData;
        postData.mimeType = optionalString(*post, "mimeType");
        postData.params = optionalArray<Entry::Request::PostData::Param>(*post, "params", [](const auto& param) {
            return Entry::Request::PostData::Param{param.required("name").string(), optionalString(param, "value"),
                                                   optionalString(param, "fileName"),
                                                   optionalString(param, "contentType")};
        });
        // Under HARJSONDecoder::decode this reads the empty text that takeText left; the real one
        // is set after decodeEntry returns.
        postData.text = optionalString(*post, "text");
        postData.textEncoding = lenientString(*post, HARBodyText::encodingKey);
        request.postData = std::move(postData);
    }
    request.comment = lenientString(object, "comment");
    return request;
}

Entry::Response decodeResponse(const JSONValueReader& object) {
    Entry::Response response;
    response.httpVersion = object.required("httpVersion").string();
    response.status = optionalInteger<std::uint32_t>(object, "status");
    response.statusText = optionalString(object, "statusText");
    response.cookies = optionalArray<Entry::Cookie>(object, "cookies", decodeCookie);
    response.headers = optionalArray<Entry::HeaderItem>(object, "headers", decodeHeader);
    response.headerSize = optionalInteger<std::int64_t>(object, "headersSize");
    response.redirectURL = optionalString(object, "redirectURL");
    response.bodySize = optionalInteger<std::int64_t>(object, "bodySize");
    if (auto contentObject = object.optional("content")) {
        Entry::Response::Content content;
        content.size = optionalInteger<std::int64_t>(*contentObject, "size");
        content.compression = optionalInteger<std::int64_t>(*contentObject, "compression");
        content.mimeType = optionalString(*contentObject, "mimeType");
        content.text = optionalString(*contentObject, "text");
        content.encoding = optionalString(*contentObject, "encoding");
        response.content = std::move(content);
    }
    response.comment = lenientString(object, "comment");
    response.error = lenientString(object, "_error");
    return response;
}

Entry decodeEntry(const JSONValueReader& object) {
    Entry entry;
    if (auto started = object.optional("startedDateTime")) {
        entry.startedDateTime = Nullable<FlowDate>::some(readDate(*started));
    }
    entry.time = object.required("time").number();
    if (object.optional("cache")) entry.cache = Entry::Cache{};
    if (auto timings = object.optional("timings")) {
        // The timings may be missing as a whole, but when present need all three numbers. The
        // braces evaluate from left to right, so a fault in send is the first to be reported.
        entry.timings = Entry::Timings{timings->required("send").number(), timings->required("wait").number(),
                                       timings->required("receive").number()};
    }
    entry.request = decodeRequest(object.required("request"));
    if (auto response = object.optional("response")) entry.response = decodeResponse(*response);
    return entry;
}

} // namespace

// Two entries give {"log":{"creator":{...},"entries":[first,second],"version":...}}. The keys are
// in alphabetical order, the one nlohmann::json keeps them in by default. The output leaves in
// pieces, so if the source throws midway, `out` has already had the beginning.
void HARJSONEncoder::encode(const HTTPArchive::Log& log, const EntrySource& entries, const Output& out) const {
    // Written by hand around the entries, members in the order a whole document is dumped in.
    out(R"({"log":{)");
    if (const auto& creator = log.creator) {
        json creatorObject = json::object();
        put(creatorObject, "name", creator->name);
        put(creatorObject, "version", creator->version);
        out(R"("creator":)");
        dumpJSONDocument(creatorObject, out);
        out(",");
    }
    out(R"("entries":[)");
    bool first = true;
    // The source calls this once per entry, and the entry is changed: its texts are moved out. A
    // source must pass entries it can spare.
    entries([&](Entry& entry) {
        // The bodies' texts are most of an entry: moved into its JSON, not copied.
        std::optional<std::string> postText;
        std::optional<std::string> contentText;
        if (entry.request.postData) postText = std::exchange(entry.request.postData->text, std::nullopt);
        if (entry.response && entry.response->content) {
            contentText = std::exchange(entry.response->content->text, std::nullopt);
        }
        // Built without the texts, which then go straight into the finished JSON. The objects they
        // go into exist, since a text was found only where postData or content was set.
        json object = encodeEntry(entry);
        if (postText) object["request"]["postData"]["text"] = std::move(*postText);
        if (contentText) object["response"]["content"]["text"] = std::move(*contentText);
        // Texts left to the writer go into the file as they are made, never whole.
        JSONPieceStrings pieces;
        // A bodyText wins over a plain text, as it overwrites the member. What add returns holds
        // the place in the JSON until dumpJSONDocument, given the same pieces, writes the text
        // there.
        if (const auto& post = entry.request.postData; post && post->bodyText) {
            const auto& text = *post->bodyText;
            object["request"]["postData"]["text"] = pieces.add(text.bytes(), text.form, text.charset);
        }
        if (entry.response && entry.response->content && entry.response->content->bodyText) {
            const auto& text = *entry.response->content->bodyText;
            object["response"]["content"]["text"] = pieces.add(text.bytes(), text.form, text.charset);
        }
        // The comma goes before each entry but the first, so the last one need not be known as
        // such, and no entries give [].
        if (!first) out(",");
        first = false;
        dumpJSONDocument(object, pieces, out);
    });
    out(R"(],"version":)");
    dumpJSONDocument(json(log.version), out);
    out("}}");
}

std::string HARJSONEncoder::encode(const HTTPArchive& archive) const {
    std::string text;
    encode(
        archive.log,
        [&](const std::function<void(Entry&)>& write) {
            // Takes a copy of each entry, since the callback strips the texts from the one it is
            // given and the archive must stay whole.
            for (Entry entry : archive.log.entries) write(entry);
        },
        [&](std::string_view piece) { text.append(piece); });
    return text;
}

// readDocument gets the callbacks in `read` and runs them while it parses. Entries leave through
// the sink one by one, and the rest of the log is the return value. The callbacks hold references
// to this call's arguments and must not be kept after it.
HTTPArchive::Log HARJSONDecoder::decode(const std::function<JSONStreamResult(const JSONStreamRead&)>& readDocument,
                                        const EntrySink& entries, bool bytesInPlace) const {
    // The entries are read one at a time as the text comes in; the rest of the log is small.
    JSONStreamRead read;
    read.arrayPath = {"log", "entries"};
    read.laterPerElement = flowShareOnceAdded;
    // Level 1 is inside "log". Members other than these two and the entries, such as "pages" or
    // "browser", are not asked for.
    read.keep = [](std::size_t level, std::string_view key) { return level == 1 && (key == "version" || key == "creator"); };
    read.arrayBegins = entries.begin;
    read.bytesInPlace = bytesInPlace;
    read.element = [&](json& value, const JSONValueReader& reader) {
        // The bodies' texts are most of an entry: they are moved into the entry, not copied. An
        // empty text stands in for each while the entry is read.
        const auto takeText = [&](std::initializer_list<const char*> path) -> std::optional<json> {
            json* at = &value;
            // Follows the keys down, such as request, postData, text, and gives up where one is
            // missing or its parent is no object. The value then stays as it was, for decodeEntry
            // to accept or refuse.
            for (const char* key : path) {
                if (!at->is_object()) return std::nullopt;
                const auto found = at->find(key);
                if (found == at->end()) return std::nullopt;
                at = &*found;
            }
            // A number or other kind is left in place as well, so that optionalString gets to
            // judge it.
            if (!at->is_string() && !JSONValueReader(*at).isDecodedBase64()) return std::nullopt;
            return std::exchange(*at, json(std::string()));
        };
        std::optional<json> postText = takeText({"request", "postData", "text"});
        std::optional<json> contentText = takeText({"response", "content", "text"});
        // Comes after both takeText calls, else the texts would be copied. If this throws, the
        // sink does not get the entry.
        Entry entry = decodeEntry(reader);
        if (postText) {
            // Post data has no Base64 of its own: a text that only looks like it is its text.
            entry.request.postData->text = postText->is_string() ? std::move(postText->get_ref<std::string&>())
                                                                 : JSONValueReader(*postText).string();
        }
        if (contentText) {
            // Response and content are set here: takeText got a text only by passing through both.
            auto& content = *entry.response->content;
            if (contentText->is_string()) {
                content.text = std::move(contentText->get_ref<std::string&>());
            } else {
                // Drops the empty text decodeEntry read in its place, so that only textBytes holds
                // the body.
                content.text.reset();
                content.textBytes = JSONValueReader(*contentText).data();
            }
        }
        entries.entry(std::move(entry));
    };
    read.kept = [&](std::size_t level, std::string_view key, const json& value) {
        // Checked with the rest of the log once the whole text is read.
        if (level != 1 || key != "creator" || !entries.creator || !value.is_object()) return;
        HTTPArchive::Log::Creator creator;
        // Given out early with the name alone; a name that is no string is passed over until the
        // check after the read.
        if (auto name = value.find("name"); name != value.end() && name->is_string()) creator.name = name->get<std::string>();
        entries.creator(creator);
    };
    JSONStreamResult result = readDocument(read);

    const JSONValueReader root(result.outline);
    const JSONValueReader log = root.required("log");
    HTTPArchive::Log archiveLog;
    archiveLog.version = log.required("version").string();
    if (auto creator = log.optional("creator")) {
        archiveLog.creator = HTTPArchive::Log::Creator{optionalString(*creator, "name"), optionalString(*creator, "version")};
    }
    log.required("entries").elements(); // an array, or the reason it is not
    // Thrown last: a missing version, a bad creator or entries that are no array are reported
    // before a bad entry. Entries already read have reached the sink by then.
    if (result.elementError) throw std::move(*result.elementError);
    return archiveLog;
}

HTTPArchive HARJSONDecoder::decode(std::string_view text) const {
    std::vector<Entry> entries;
    // The start of an array empties the list, so if one starts more than once, only the last one's
    // entries stay.
    const EntrySink sink{[&] { entries.clear(); }, [&](Entry entry) { entries.push_back(std::move(entry)); }};
    HTTPArchive archive;
    archive.log = decode([&](const JSONStreamRead& read) { return readJSONStream(text, read); }, sink, false);
    archive.log.entries = std::move(entries);
    return archive;
}

void HARJSONDecoder::decodeFile(const std::filesystem::path& file, const EntrySink& entries) const {
    // The returned log is dropped after its checks: a caller gets the creator through the sink,
    // and the version not at all.
    decode([&](const JSONStreamRead& read) { return readJSONFile(file, read); }, entries, true);
}

const HARJSONEncoder& harJSONEncoder() {
    // Made on the first call, which C++ lets only one thread do, and shared from then on.
    static const HARJSONEncoder encoder;
    return encoder;
}

const HARJSONDecoder& harJSONDecoder() {
    static const HARJSONDecoder decoder;
    return decoder;
}

} // namespace Quorvel
