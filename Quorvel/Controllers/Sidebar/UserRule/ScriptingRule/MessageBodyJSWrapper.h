#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"
#include "Quorvel/Core/BodyContent.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quorvel {

class JSWrapperEnvironment;

// The bodies of the messages one call is handed, which the call's objects reach through here. They
// are let go once the rule has read the call back, or once the call was left to a step of the
// engine that never came back: a body then lives no longer than its flow, whatever the script
// keeps of the objects (which then have no body). Any thread.
class HandedBodies {
public:
    using Body = std::shared_ptr<const FlowHttpMessageBody>;

    // Where the body is to be found.
    std::size_t hand(Body body);
    // None once let go.
    Body at(std::size_t index) const;
    void letGo();

private:
    mutable std::mutex mutex_;
    std::vector<Body> bodies_;
    bool letGo_ = false;
};

// A script's view of one message body: four views of the body (text, form, json, html), of
// which the one made or set last becomes the new body. Scripts see the properties of
// MessageBodyJSWrapperExport: text (read and write), form (read only), json (read and write),
// html (read only).
class MessageBodyJSWrapper : public JSWrapperObject {
public:
    // The view made or set last.
    struct LastValue {
        enum class Kind { string, form, json, cheerio };
        Kind kind;
        std::string text;           // string
        JSValueRef value = nullptr; // form (the collection), json, cheerio (a loaded document); kept alive by the object
    };
    // Reading the body back.
    struct InvalidJSONObject {};
    using BodyModification = std::variant<BodyContent, InvalidJSONObject>;

    // Made within the call it is handed to, for the body handed at `index`.
    MessageBodyJSWrapper(JSWrapperEnvironment& env, std::shared_ptr<const HandedBodies> handed, std::size_t index);
    // MessageBodyJSWrapperExport, made once per process.
    static JSClassRef jsClass();

    const std::optional<LastValue>& lastValue() const { return lastValue_; }

    // The new body: none when no view was made or set. A json view gives none while its value is
    // the one the body already has, whatever that is (a bare text, null, a number past the range
    // of a double), which keeps the body's bytes as they came; otherwise the text the engine's
    // JSON writer makes of it, as it is (BodyContent::jsonText), or InvalidJSONObject when the
    // value cannot be written as a JSON object or array. Reading a json or html view calls into
    // the context (with its lock held): a script error or the time limit throws
    // JSExceptionThrown.
    std::optional<BodyModification> bodyModification(JSContextRef ctx) const;
    // The call was read back: the view made or set is no longer the program's to hold (what the
    // script keeps of it is its own). With the context's lock; calls nothing in it.
    void callEnded();

    // The properties as scripts see them.
    JSValueRef text(JSContextRef ctx);
    void setText(JSContextRef ctx, JSValueRef value);
    JSValueRef form(JSContextRef ctx);
    JSValueRef json(JSContextRef ctx);
    void setJson(JSContextRef ctx, JSValueRef value);
    JSValueRef html(JSContextRef ctx);

private:
    // The body as it came; none once it was let go.
    HandedBodies::Body body() const { return handed_->at(index_); }
    // Whether the JSON text a json view wrote is the value of the body as it came.
    bool isTheBodysJSON(JSContextRef ctx, const std::vector<std::uint8_t>& written) const;
    // The body's FlowHttpMessageBody::jsonSource, looked at once; valid while `body` is held.
    std::optional<std::string_view> jsonSource(const FlowHttpMessageBody& body) const;
    void remember(LastValue value);
    // Before and after the program's own work on the body for the script, which takes about
    // `bytes`: the call fails as its memory bound stops it when the work would take it past the
    // bound, or did. Small work is left to the looks between the script's steps.
    void reserve(JSContextRef ctx, std::uintmax_t bytes) const;
    template <typename Work> auto working(JSContextRef ctx, std::uintmax_t bytes, Work work) const;
    // Whether the view of this kind is made for the first time in the call the body was handed
    // to; then it is made on the program's time, not the script's (ScriptTimeLimit::Uncharged). A
    // view made again, or in a later call that kept the object, is the script's.
    bool firstMade(LastValue::Kind kind) { return firstInCall(static_cast<unsigned>(kind)); }
    // The same for the piece of work numbered `work`: a kind of view, or setting a text.
    bool firstInCall(unsigned work);
    static constexpr unsigned textSet = 4;
    // What making the first view of the kind took, in CPU seconds; 0 before.
    double madeIn(LastValue::Kind kind) const;

    JSWrapperEnvironment& env_;
    std::shared_ptr<const HandedBodies> handed_;
    std::size_t index_;
    std::optional<LastValue> lastValue_;
    std::uint64_t sequence_; // the call's
    unsigned done_ = 0;              // a bit for each piece of work done (see firstInCall)
    std::array<double, 4> madeIn_{}; // by kind
    mutable std::optional<std::optional<std::string_view>> jsonSource_;
};

} // namespace Quorvel
