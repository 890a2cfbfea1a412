#pragma once

#include "CoreTolvan/HTTP/TextEncoding.h"
#include "CoreTolvan/Util/SharedBytes.h"
#include "Quorvel/Core/BodyContent.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// The body of a request or a response (Flow::HttpMessage::Body): its bytes with every reading of
// them (decoded text, JSON value, form fields) made once: the JSON value when it is first asked
// for, from any thread (the proxy makes every body, few are ever read as JSON), the others when
// the body is made. A changed body is a new object; only `savedPath` changes in place.
//
// Copies made with initCopying share the readings, which never change, so the proxy-side body
// and its window-side copy hold the bytes once.
class FlowHttpMessageBody {
public:
    using Bytes = std::vector<std::uint8_t>;
    using QueryItems = BodyContent::QueryItems;

    // Bodies nest JSON no deeper than this; deeper text gets no JSON reading, so that nothing
    // walking the value recursively can run out of stack.
    static constexpr std::size_t maximumJsonDepth = BodyContent::maximumJsonDepth;

    // The designated maker: `string` is the decoded text, if any. The JSON reading is made when
    // the MIME type contains "json" or begins with "text/plain" (any case) and the bytes parse;
    // the form reading when the MIME type is the form type (any case) and the text is a valid,
    // non-empty query.
    static std::shared_ptr<FlowHttpMessageBody> initWithData(Bytes data, std::optional<std::string> string,
                                                             std::optional<std::string_view> mime);
    // The value serialized as compact JSON, its text decoded with the encoding (then UTF-8); its
    // JSON reading is that text parsed again, on first use. Nothing, with the reason in `error`,
    // when the value does not serialize.
    static std::shared_ptr<FlowHttpMessageBody> initWithJson(const nlohmann::json& value,
                                                             std::optional<CoreTolvan::TextEncoding> encoding,
                                                             std::string* error = nullptr);
    // The same for a JSON document given as its text (BodyContent::jsonText), taken as its bytes
    // without a copy.
    static std::shared_ptr<FlowHttpMessageBody> initWithJsonText(CoreTolvan::SharedBytes text,
                                                                 std::optional<CoreTolvan::TextEncoding> encoding);
    // The items written as a form text, encoded with the encoding (then UTF-8, then no bytes).
    static std::shared_ptr<FlowHttpMessageBody> initWithForm(QueryItems items,
                                                             std::optional<CoreTolvan::TextEncoding> encoding);
    // initWithContent for data content, sharing the bytes without a copy.
    static std::shared_ptr<FlowHttpMessageBody> initWithDataContent(CoreTolvan::SharedBytes data,
                                                                    std::optional<std::string_view> mime,
                                                                    std::optional<CoreTolvan::TextEncoding> encoding);
    // Same readings, cut short when the body is; no saved path.
    static std::shared_ptr<FlowHttpMessageBody> initCopying(const FlowHttpMessageBody& body);
    // A body made from a content: data decoded with the encoding (UTF-8 when none is given, no
    // second try), text encoded with it (then UTF-8, then no bytes), JSON and form as above.
    // Nothing, with the reason in `error`, for a JSON value that does not serialize.
    static std::shared_ptr<FlowHttpMessageBody> initWithContent(const BodyContent& content,
                                                                std::optional<std::string_view> mime,
                                                                std::optional<CoreTolvan::TextEncoding> encoding,
                                                                std::string* error = nullptr);

    // What let a streamed body go: it grew past the stream threshold, memory could not be spared
    // for it, or nothing that is known (streamed as the settings say, with no threshold to keep
    // it within).
    enum class StreamedReason { unknown, threshold, wantOfMemory };

