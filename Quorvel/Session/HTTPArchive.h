#pragma once

#include "CoreTolvan/Util/SharedBytes.h"
#include "Quorvel/Core/FlowDate.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/Nullable.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

class Flow;
class FlowHttpRequest;
class FlowHttpResponse;

// An HTTP Archive (HAR 1.1 or 1.2) document: the subset the application writes and reads. Plain
// values; absent optional members are left out when written. Coded by harJSONEncoder and
// harJSONDecoder.
struct HTTPArchive {
    // The "comment" of a request or response whose body was not kept for want of memory, written
    // with "bodySize" -1 (not available) and no body. Other tools write -1 for reasons of their
    // own: an entry is read back as not kept only with this comment too.
    static constexpr std::string_view bodyNotKeptComment = "The body was not kept for want of memory.";
    // The same for a body that went to the client as it came and was not kept; its content's
    // "size" says how large it was, or -1 when that is not known. This text is for one past the
    // stream threshold; one let go for want of memory says so (streamedComment).
    static constexpr std::string_view bodyStreamedComment = "The body was streamed and not kept.";
    static std::string streamedComment(FlowHttpMessageBody::StreamedReason reason);
    // The comment of a body that holds only what had arrived when its exchange ended before the
    // rest came; the response's "_error" says how it ended.
    static constexpr std::string_view bodyCutShortComment =
        "The exchange ended before the whole body arrived; this is what had arrived.";
    // The comment of a message exported while its body was still on its way, written with what
    // had arrived (nothing: "bodySize" 0); and of one whose exchange ended before its body came.
    static constexpr std::string_view bodyReceivingComment =
        "The body was still being received when the flow was exported; this is what had arrived.";
    static constexpr std::string_view bodyNotArrivedComment = "The exchange ended before the body arrived.";

    // How a document is built from flows.
    struct ExportOptions {
        enum class BinaryOption { exclude, include };
        // v1_2 carries whether binary response bodies are written; v1_1 never writes them.
        struct Version {
            enum class Number { v1_1, v1_2 };
            Number number = Number::v1_2;
            BinaryOption binaryOption = BinaryOption::exclude;

            static Version v1_1() { return {Number::v1_1, BinaryOption::exclude}; }
            static Version v1_2(BinaryOption binaryOption) { return {Number::v1_2, binaryOption}; }
            bool includesBinary() const { return number == Number::v1_2 && binaryOption == BinaryOption::include; }
            // "1.1" or "1.2".
            std::string_view text() const { return number == Number::v1_1 ? "1.1" : "1.2"; }
            bool operator==(const Version&) const = default;
        };

        Version version;
        bool operator==(const ExportOptions&) const = default;
    };

    // A body's text in an entry made for writing: the body, and how its bytes become the text.
    // The writer (HARJSONEncoder) makes the text a piece at a time as it writes it, so that no
    // whole copy of a body's text is ever held.
    struct BodyText {
        std::shared_ptr<const FlowHttpMessageBody> body;
        JSONPieceStrings::Form form = JSONPieceStrings::Form::text;
        const CoreTolvan::Charset* charset = nullptr; // for JSONPieceStrings::Form::charset

        // The bytes `form` reads: the body's decoded text for `text`, its bytes otherwise.
        std::string_view bytes() const;
        std::string make() const { return JSONPieceStrings::make(bytes(), form, charset); }
        bool operator==(const BodyText&) const = default;
    };
    // How entries made from flows hold their bodies' texts: whole, or as BodyText for the writer.
    enum class BodyTexts { whole, deferred };

    struct Log {
        struct Creator {
            std::optional<std::string> name;
            std::optional<std::string> version;
            bool operator==(const Creator&) const = default;
        };

        // One exchange.
        struct Entry {
            // No members: written as {}, and any value is accepted when read.
            struct Cache {
                bool operator==(const Cache&) const = default;
            };

            // Milliseconds.
            struct Timings {
                double send = -1;
                double wait = -1;
                double receive = -1;
                bool operator==(const Timings&) const = default;
            };

            struct HeaderItem {
                std::string name;
                std::optional<std::string> value;
                bool operator==(const HeaderItem&) const = default;
            };

