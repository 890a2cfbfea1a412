#pragma once

#include "CoreTolvan/HTTP/TextEncoding.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace CoreTolvan {

// A parsed Content-Type header value. Made only by parse(); every object is independent of the
// others and of the parser once made.
class ContentType {
public:
    using Parameters = std::map<std::string, std::string>;

    // Parses one Content-Type value with the bundled "content-type" script; nothing when the
    // script rejects it or answers with the wrong shape. Safe from any thread. Every call gives a
    // new object, also for a value parsed before (those are answered from a cache).
    static std::shared_ptr<ContentType> parse(std::string_view value);

    // The media type exactly as the script returned it.
    const std::string& type() const { return type_; }
    void setType(std::string type) { type_ = std::move(type); }

    // Parameter names to values, exactly as the script returned them.
    const Parameters& parameters() const { return parameters_; }
    void setParameters(Parameters parameters) { parameters_ = std::move(parameters); }

    // The encoding named by the parameter "charset" (exact key; the value compared in lower
    // case, neither trimmed nor unquoted), or nothing when it is absent or unknown.
    std::optional<TextEncoding> encoding() const;

    // Lower-case charset name to encoding: "utf-8", "gbk", "gb2312", "gb18030", "us-ascii".
    static const std::unordered_map<std::string, TextEncoding>& charsetEncodings();

private:
    ContentType(std::string type, Parameters parameters)
        : type_(std::move(type)), parameters_(std::move(parameters)) {}

    std::string type_;
    Parameters parameters_;
};

} // namespace CoreTolvan
