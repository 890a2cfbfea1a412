#include "CoreTolvan/HTTP/FlowURL.h"

#include "CoreTolvan/HTTP/TextEncoding.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <climits>

namespace CoreTolvan {

bool PercentEncodingAllowedCharacters::contains(char32_t c) const {
    if (c > 0x10FFFF) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decodedOrRaw(std::string_view text) {
    auto decoded = FlowURL::percentDecode(text);
    return decoded ? std::move(*decoded) : std::string(text);
}

// An optional sign and one or more decimal digits that fit a signed 64-bit integer, nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// White space and line breaks as the platform's trimming set has them, plus "/".
bool isTrimmed(UChar32 c) {
    if (c == '/' || (c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const int type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string_view trimFileName(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto start = static_cast<int32_t>(0);
    auto end = static_cast<int32_t>(text.size());
    while (start < end) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (c < 0 || !isTrimmed(c)) break;
        start = next;
    }
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !isTrimmed(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The last non-empty piece between "/" separators; "/" for a text made only of slashes.
std::string_view lastPathComponent(std::string_view path) {
    if (path.empty()) return path;
    const std::size_t lastNonSlash = path.find_last_not_of('/');
    if (lastNonSlash == npos) return "/";
    std::string_view trimmed = path.substr(0, lastNonSlash + 1);
    const std::size_t slash = trimmed.rfind('/');
    return slash == npos ? trimmed : trimmed.substr(slash + 1);
}

std::size_t findIn(std::string_view text, char c, std::size_t start, std::size_t end) {
    if (start >= end) return npos;
    const std::size_t found = text.substr(start, end - start).find(c);
    return found == npos ? npos : start + found;
}

std::size_t findLastIn(std::string_view text, char c, std::size_t start, std::size_t end) {
    if (start >= end) return npos;
    const std::size_t found = text.substr(start, end - start).rfind(c);
    return found == npos ? npos : start + found;
}

} // namespace

std::optional<std::string> FlowURL::percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!isWellFormedUTF8(out)) return std::nullopt;
    return out;
}

std::shared_ptr<FlowURL> FlowURL::parse(std::string_view text, bool parseQueryItems) {
    std::shared_ptr<FlowURL> url(new FlowURL());
    url->text_ = std::string(text);
    const std::size_t end = text.size();

    // 1-2. The scheme separator and the fragment.
    std::size_t separator = text.find("://");
    std::size_t fragmentStart = text.rfind('#');
    if (fragmentStart == npos) fragmentStart = end;
    std::size_t schemeEnd = separator == npos ? 0 : separator + 3;
    // A "://" after the last "#" belongs to the fragment: the text has no scheme.
    if (separator != npos && schemeEnd > fragmentStart) {
        separator = npos;
        schemeEnd = 0;
    }

    // 3-4. The path starts at the first "/" after the scheme; the search at the first "?" after it.
    std::size_t pathStart = findIn(text, '/', schemeEnd, fragmentStart);
    std::size_t afterSlash = pathStart == npos ? fragmentStart : pathStart + 1;
    if (pathStart == npos) pathStart = fragmentStart;
    std::size_t searchStart = findIn(text, '?', afterSlash, fragmentStart);
    if (searchStart == npos) searchStart = fragmentStart;

    // 5. Query items.
    if (parseQueryItems) {
        std::vector<std::shared_ptr<const QueryItem>> items;
        std::string_view query =
            searchStart < fragmentStart ? text.substr(searchStart + 1, fragmentStart - searchStart - 1) : std::string_view();
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            std::string_view piece = query.substr(0, amp);
            query = amp == npos ? std::string_view() : query.substr(amp + 1);
            if (piece.empty()) continue;
            const std::size_t equals = piece.find('=');
            if (equals == npos) {
                items.push_back(std::make_shared<const QueryItem>(decodedOrRaw(piece), std::nullopt));
            } else {
                items.push_back(std::make_shared<const QueryItem>(decodedOrRaw(piece.substr(0, equals)),
                                                                  decodedOrRaw(piece.substr(equals + 1))));
            }
        }
        url->queryItems_ = std::move(items);
    }

    // 6-10. Ranges.
    if (separator != npos) url->schemeRange_ = Range{0, separator};
    url->schemeComponentRange_ = Range{0, schemeEnd};
    url->hostRange_ = Range{schemeEnd, pathStart};
    const std::size_t colon = findLastIn(text, ':', schemeEnd, pathStart);
    if (colon != npos) {
        url->portComponentRange_ = Range{colon, pathStart};
        url->portRange_ = Range{colon + 1, pathStart};
    } else {
        url->portComponentRange_ = Range{pathStart, pathStart};
    }
    url->hostNameRange_ = Range{schemeEnd, url->portComponentRange_.start};
    url->pathRange_ = Range{pathStart, end};
    url->pathNameRange_ = Range{pathStart, searchStart};
    url->searchRange_ = Range{searchStart, fragmentStart};
    url->fragmentRange_ = Range{fragmentStart, end};

    // 11-12. Texts.
    auto slice = [&](Range range) { return std::string(text.substr(range.start, range.end - range.start)); };
    if (url->schemeRange_) url->scheme_ = slice(*url->schemeRange_);
    url->schemeComponent_ = slice(url->schemeComponentRange_);
    url->host_ = slice(url->hostRange_);
    url->hostName_ = slice(url->hostNameRange_);
    url->portComponent_ = slice(url->portComponentRange_);
    if (url->portRange_) url->port_ = parseInteger(text.substr(url->portRange_->start, url->portRange_->length()));
    url->path_ = slice(url->pathRange_);
    url->pathName_ = slice(url->pathNameRange_);
    url->search_ = slice(url->searchRange_);
    url->fragment_ = slice(url->fragmentRange_);
    url->decodedPathName_ = decodedOrRaw(url->pathName_);
    url->fileName_ = std::string(trimFileName(lastPathComponent(url->decodedPathName_)));
    return url;
}

FlowURL::Components FlowURL::components() const {
    std::lock_guard lock(componentsMutex_);
    if (!components_) {
        components_ = Components{
            {Component::scheme, schemeComponent_}, {Component::hostName, hostName_},
            {Component::port, portComponent_},     {Component::pathName, pathName_},
            {Component::search, search_},          {Component::fragment, fragment_},
        };
    }
    return *components_;
}

void FlowURL::setComponents(Components components) {
    std::lock_guard lock(componentsMutex_);
    components_ = std::move(components);
}

std::optional<FlowURL::NetworkProtocol> FlowURL::networkProtocol() const {
    if (!scheme_) return std::nullopt;
    using Kind = NetworkProtocol::Kind;
    if (*scheme_ == "http") return NetworkProtocol{Kind::http, false};
    if (*scheme_ == "https") return NetworkProtocol{Kind::http, true};
    if (*scheme_ == "ws") return NetworkProtocol{Kind::webSocket, false};
    if (*scheme_ == "wss") return NetworkProtocol{Kind::webSocket, true};
    return NetworkProtocol{Kind::unknown, false};
}

std::string FlowURL::QueryItem::description() const {
    return "QueryItem(" + name_ + "=" + (value_ ? *value_ : std::string("(empty)")) + ")";
}

std::string FlowURL::description() const {
    std::string out = "FlowURL:\n";
    out += "  scheme: " + scheme_.value_or("nil") + "\n";
    out += "  host: " + host_ + "\n";
    out += "  hostName: " + hostName_ + "\n";
    out += "  port: " + (port_ ? std::to_string(*port_) : std::string("nil")) + "\n";
    out += "  path: " + decodedPathName_ + "\n";
    out += "  query: " + search_ + "\n";
    out += "  queryItems: ";
    if (queryItems_) {
        out += "[";
        for (std::size_t i = 0; i < queryItems_->size(); ++i) {
            if (i) out += ", ";
            out += (*queryItems_)[i]->description();
        }
        out += "]";
    } else {
        out += "nil";
    }
    out += "\n  fragment: " + fragment_;
    return out;
}

} // namespace CoreTolvan