            struct Cookie {
                std::string name;
                std::optional<std::string> value;
                std::optional<std::string> path;
                std::optional<std::string> domain;
                std::optional<FlowDate> expires;
                std::optional<bool> httpOnly;
                std::optional<bool> secure;
                bool operator==(const Cookie&) const = default;
            };

            struct Request {
                struct QueryStringItem {
                    std::string name;
                    std::optional<std::string> value;
                    bool operator==(const QueryStringItem&) const = default;
                };

                struct PostData {
                    struct Param {
                        std::string name;
                        std::optional<std::string> value;
                        std::optional<std::string> fileName;
                        std::optional<std::string> contentType;
                        bool operator==(const Param&) const = default;
                    };

                    std::optional<std::string> mimeType;
                    std::optional<std::vector<Param>> params;
                    std::optional<std::string> text;
                    // "_textEncoding": "ISO-8859-1" when `text` is the bytes one character each
                    // (see HARBodyText).
                    std::optional<std::string> textEncoding;
                    // In place of `text` in an entry made for writing (BodyTexts::deferred).
                    std::optional<BodyText> bodyText = std::nullopt;
                    bool operator==(const PostData&) const = default;
                };

                std::optional<std::string> method;
                std::string url;
                std::string httpVersion;
                std::optional<std::vector<Cookie>> cookies;
                std::optional<std::vector<HeaderItem>> headers;
                std::optional<std::int64_t> headerSize; // "headersSize"
                std::optional<std::int64_t> bodySize;
                std::optional<std::vector<QueryStringItem>> queryString;
                std::optional<PostData> postData;
                std::optional<std::string> comment;

                // Nothing while the request's body has not arrived.
                static std::optional<Request> initWithRequest(const FlowHttpRequest& request,
                                                              BodyTexts texts = BodyTexts::whole);
                bool operator==(const Request&) const = default;
            };

            struct Response {
                struct Content {
                    std::optional<std::int64_t> size;
                    std::optional<std::int64_t> compression;
                    std::optional<std::string> mimeType;
                    std::optional<std::string> text;
                    // "base64" marks `text` as the Base64 of the body bytes.
                    std::optional<std::string> encoding;
                    // In place of `text` in an entry made for writing (BodyTexts::deferred).
                    std::optional<BodyText> bodyText = std::nullopt;
                    // In place of `text` in an entry read from a file, when it is long strict
                    // Base64: the bytes it stands for, decoded as it was read.
                    std::optional<CoreTolvan::SharedBytes> textBytes = std::nullopt;
                    bool operator==(const Content&) const = default;
                };

                std::string httpVersion;
                std::optional<std::uint32_t> status;
                std::optional<std::string> statusText;
                std::optional<std::vector<Cookie>> cookies;
                std::optional<std::vector<HeaderItem>> headers;
                std::optional<std::int64_t> headerSize; // "headersSize"
                std::optional<std::string> redirectURL;
                std::optional<std::int64_t> bodySize;
                std::optional<Content> content;
                std::optional<std::string> comment;
                // "_error", where browsers write it too: why the exchange failed, as its flow says.
                std::optional<std::string> error;

                // What a flow without a response is written with: status 0, sizes -1. Made once.
                static const Response& placeholder();
                // Nothing while the body has not arrived, or for a body without text when the
                // version writes no binary bodies (the flow is then left out).
                static std::optional<Response> initWithResponse(const FlowHttpResponse& response,
                                                                ExportOptions::Version version,
                                                                BodyTexts texts = BodyTexts::whole);
                bool operator==(const Response&) const = default;
            };

            // Always written, a date wherever the export makes the entry; absent and null read alike.
            Nullable<FlowDate> startedDateTime = Nullable<FlowDate>::null();
            double time = -1; // milliseconds
            std::optional<Cache> cache;
            std::optional<Timings> timings;
            Request request;
            std::optional<Response> response;

            // Nothing only for a flow whose response body has no text, in a version that writes
            // no binary bodies. A message whose body has not arrived goes without it, its comment
            // saying why; a flow without a response goes with the placeholder.
            static std::optional<Entry> initWithFlow(const Flow& flow, ExportOptions::Version version,
                                                     BodyTexts texts = BodyTexts::whole);
            bool operator==(const Entry&) const = default;
        };

