#pragma once

#include "CoreTolvan/HTTP/HttpHeaderCollection.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"
#include "Quorvel/Core/BodyContent.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// An ordered list of name and value pairs shown to scripts: the header fields of a message or
// the fields of a form body. Scripts see the methods of NameValueCollectionExport: append, set,
// delete, entries, keys, values, get, clear.
class NameValueCollection : public JSWrapperObject {
public:
    // How names are compared: ignoring case for headers, exactly for form fields.
    enum class CompareOptions { caseInsensitive, none };
    struct NameValue {
        std::string name;
        std::optional<std::string> value;
    };

    NameValueCollection(std::vector<NameValue> nameValues, CompareOptions compareOptions)
        : nameValues_(std::move(nameValues)), compareOptions_(compareOptions) {}

    // The script object of a new collection.
    static JSObjectRef make(JSContextRef ctx, std::vector<NameValue> nameValues, CompareOptions compareOptions);
    // NameValueCollectionExport, made once per process.
    static JSClassRef jsClass();

    const std::vector<NameValue>& nameValues() const { return nameValues_; }
    CompareOptions compareOptions() const { return compareOptions_; }

    // What the script methods do.
    void append(std::string name, std::optional<std::string> value);
    void set(std::string name, std::optional<std::string> value);
    void remove(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;
    void clear() { nameValues_.clear(); }

    // Every pair that has a value, in order, as header items.
    std::vector<CoreTolvan::HttpHeaderItem> headerList() const;
    // Every pair, in order, as query items.
    BodyContent::QueryItems queryItems() const;

private:
    bool matches(std::string_view a, std::string_view b) const;

    std::vector<NameValue> nameValues_;
    CompareOptions compareOptions_;
};

} // namespace Quorvel
