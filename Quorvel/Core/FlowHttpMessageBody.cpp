#include "Quorvel/Core/FlowHttpMessageBody.h"

#include "Quorvel/Core/FlowText.h"

#include <algorithm>

namespace Quorvel {

using CoreTolvan::TextEncoding;

namespace {

std::optional<std::vector<std::uint8_t>> encodeWithFallback(std::string_view text, std::optional<TextEncoding> encoding) {
    if (encoding) {
        if (auto bytes = CoreTolvan::encodeText(text, *encoding)) return bytes;
    }
    return CoreTolvan::encodeText(text, TextEncoding::utf8);
}

} // namespace

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::wrap(std::shared_ptr<const Readings> readings) {
    return std::make_shared<FlowHttpMessageBody>(Key{}, std::move(readings));
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::make(Readings readings, std::optional<std::string_view> mime) {
    // Empty bodies are common (every GET) and all read alike: they share one set of readings.
    if (readings.data.empty() && !readings.cutShort && readings.stringIsData && !readings.json.value && !readings.form) {
        static const auto empty = [] {
            Readings none;
            none.hasString = true;
            none.stringIsData = true;
            return std::make_shared<const Readings>(std::move(none));
        }();
        return wrap(empty);
    }
    if (mime) {
        const std::string lower = FlowText::asciiLowercase(*mime);
        if (lower.find("json") != std::string::npos || lower.starts_with("text/plain")) readings.json.parseOnUse = true;
        if (lower == "application/x-www-form-urlencoded" && readings.hasString) {
            const std::string_view text =
                readings.stringIsData ? FlowText::asText(readings.data) : std::string_view(readings.ownString);
            if (!text.empty()) {
                if (auto items = FlowText::parseFormText(text); items && !items->empty()) {
                    QueryItems form;
                    form.reserve(items->size());
                    for (auto& item : *items) {
                        form.push_back(std::make_shared<const CoreTolvan::FlowURL::QueryItem>(std::move(item.name),
                                                                                             std::move(item.value)));
                    }
                    readings.form = std::move(form);
                }
            }
        }
    }
    return wrap(std::make_shared<const Readings>(std::move(readings)));
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initWithData(Bytes data, std::optional<std::string> string,
                                                                       std::optional<std::string_view> mime) {
    Readings readings;
    readings.data = std::move(data);
    if (string) {
        readings.hasString = true;
        if (FlowText::asText(readings.data) == *string) {
            readings.stringIsData = true;
        } else {
            readings.ownString = std::move(*string);
        }
    }
    return make(std::move(readings), mime);
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initWithJson(const nlohmann::json& value,
                                                                       std::optional<TextEncoding> encoding,
                                                                       std::string* error) {
    if (!BodyContent::isSerializableJson(value)) {
        if (error) *error = "The value cannot be written as JSON.";
        return nullptr;
    }
    return initWithJsonText(FlowText::toBytes(value.dump()), encoding);
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initWithJsonText(CoreTolvan::SharedBytes text,
                                                                           std::optional<TextEncoding> encoding) {
    Readings readings;
    readings.data = std::move(text);
    // A JSON writer's text is well-formed UTF-8: in UTF-8 it is its own decoded text.
    if (!encoding || *encoding == TextEncoding::utf8) {
        readings.hasString = true;
        readings.stringIsData = true;
    } else {
        std::optional<std::string> decoded = CoreTolvan::decodeText(readings.data, *encoding);
        if (!decoded) decoded = CoreTolvan::decodeText(readings.data, TextEncoding::utf8);
        if (decoded) {
            readings.hasString = true;
            if (*decoded == FlowText::asText(readings.data)) {
                readings.stringIsData = true;
            } else {
                readings.ownString = std::move(*decoded);
            }
        }
    }
    // Read back from the bytes when asked, as equal as the value: a copy kept here would be many
    // times the size of the text, and most bodies a rule writes are sent on and never read again.
    readings.json.parseOnUse = true;
    return wrap(std::make_shared<const Readings>(std::move(readings)));
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initWithForm(QueryItems items,
                                                                       std::optional<TextEncoding> encoding) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text.push_back('&');
        text += FlowText::percentEncodeFormComponent(items[i]->name(), true);
        if (items[i]->value()) {
            text.push_back('=');
            text += FlowText::percentEncodeFormComponent(*items[i]->value(), false);
        }
    }
    Readings readings;
    readings.data = encodeWithFallback(text, encoding).value_or(Bytes{});
    readings.hasString = true;
    if (FlowText::asText(readings.data) == text) {
        readings.stringIsData = true;
    } else {
        readings.ownString = std::move(text);
    }
    readings.form = std::move(items);
    return wrap(std::make_shared<const Readings>(std::move(readings)));
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initCopying(const FlowHttpMessageBody& body) {
    return wrap(body.readings_);
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initWithDataContent(CoreTolvan::SharedBytes data,
                                                                              std::optional<std::string_view> mime,
                                                                              std::optional<TextEncoding> encoding) {
    return make(dataReadings(std::move(data), encoding), mime);
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initCutShort(CoreTolvan::SharedBytes data,
                                                                       std::optional<std::string_view> mime,
                                                                       std::optional<TextEncoding> encoding) {
    Readings readings = dataReadings(std::move(data), encoding);
    readings.cutShort = true;
    return make(std::move(readings), mime);
}

FlowHttpMessageBody::Readings FlowHttpMessageBody::dataReadings(CoreTolvan::SharedBytes data,
                                                                std::optional<TextEncoding> encoding) {
    const TextEncoding chosen = encoding.value_or(TextEncoding::utf8);
    Readings readings;
    readings.data = std::move(data);
    switch (chosen) {
    case TextEncoding::utf8:
    case TextEncoding::ascii: {
        // Text in these encodings is the bytes themselves: one copy serves both readings.
        const bool decodes = chosen == TextEncoding::utf8
                                 ? FlowText::isWellFormedUTF8(readings.data)
                                 : std::all_of(readings.data.begin(), readings.data.end(),
                                               [](std::uint8_t byte) { return byte < 0x80; });
        readings.hasString = decodes;
        readings.stringIsData = decodes;
        break;
    }
    case TextEncoding::gb18030:
    case TextEncoding::isoLatin1:
        if (auto decoded = CoreTolvan::decodeText(readings.data, chosen)) {
            readings.hasString = true;
            readings.ownString = std::move(*decoded);
        }
        break;
    }
    return readings;
}

std::shared_ptr<FlowHttpMessageBody> FlowHttpMessageBody::initWithContent(const BodyContent& content,
                                                                          std::optional<std::string_view> mime,
                                                                          std::optional<TextEncoding> encoding,
                                                                          std::string* error) {
    const TextEncoding chosen = encoding.value_or(TextEncoding::utf8);
    switch (content.kind()) {
    case BodyContent::Kind::data: return initWithDataContent(content.dataValue(), mime, encoding);
    case BodyContent::Kind::string: {
        const std::string& text = content.stringValue();
        Readings readings;
        readings.data = encodeWithFallback(text, chosen).value_or(Bytes{});
        readings.hasString = true;
        if (FlowText::asText(readings.data) == text) {
            readings.stringIsData = true;
        } else {
            readings.ownString = text;
        }
        return make(std::move(readings), mime);
    }
    case BodyContent::Kind::json:
        if (const auto* text = content.jsonTextValue()) return initWithJsonText(*text, chosen);
        return initWithJson(content.jsonValue(), chosen, error);
    case BodyContent::Kind::form: return initWithForm(content.formValue(), chosen);
    }
    return nullptr;
}

const std::shared_ptr<FlowHttpMessageBody>& FlowHttpMessageBody::streamed(StreamedReason reason) {
    static const std::shared_ptr<FlowHttpMessageBody> markers[] = {
        initWithContent(BodyContent::data({}), std::nullopt, std::nullopt),
        initWithContent(BodyContent::data({}), std::nullopt, std::nullopt),
        initWithContent(BodyContent::data({}), std::nullopt, std::nullopt),
    };
    return markers[static_cast<std::size_t>(reason)];
}

std::optional<FlowHttpMessageBody::StreamedReason> FlowHttpMessageBody::streamedReason() const {
    for (const auto reason : {StreamedReason::unknown, StreamedReason::threshold, StreamedReason::wantOfMemory}) {
        if (this == streamed(reason).get()) return reason;
    }
    return std::nullopt;
}

std::string_view FlowHttpMessageBody::streamedWhy(StreamedReason reason) {
    return reason == StreamedReason::wantOfMemory ? " for want of memory" : "";
}

const std::shared_ptr<FlowHttpMessageBody>& FlowHttpMessageBody::upgraded() {
    static const auto marker = initWithContent(BodyContent::data({}), std::nullopt, std::nullopt);
    return marker;
}

const std::shared_ptr<FlowHttpMessageBody>& FlowHttpMessageBody::notKept() {
    static const auto marker = initWithContent(BodyContent::data({}), std::nullopt, std::nullopt);
    return marker;
}

std::optional<std::string> FlowHttpMessageBody::savedPath() const {
    if (!savedPath_) return std::nullopt;
    return *savedPath_;
}

void FlowHttpMessageBody::setSavedPath(std::optional<std::string> path) {
    savedPath_ = path ? std::make_unique<std::string>(std::move(*path)) : nullptr;
}

std::optional<std::string_view> FlowHttpMessageBody::string() const {
    if (!readings_->hasString) return std::nullopt;
    if (readings_->stringIsData) return FlowText::asText(readings_->data);
    return std::string_view(readings_->ownString);
}

const std::optional<nlohmann::json>& FlowHttpMessageBody::json() const {
    const Readings& readings = *readings_;
    if (readings.json.parseOnUse) {
        std::call_once(readings.json.parsed, [&readings] {
            if (!FlowText::jsonNestingWithin(readings.data, maximumJsonDepth)) return;
            auto parsed = nlohmann::json::parse(readings.data.begin(), readings.data.end(), nullptr, false);
            if (!parsed.is_discarded()) readings.json.value = std::move(parsed);
        });
        readings.json.isParsed.store(true, std::memory_order_release);
    }
    return readings.json.value;
}

bool FlowHttpMessageBody::isJsonReady() const {
    return !readings_->json.parseOnUse || readings_->json.isParsed.load(std::memory_order_acquire);
}

std::optional<std::string_view> FlowHttpMessageBody::jsonSource() const {
    const Readings& readings = *readings_;
    if (!readings.json.parseOnUse) return std::nullopt;
    std::string_view text = FlowText::asText(readings.data);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // A reading made says the text is well-formed and within the depth; none made, or one our own
    // parser refused (a lone surrogate escaped, a number past a double's range), says nothing, so
    // that what another parser is handed never depends on whether anyone asked for the reading.
    if (isJsonReady() && readings.json.value) return text;
    if (!FlowText::isWellFormedUTF8(text) || !FlowText::jsonNestingWithin(text, maximumJsonDepth)) return std::nullopt;
    return text;
}

BodyContent FlowHttpMessageBody::bodyContent() const {
    if (readings_->form) return BodyContent::form(*readings_->form);
    if (const auto& value = json()) return BodyContent::json(*value);
    if (auto text = string()) return BodyContent::string(std::string(*text));
    return BodyContent::data(readings_->data);
}

bool FlowHttpMessageBody::isUnchangedBy(const BodyContent& content) const {
    if (readings_->form) return content.kind() == BodyContent::Kind::form && content == BodyContent::form(*readings_->form);
    // The cheap comparisons first: whether the body has a JSON reading at all, which takes parsing
    // it, is asked only where it decides.
    switch (content.kind()) {
    case BodyContent::Kind::json:
        // A text is compared as it is: a JSON writer's text that equals the bytes is the reading.
        if (const auto* text = content.jsonTextValue()) return readings_->json.parseOnUse && *text == readings_->data;
        if (const auto& value = json()) return content.jsonValue() == *value;
        return false;
    case BodyContent::Kind::string: {
        const auto text = string();
        return text && content.stringValue() == *text && !json();
    }
    case BodyContent::Kind::data: return !string() && content.dataValue() == readings_->data && !json();
    case BodyContent::Kind::form: return false;
    }
    return false;
}

} // namespace Quorvel
