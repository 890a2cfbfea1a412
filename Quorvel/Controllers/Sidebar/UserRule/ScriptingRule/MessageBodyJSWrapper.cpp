#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/MessageBodyJSWrapper.h"

#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperEnvironment.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/NameValueCollection.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Core/JSONDocumentText.h"

namespace Quorvel {

using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;
using Uncharged = CoreTolvan::ScriptTimeLimit::Uncharged;
using Runs = Uncharged::Runs;

namespace {

// Calls the object's method; its exception is thrown on.
JSValueRef invokeMethod(JSContextRef ctx, JSObjectRef object, const char* method, size_t argumentCount,
                        const JSValueRef* arguments) {
    JSStringHolder name(method);
    JSValueRef exception = nullptr;
    JSValueRef function = JSObjectGetProperty(ctx, object, name.get(), &exception);
    throwIfException(exception);
    JSObjectRef callable = function && JSValueIsObject(ctx, function) ? JSValueToObject(ctx, function, nullptr) : nullptr;
    if (!callable || !JSObjectIsFunction(ctx, callable)) {
        throw JSExceptionThrown{makeScriptError(ctx, std::string(method) + " is not a function")};
    }
    JSValueRef result = JSObjectCallAsFunction(ctx, callable, object, argumentCount, arguments, &exception);
    throwIfException(exception);
    return result;
}

// What the program's views of a body take, for each byte of it: a text in the engine (two bytes a
// character at most) and its decoded copy; a form's collection; the engine's value of a JSON text;
// a loaded document; and the program's copies of a written JSON text (read out of the engine, and
// the body made of it), with what comparing it with the body's own takes at most.
constexpr std::uintmax_t textFactor = 3;
constexpr std::uintmax_t formFactor = 4;
constexpr std::uintmax_t jsonFactor = 8;
constexpr std::uintmax_t documentFactor = 16;
constexpr std::uintmax_t writtenJSONFactor = 4;

// Work this large is looked at before and after; smaller work is left to the looks between the
// script's steps.
bool isLarge(std::uintmax_t bytes) {
    return bytes >= CoreTolvan::ScriptTimeLimit::checkedAllocation;
}

} // namespace

void MessageBodyJSWrapper::reserve(JSContextRef ctx, std::uintmax_t bytes) const {
    auto& limit = env_.timeLimit();
    if (!limit.allowsWork(bytes)) throw JSExceptionThrown{makeScriptError(ctx, limit.stopMessage())};
}

template <typename Work> auto MessageBodyJSWrapper::working(JSContextRef ctx, std::uintmax_t bytes, Work work) const {
    const bool large = isLarge(bytes);
    if (large) reserve(ctx, bytes);
    auto result = work();
    if (large) reserve(ctx, 0);
    return result;
}

std::size_t HandedBodies::hand(Body body) {
    std::lock_guard lock(mutex_);
    bodies_.push_back(letGo_ ? nullptr : std::move(body));
    return bodies_.size() - 1;
}

HandedBodies::Body HandedBodies::at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < bodies_.size() ? bodies_[index] : nullptr;
}

void HandedBodies::letGo() {
    std::vector<Body> bodies;
    {
        std::lock_guard lock(mutex_);
        letGo_ = true;
        for (auto& body : bodies_) bodies.push_back(std::move(body));
    }
    // Freed out of the lock: the last holder of a large body may take a while.
}

MessageBodyJSWrapper::MessageBodyJSWrapper(JSWrapperEnvironment& env, std::shared_ptr<const HandedBodies> handed,
                                           std::size_t index)
    : env_(env), handed_(std::move(handed)), index_(index), sequence_(env.timeLimit().sequence()) {}

JSClassRef MessageBodyJSWrapper::jsClass() {
    static JSClassRef made = [] {
        using Body = MessageBodyJSWrapper;
        static const JSStaticValue values[] = {
            {"text", getter<Body, &Body::text>, setter<Body, &Body::setText>, readWriteMember},
            {"form", getter<Body, &Body::form>, nullptr, readOnlyMember},
            {"json", getter<Body, &Body::json>, setter<Body, &Body::setJson>, readWriteMember},
            {"html", getter<Body, &Body::html>, nullptr, readOnlyMember},
            {nullptr, nullptr, nullptr, 0},
        };
        return JSWrapperObject::makeClass("MessageBodyJSWrapper", values, nullptr);
    }();
    return made;
}

void MessageBodyJSWrapper::remember(LastValue value) {
    // A view held by the script object is let go when another view replaces it.
    if (value.value || (lastValue_ && lastValue_->value)) {
        env_.retain(jsObject(), "view", value.value ? value.value : JSValueMakeUndefined(env_.context()));
    }
    lastValue_ = std::move(value);
}