    // The shared empty bodies of a streamed response (one for each reason it was not kept) and of
    // an upgraded one, and of a message whose body was not kept for want of memory, told apart
    // from every other body by identity alone.
    static const std::shared_ptr<FlowHttpMessageBody>& streamed(StreamedReason reason = StreamedReason::unknown);
    static const std::shared_ptr<FlowHttpMessageBody>& upgraded();
    static const std::shared_ptr<FlowHttpMessageBody>& notKept();
    // Whatever the reason.
    bool isStreamedMarker() const { return streamedReason().has_value(); }
    std::optional<StreamedReason> streamedReason() const;
    bool isUpgradedMarker() const { return this == upgraded().get(); }
    bool isNotKeptMarker() const { return this == notKept().get(); }
    bool isMarker() const { return isStreamedMarker() || isUpgradedMarker() || isNotKeptMarker(); }
    // What the views and the exports say where a body that was not kept would be.
    static constexpr std::string_view notKeptText = "Not kept for want of memory";
    // The same for a body that went to the client as it came and was not kept.
    static constexpr std::string_view streamedText = "Streamed and not kept";
    // What let a streamed body go, to follow "streamed" in a sentence: " for want of memory", or
    // nothing: the stream threshold is what a streamed body without a reason of its own passed.
    static std::string_view streamedWhy(StreamedReason reason);

    // A body that holds what had arrived when its exchange ended before the rest came (the
    // server closed, a timeout, the client left, the proxy stopped): its flow's error says how.
    static std::shared_ptr<FlowHttpMessageBody> initCutShort(CoreTolvan::SharedBytes data,
                                                             std::optional<std::string_view> mime,
                                                             std::optional<CoreTolvan::TextEncoding> encoding);
    bool isCutShort() const { return readings_->cutShort; }

    const Bytes& data() const { return readings_->data; }
    // The same bytes, to be held past this body without a copy.
    const CoreTolvan::SharedBytes& sharedData() const { return readings_->data; }
    // The decoded text; nothing when the bytes did not decode. Valid while the body lives.
    std::optional<std::string_view> string() const;
    const std::optional<nlohmann::json>& json() const;
    // Whether json() answers at once: the reading was given, is never made from the bytes, or has
    // been made. Otherwise the first call parses the bytes, which takes a while for large bodies.
    bool isJsonReady() const;
    // The text the JSON reading is made of, for a JSON parser of another's (a script's) to read
    // without the reading itself: the bytes, a leading UTF-8 byte order mark left out, when the
    // body may have a reading at all (its MIME type, well-formed UTF-8, nesting within
    // maximumJsonDepth). Whether the text parses is the parser's to say. Valid while the body lives.
    std::optional<std::string_view> jsonSource() const;
    const std::optional<QueryItems>& form() const { return readings_->form; }
    std::int64_t size() const { return static_cast<std::int64_t>(readings_->data.size()); }

    std::optional<std::string> savedPath() const;
    void setSavedPath(std::optional<std::string> path);

    // The body in its most structured reading: form items, else the JSON value, else the text,
    // else the bytes.
    BodyContent bodyContent() const;

    // Whether giving this content to a message whose body is this one would leave the body as
    // it is: the content equals this body's most structured reading. Such a content keeps the
    // bytes as they came instead of being written anew.
    bool isUnchangedBy(const BodyContent& content) const;

private:
    struct Key {};
    // A value given when the body is made, or one parsed from the bytes on first use.
    struct JsonReading {
        mutable std::optional<nlohmann::json> value;
        bool parseOnUse = false;
        mutable std::once_flag parsed;
        mutable std::atomic<bool> isParsed = false;

        JsonReading() = default;
        // Moved only while the readings are being made, before anyone can have asked.
        JsonReading(JsonReading&& other) noexcept : value(std::move(other.value)), parseOnUse(other.parseOnUse) {}
    };
    struct Readings {
        // Shared with the engine's request or response the body was read from.
        CoreTolvan::SharedBytes data;
        // The decoded text when it differs from the bytes; empty when `stringIsData` or no text.
        std::string ownString;
        bool hasString = false;
        bool stringIsData = false;
        bool cutShort = false;
        JsonReading json;
        std::optional<QueryItems> form;
    };

    static std::shared_ptr<FlowHttpMessageBody> make(Readings readings, std::optional<std::string_view> mime);
    static Readings dataReadings(CoreTolvan::SharedBytes data, std::optional<CoreTolvan::TextEncoding> encoding);
    static std::shared_ptr<FlowHttpMessageBody> wrap(std::shared_ptr<const Readings> readings);

    std::shared_ptr<const Readings> readings_;
    // Rarely set: kept out of line so that every body stays small.
    std::unique_ptr<std::string> savedPath_;

public:
    // Use the makers above.
    FlowHttpMessageBody(Key, std::shared_ptr<const Readings> readings) : readings_(std::move(readings)) {}
};

} // namespace Quorvel