        std::string version;
        std::optional<Creator> creator;
        std::vector<Entry> entries;
        bool operator==(const Log&) const = default;
    };

    Log log;

    // One entry per exportable flow (see Entry::initWithFlow), in the order given; never fails.
    static HTTPArchive initWithFlows(const std::vector<std::shared_ptr<Flow>>& flows, ExportOptions options);
    // The log of such a document without its entries: its version and creator.
    static Log initLog(ExportOptions options);
    // One live flow per entry, in order, without ids in a store yet: each entry becomes a session
    // flow record, its dates are filled in from its start date and timings, and the record
    // becomes a flow. An entry without a usable response gives a flow with an error instead.
    std::vector<std::shared_ptr<Flow>> makeFlows() const;
    // The flow of one entry, as makeFlows makes it.
    static std::shared_ptr<Flow> makeFlow(const Log::Entry& entry, bool sizesCountBytes = false);
    // Whether a document's request sizes ("bodySize") count the bytes its texts stand for, which
    // can tell texts apart that two readings give: in the documents this program writes.
    // Browsers' need not (one counts a request's UTF-16 units). A content's "size" counts bytes
    // in every document.
    static bool sizesCountBytes(const std::optional<Log::Creator>& creator);
    // The flows of a HAR file, read as a stream: each entry becomes its flow and is let go before
    // the next is read. Fails as harJSONDecoder does, and as TolvanSession::initFromFile when the
    // file cannot be read or would not fit in memory; nothing is kept then.
    static std::vector<std::shared_ptr<Flow>> flowsFromFile(const std::filesystem::path& file);

    bool operator==(const HTTPArchive&) const = default;
};

// The shared HAR writer: compact JSON, dates as "2019-03-04T05:06:07Z", ill-formed UTF-8 written
// as U+FFFD. Made once; stateless.
class HARJSONEncoder {
public:
    using Output = std::function<void(std::string_view)>;
    // Hands the entries to `write` one at a time, in order; each may be taken apart as it is
    // written. The bodies of their BodyTexts must live until it returns.
    using EntrySource = std::function<void(const std::function<void(HTTPArchive::Log::Entry&)>& write)>;

    std::string encode(const HTTPArchive& archive) const;
    // The document of `log` in pieces, with the entries of `entries` in place of the log's own:
    // each is encoded, handed to `out` and let go before the next, so that only one entry is held
    // encoded at a time, whatever their number.
    void encode(const HTTPArchive::Log& log, const EntrySource& entries, const Output& out) const;
};

// The shared HAR reader, with the platform decoder's rules (see JSONValueReader); fails as a
// whole with a DecodingError. Dates are read by parseHARDate.
class HARJSONDecoder {
public:
    // Where the entries of a document go, one at a time, in order. `begin` says that an entries
    // array begins: a later "entries" (or "log") replaces what an earlier one gave.
    struct EntrySink {
        std::function<void()> begin;
        std::function<void(HTTPArchive::Log::Entry entry)> entry;
        // The log's creator, as soon as it is read: before the entries in the files this program
        // writes. Optional.
        std::function<void(const HTTPArchive::Log::Creator& creator)> creator = nullptr;
    };

    HTTPArchive decode(std::string_view text) const;
    // The file read as a stream, its entries handed to `entries` as they are read, long Base64
    // content texts as their bytes (Content::textBytes); throws
    // std::system_error, FileTooLargeError or DecodingError, the last once the whole text has
    // been read.
    void decodeFile(const std::filesystem::path& file, const EntrySink& entries) const;
    HTTPArchive decode(std::span<const std::uint8_t> bytes) const {
        return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    // `bytesInPlace`: long Base64 content texts are read as their bytes (Content::textBytes).
    HTTPArchive::Log decode(const std::function<JSONStreamResult(const JSONStreamRead&)>& readDocument,
                            const EntrySink& entries, bool bytesInPlace) const;
};

const HARJSONEncoder& harJSONEncoder();
const HARJSONDecoder& harJSONDecoder();

} // namespace Quorvel