bool MessageBodyJSWrapper::firstInCall(unsigned work) {
    const unsigned bit = 1u << work;
    const bool first = !(done_ & bit) && sequence_ == env_.timeLimit().sequence();
    done_ |= bit;
    return first;
}

double MessageBodyJSWrapper::madeIn(LastValue::Kind kind) const {
    return madeIn_[static_cast<std::size_t>(kind)];
}

JSValueRef MessageBodyJSWrapper::text(JSContextRef ctx) {
    if (lastValue_ && lastValue_->kind == LastValue::Kind::string) {
        return working(ctx, 2 * lastValue_->text.size(), [&] { return env_.makeText(lastValue_->text); });
    }
    const auto body = this->body();
    if (!body) return nullptr;
    std::optional<Uncharged> uncharged;
    if (firstMade(LastValue::Kind::string)) uncharged.emplace(env_.timeLimit(), Runs::programOnly);
    return working(ctx, textFactor * body->data().size(), [&]() -> JSValueRef {
        auto decoded = body->string();
        return decoded ? env_.makeText(*decoded) : nullptr;
    });
}

void MessageBodyJSWrapper::setText(JSContextRef ctx, JSValueRef value) {
    std::string text;
    // A text is turned into bytes by the program alone; anything else may run the script's code.
    std::optional<Uncharged> uncharged;
    if (JSValueIsString(ctx, value) && firstInCall(textSet)) uncharged.emplace(env_.timeLimit(), Runs::programOnly);
    if (!JSValueIsUndefined(ctx, value) && !JSValueIsNull(ctx, value)) {
        JSValueRef exception = nullptr;
        auto converted = env_.textOf(value, &exception);
        throwIfException(exception);
        text = converted.value_or(std::string());
        if (isLarge(2 * text.size())) reserve(ctx, 0);
    }
    remember({LastValue::Kind::string, std::move(text), nullptr});
}

JSValueRef MessageBodyJSWrapper::form(JSContextRef ctx) {
    if (lastValue_ && lastValue_->kind == LastValue::Kind::form) return lastValue_->value;
    const auto body = this->body();
    if (!body) return nullptr;
    std::optional<Uncharged> uncharged;
    if (firstMade(LastValue::Kind::form)) uncharged.emplace(env_.timeLimit(), Runs::programOnly);
    const auto& fields = body->form();
    if (!fields) return nullptr;
    JSObjectRef collection = working(ctx, formFactor * body->data().size(), [&] {
        std::vector<NameValueCollection::NameValue> pairs;
        pairs.reserve(fields->size());
        for (const auto& item : *fields) pairs.push_back({item->name(), item->value()});
        return NameValueCollection::make(ctx, std::move(pairs), NameValueCollection::CompareOptions::none);
    });
    remember({LastValue::Kind::form, {}, collection});
    return collection;
}

JSValueRef MessageBodyJSWrapper::json(JSContextRef ctx) {
    if (lastValue_ && lastValue_->kind == LastValue::Kind::json) return lastValue_->value;
    const auto body = this->body();
    if (!body) return nullptr;
    JSValueRef value = nullptr;
    {
        // The engine's JSON parser calls nothing of the script's.
        std::optional<Uncharged> uncharged;
        if (firstMade(LastValue::Kind::json)) uncharged.emplace(env_.timeLimit(), Runs::programOnly);
        // The body's own text, straight to the engine's parser: the value is the engine's alone.
        value = working(ctx, jsonFactor * body->data().size(), [&]() -> JSValueRef {
            const auto source = jsonSource(*body);
            return source ? env_.makeJSONValue(*source) : nullptr;
        });
        if (uncharged) madeIn_[static_cast<std::size_t>(LastValue::Kind::json)] = uncharged->seconds();
    }
    if (!value) return nullptr;
    remember({LastValue::Kind::json, {}, value});
    return value;
}

void MessageBodyJSWrapper::setJson(JSContextRef, JSValueRef value) {
    remember({LastValue::Kind::json, {}, value});
}

