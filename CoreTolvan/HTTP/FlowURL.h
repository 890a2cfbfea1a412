#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CoreTolvan {

// The characters that stay unencoded when query items are written back into a URL: Unicode
// letters, marks and digits. Everything else is percent-encoded by the writer.
struct PercentEncodingAllowedCharacters {
    bool contains(char32_t c) const;
};
inline constexpr PercentEncodingAllowedCharacters percentEncodingAllowedCharacters{};

// A request URL text split into its parts by a small non-validating splitter. Any text gives a
// FlowURL; each part keeps its byte range in the input, so one part can be replaced and every
// other character left untouched. Immutable once made, apart from the components cache.
class FlowURL {
public:
    // A half-open byte range [start, end) in the input text.
    struct Range {
        std::size_t start = 0;
        std::size_t end = 0;
        std::size_t length() const { return end - start; }
        bool operator==(const Range&) const = default;
    };

    class QueryItem {
    public:
        QueryItem(std::string name, std::optional<std::string> value)
            : name_(std::move(name)), value_(std::move(value)) {}
        const std::string& name() const { return name_; }
        // Absent when the piece had no "=".
        const std::optional<std::string>& value() const { return value_; }
        // "QueryItem(name=value)", the value written "(empty)" when absent.
        std::string description() const;

    private:
        std::string name_;
        std::optional<std::string> value_;
    };

    enum class Component { scheme, hostName, port, pathName, search, fragment };
    using Components = std::vector<std::pair<Component, std::string>>;

    struct NetworkProtocol {
        enum class Kind { http, webSocket, unknown };
        Kind kind = Kind::unknown;
        bool tls = false; // meaningful for http and webSocket only
        bool operator==(const NetworkProtocol&) const = default;
    };

    // The only way to make one. Query items are split and decoded only when asked for.
    static std::shared_ptr<FlowURL> parse(std::string_view text, bool parseQueryItems);

    // The input text, unchanged.
    const std::string& text() const { return text_; }

    // The six parts in order; joined they give text(). Built on first read, then cached.
    Components components() const;
    void setComponents(Components components);

    const std::optional<std::string>& scheme() const { return scheme_; }
    const std::string& schemeComponent() const { return schemeComponent_; }
    const std::string& host() const { return host_; }
    const std::string& hostName() const { return hostName_; }
    std::optional<std::int64_t> port() const { return port_; }
    const std::string& portComponent() const { return portComponent_; }
    // Path, search and fragment together.
    const std::string& path() const { return path_; }
    const std::string& decodedPathName() const { return decodedPathName_; }
    const std::string& pathName() const { return pathName_; }
    const std::string& fileName() const { return fileName_; }
    const std::string& search() const { return search_; }
    const std::optional<std::vector<std::shared_ptr<const QueryItem>>>& queryItems() const { return queryItems_; }
    const std::string& fragment() const { return fragment_; }

    const std::optional<Range>& schemeRange() const { return schemeRange_; }
    Range schemeComponentRange() const { return schemeComponentRange_; }
    Range hostRange() const { return hostRange_; }
    Range hostNameRange() const { return hostNameRange_; }
    Range portComponentRange() const { return portComponentRange_; }
    const std::optional<Range>& portRange() const { return portRange_; }
    Range pathRange() const { return pathRange_; }
    Range pathNameRange() const { return pathNameRange_; }
    Range searchRange() const { return searchRange_; }
    Range fragmentRange() const { return fragmentRange_; }

    // From the scheme, compared with case; absent without a scheme.
    std::optional<NetworkProtocol> networkProtocol() const;

    // A debug text of several lines naming each part, absent values written "nil".
    std::string description() const;

    // Percent-decodes "%XX" escapes and reads the bytes as UTF-8; nothing when an escape is
    // malformed or the bytes are not UTF-8. "+" stays as it is.
    static std::optional<std::string> percentDecode(std::string_view text);

private:
    FlowURL() = default;

    std::string text_;
    std::optional<std::string> scheme_;
    std::string schemeComponent_;
    std::string host_;
    std::string hostName_;
    std::optional<std::int64_t> port_;
    std::string portComponent_;
    std::string path_;
    std::string decodedPathName_;
    std::string pathName_;
    std::string fileName_;
    std::string search_;
    std::optional<std::vector<std::shared_ptr<const QueryItem>>> queryItems_;
    std::string fragment_;

    std::optional<Range> schemeRange_;
    Range schemeComponentRange_;
    Range hostRange_;
    Range hostNameRange_;
    Range portComponentRange_;
    std::optional<Range> portRange_;
    Range pathRange_;
    Range pathNameRange_;
    Range searchRange_;
    Range fragmentRange_;

    // The components cache may be filled or replaced from any thread that holds the URL.
    mutable std::mutex componentsMutex_;
    mutable std::optional<Components> components_;
};

} // namespace CoreTolvan
