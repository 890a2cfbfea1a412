#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/NameValueCollection.h"

#include "CoreTolvan/Util/JSText.h"

#include <algorithm>

namespace Quorvel {

using CoreTolvan::JSText;

namespace {

JSValueRef argument(JSContextRef ctx, size_t argumentCount, const JSValueRef arguments[], size_t index) {
    return index < argumentCount ? arguments[index] : JSValueMakeUndefined(ctx);
}

// A name argument in the engine's string conversion ("undefined" when missing).
std::string nameArgument(JSContextRef ctx, size_t argumentCount, const JSValueRef arguments[]) {
    JSValueRef exception = nullptr;
    auto text = JSText::ofValue(ctx, argument(ctx, argumentCount, arguments, 0), &exception);
    throwIfException(exception);
    return text.value_or(std::string());
}

// A value argument: missing, undefined and null are no value.
std::optional<std::string> valueArgument(JSContextRef ctx, size_t argumentCount, const JSValueRef arguments[]) {
    JSValueRef value = argument(ctx, argumentCount, arguments, 1);
    if (JSValueIsUndefined(ctx, value) || JSValueIsNull(ctx, value)) return std::nullopt;
    JSValueRef exception = nullptr;
    auto text = JSText::ofValue(ctx, value, &exception);
    throwIfException(exception);
    return text;
}

JSValueRef textValue(JSContextRef ctx, std::string_view text) {
    JSValueRef value = JSText::makeValue(ctx, text);
    if (!value) throw JSExceptionThrown{makeScriptError(ctx, "The text is too long.")};
    return value;
}

// An array made of what `element` gives for each pair.
template <typename Element> JSValueRef makeArray(JSContextRef ctx, const NameValueCollection& collection, Element element) {
    std::vector<JSValueRef> elements;
    elements.reserve(collection.nameValues().size());
    for (const auto& pair : collection.nameValues()) elements.push_back(element(pair));
    JSValueRef exception = nullptr;
    JSObjectRef array = JSObjectMakeArray(ctx, elements.size(), elements.data(), &exception);
    throwIfException(exception);
    return array;
}

// The arguments of one script call of a collection method.
struct Call {
    JSContextRef ctx;
    NameValueCollection& collection;
    JSObjectRef thisObject;
    size_t argumentCount;
    const JSValueRef* arguments;

    std::string name() const { return nameArgument(ctx, argumentCount, arguments); }
    std::optional<std::string> value() const { return valueArgument(ctx, argumentCount, arguments); }
};

// A native function of NameValueCollectionExport that runs `Body` on the collection it is
// called on.
template <JSValueRef (*Body)(const Call&)>
JSValueRef method(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argumentCount,
                  const JSValueRef arguments[], JSValueRef* exception) {
    return runScriptCallback(ctx, exception, [&]() -> JSValueRef {
        return Body(Call{ctx, stateOf<NameValueCollection>(ctx, thisObject), thisObject, argumentCount, arguments});
    });
}

JSValueRef appendBody(const Call& call) {
    call.collection.append(call.name(), call.value());
    return call.thisObject;
}

JSValueRef setBody(const Call& call) {
    call.collection.set(call.name(), call.value());
    return call.thisObject;
}

JSValueRef deleteBody(const Call& call) {
    call.collection.remove(call.name());
    return call.thisObject;
}

JSValueRef clearBody(const Call& call) {
    call.collection.clear();
    return call.thisObject;
}

JSValueRef getBody(const Call& call) {
    auto value = call.collection.get(call.name());
    return value ? textValue(call.ctx, *value) : nullptr;
}

JSValueRef entriesBody(const Call& call) {
    return makeArray(call.ctx, call.collection, [&](const NameValueCollection::NameValue& pair) -> JSValueRef {
        JSValueRef entry[] = {textValue(call.ctx, pair.name), textValue(call.ctx, pair.value.value_or(std::string()))};
        JSValueRef thrown = nullptr;
        JSObjectRef array = JSObjectMakeArray(call.ctx, 2, entry, &thrown);
        throwIfException(thrown);
        return array;
    });
}

JSValueRef keysBody(const Call& call) {
    return makeArray(call.ctx, call.collection,
                     [&](const NameValueCollection::NameValue& pair) { return textValue(call.ctx, pair.name); });
}

JSValueRef valuesBody(const Call& call) {
    return makeArray(call.ctx, call.collection, [&](const NameValueCollection::NameValue& pair) {
        return textValue(call.ctx, pair.value.value_or(std::string()));
    });
}

} // namespace

JSObjectRef NameValueCollection::make(JSContextRef ctx, std::vector<NameValue> nameValues, CompareOptions compareOptions) {
    return JSWrapperObject::make(ctx, jsClass(),
                                 std::make_unique<NameValueCollection>(std::move(nameValues), compareOptions));
}

JSClassRef NameValueCollection::jsClass() {
    static JSClassRef made = [] {
        static const JSStaticFunction functions[] = {
            {"append", method<appendBody>, readWriteMember},   {"set", method<setBody>, readWriteMember},
            {"delete", method<deleteBody>, readWriteMember},   {"entries", method<entriesBody>, readWriteMember},
            {"keys", method<keysBody>, readWriteMember},       {"values", method<valuesBody>, readWriteMember},
            {"get", method<getBody>, readWriteMember},         {"clear", method<clearBody>, readWriteMember},
            {nullptr, nullptr, 0},
        };
        return JSWrapperObject::makeClass("NameValueCollection", nullptr, functions);
    }();
    return made;
}

bool NameValueCollection::matches(std::string_view a, std::string_view b) const {
    return compareOptions_ == CompareOptions::caseInsensitive ? CoreTolvan::HttpHeaderCollection::fieldNamesMatch(a, b)
                                                              : a == b;
}

void NameValueCollection::append(std::string name, std::optional<std::string> value) {
    nameValues_.push_back({std::move(name), std::move(value)});
}

void NameValueCollection::set(std::string name, std::optional<std::string> value) {
    remove(name);
    append(std::move(name), std::move(value));
}

void NameValueCollection::remove(std::string_view name) {
    std::erase_if(nameValues_, [&](const NameValue& pair) { return matches(pair.name, name); });
}

std::optional<std::string> NameValueCollection::get(std::string_view name) const {
    auto found = std::find_if(nameValues_.begin(), nameValues_.end(),
                              [&](const NameValue& pair) { return matches(pair.name, name); });
    if (found == nameValues_.end()) return std::nullopt;
    return found->value;
}

std::vector<CoreTolvan::HttpHeaderItem> NameValueCollection::headerList() const {
    std::vector<CoreTolvan::HttpHeaderItem> items;
    for (const auto& pair : nameValues_) {
        if (pair.value) items.push_back({pair.name, *pair.value});
    }
    return items;
}

BodyContent::QueryItems NameValueCollection::queryItems() const {
    BodyContent::QueryItems items;
    items.reserve(nameValues_.size());
    for (const auto& pair : nameValues_) {
        items.push_back(std::make_shared<const CoreTolvan::FlowURL::QueryItem>(pair.name, pair.value));
    }
    return items;
}

} // namespace Quorvel