JSValueRef MessageBodyJSWrapper::html(JSContextRef ctx) {
    if (lastValue_ && lastValue_->kind == LastValue::Kind::cheerio) return lastValue_->value;
    std::optional<Uncharged> uncharged;
    const auto body = this->body();
    if (!body) return nullptr;
    if (firstMade(LastValue::Kind::cheerio)) uncharged.emplace(env_.timeLimit(), Runs::scriptCode);
    auto decoded = body->string();
    if (!decoded) return nullptr;
    JSValueRef exception = nullptr;
    JSValueRef cheerio = env_.library(JSWrapperEnvironment::Library::cheerio, &exception);
    throwIfException(exception);
    JSValueRef document = working(ctx, documentFactor * decoded->size(), [&] {
        JSValueRef text = env_.makeText(*decoded);
        if (!text) throw JSExceptionThrown{makeScriptError(ctx, "The body is too long.")};
        return invokeMethod(ctx, JSValueToObject(ctx, cheerio, nullptr), "load", 1, &text);
    });
    if (uncharged) madeIn_[static_cast<std::size_t>(LastValue::Kind::cheerio)] = uncharged->seconds();
    remember({LastValue::Kind::cheerio, {}, document});
    return document;
}

std::optional<MessageBodyJSWrapper::BodyModification> MessageBodyJSWrapper::bodyModification(JSContextRef ctx) const {
    if (!lastValue_) return std::nullopt;
    // Read back once, at the end of the call. Writing a json value calls its `toJSON` members and
    // getters, and a loaded document's writer runs in the context: either may reach the script.
    // Writing back what was read takes about what reading it did, under the same load: twice
    // that is allowed besides the budget, and what the script added beyond is its own to pay.
    const bool runsScript = lastValue_->kind == LastValue::Kind::json || lastValue_->kind == LastValue::Kind::cheerio;
    Uncharged uncharged(env_.timeLimit(), runsScript ? Runs::scriptCode : Runs::programOnly,
                        2 * madeIn(lastValue_->kind));
    switch (lastValue_->kind) {
    case LastValue::Kind::string: return BodyModification(BodyContent::string(lastValue_->text));
    case LastValue::Kind::form: {
        auto* collection = JSWrapperObject::of<NameValueCollection>(ctx, lastValue_->value);
        if (!collection) return std::nullopt;
        return BodyModification(BodyContent::form(collection->queryItems()));
    }
    case LastValue::Kind::json: {
        JSValueRef exception = nullptr;
        bool infinite = false;
        auto written = env_.writeJSONText(lastValue_->value, &exception, &infinite);
        throwIfException(exception);
        // A function, a date, a cycle: no body's value holds one.
        if (!written) return BodyModification(InvalidJSONObject{});
        if (isLarge(writtenJSONFactor * written->size())) reserve(ctx, writtenJSONFactor * written->size());
        // Still the body's value, whatever it is (a bare text, a number past a double's range):
        // the script changed nothing, and the body goes as it came.
        if (isTheBodysJSON(ctx, *written)) return std::nullopt;
        if (infinite || !BodyContent::isJsonDocumentText(FlowText::asText(*written))) {
            return BodyModification(InvalidJSONObject{});
        }
        return BodyModification(BodyContent::jsonText(std::move(*written)));
    }
    case LastValue::Kind::cheerio: {
        JSValueRef document = lastValue_->value;
        if (!JSValueIsObject(ctx, document)) {
            throw JSExceptionThrown{makeScriptError(ctx, "The loaded document is not an object.")};
        }
        JSValueRef html = invokeMethod(ctx, JSValueToObject(ctx, document, nullptr), "html", 0, nullptr);
        JSValueRef exception = nullptr;
        auto text = JSText::ofValue(ctx, html, &exception);
        throwIfException(exception);
        if (text && isLarge(2 * text->size())) reserve(ctx, 0);
        return BodyModification(BodyContent::string(text.value_or(std::string())));
    }
    }
    return std::nullopt;
}

void MessageBodyJSWrapper::callEnded() {
    lastValue_.reset();
    jsonSource_.reset();
}

std::optional<std::string_view> MessageBodyJSWrapper::jsonSource(const FlowHttpMessageBody& body) const {
    if (!jsonSource_) jsonSource_ = body.jsonSource();
    return *jsonSource_;
}

bool MessageBodyJSWrapper::isTheBodysJSON(JSContextRef ctx, const std::vector<std::uint8_t>& written) const {
    const auto body = this->body();
    if (!body) return false;
    const auto source = jsonSource(*body);
    if (!source) return false;
    switch (JSONDocumentText::compare(*source, FlowText::asText(written))) {
    case JSONDocumentText::Sameness::same: return true;
    case JSONDocumentText::Sameness::different: return false;
    case JSONDocumentText::Sameness::undecided: break;
    }
    // Members the engine keeps in another order than the body's: what the writer makes of the
    // body's own value tells.
    JSValueRef value = working(ctx, jsonFactor * source->size(), [&] { return env_.makeJSONValue(*source); });
    if (!value) return false;
    JSValueRef exception = nullptr;
    bool infinite = false;
    const auto own = env_.writeJSONText(value, &exception, &infinite);
    throwIfException(exception);
    return own && *own == written;
}

} // namespace Quorvel
