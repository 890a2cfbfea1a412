#include "Quorvel/Core/JSONDocumentText.h"

#include "CoreTolvan/HTTP/TextEncoding.h"

#include <unicode/utf16.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <unordered_set>
#include <vector>

namespace Quorvel::JSONDocumentText {

namespace {

constexpr std::size_t none = std::string_view::npos;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// Where the JSON number at `at` ends; none when it is not one.
std::size_t numberEnd(std::string_view text, std::size_t at) {
    const std::size_t size = text.size();
    std::size_t i = at;
    if (i < size && text[i] == '-') ++i;
    if (i >= size) return none;
    if (text[i] == '0') {
        ++i;
    } else if (text[i] >= '1' && text[i] <= '9') {
        while (i < size && isDigit(text[i])) ++i;
    } else {
        return none;
    }
    if (i < size && text[i] == '.') {
        const std::size_t digits = ++i;
        while (i < size && isDigit(text[i])) ++i;
        if (i == digits) return none;
    }
    if (i < size && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t digits = i;
        while (i < size && isDigit(text[i])) ++i;
        if (i == digits) return none;
    }
    return i;
}

// The double a number's text parses to, as a script's parser makes it, whatever the program's
// locale says a decimal point is.
double numberValue(std::string_view text) {
    static const locale_t plain = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, plain);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where the JSON string at `at` (its opening quote) ends, past its closing quote, escapes
// skipped but not checked; none when it has no end.
std::size_t stringEnd(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return none;
}

// The UTF-16 units of the JSON string at `at`, checked as a parser checks it: no raw control
// character, only the escapes JSON has, well-formed UTF-8. Where it ends, or none.
std::size_t decodeString(std::string_view text, std::size_t at, std::u16string& units) {
    units.clear();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<std::int64_t>(text.size());
    std::int64_t i = static_cast<std::int64_t>(at) + 1;
    while (i < size) {
        const std::uint8_t byte = bytes[i];
        if (byte == '"') return static_cast<std::size_t>(i + 1);
        if (byte < 0x20) return none;
        if (byte == '\\') {
            if (i + 1 >= size) return none;
            const char escape = static_cast<char>(bytes[i + 1]);
            i += 2;
            switch (escape) {
            case '"': units.push_back(u'"'); break;
            case '\\': units.push_back(u'\\'); break;
            case '/': units.push_back(u'/'); break;
            case 'b': units.push_back(u'\b'); break;
            case 'f': units.push_back(u'\f'); break;
            case 'n': units.push_back(u'\n'); break;
            case 'r': units.push_back(u'\r'); break;
            case 't': units.push_back(u'\t'); break;
            case 'u': {
                if (i + 4 > size) return none;
                int unit = 0;
                for (int k = 0; k < 4; ++k) {
                    const int digit = hexDigit(static_cast<char>(bytes[i + k]));
                    if (digit < 0) return none;
                    unit = unit * 16 + digit;
                }
                units.push_back(static_cast<char16_t>(unit));
                i += 4;
                break;
            }
            default: return none;
            }
            continue;
        }
        if (byte < 0x80) {
            units.push_back(static_cast<char16_t>(byte));
            ++i;
            continue;
        }
        auto index = static_cast<std::size_t>(i);
        const UChar32 c = CoreTolvan::nextUTF8Character(bytes, index, text.size());
        if (c < 0) return none;
        if (U_IS_BMP(c)) {
            units.push_back(static_cast<char16_t>(c));
        } else {
            units.push_back(static_cast<char16_t>(U16_LEAD(c)));
            units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
        i = static_cast<std::int64_t>(index);
    }
    return none;
}

// Whether the strings at the two places stand for the same characters; where each ends. The
// same bytes are read in step; escapes written differently are decoded.
bool sameString(std::string_view a, std::size_t at, std::string_view b, std::size_t bt, std::size_t& aEnd,
                std::size_t& bEnd, std::u16string& first, std::u16string& second) {
    std::size_t i = at + 1;
    std::size_t j = bt + 1;
    while (i < a.size() && j < b.size() && a[i] == b[j]) {
        const char c = a[i];
        if (c == '"') {
            aEnd = i + 1;
            bEnd = j + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= a.size() || j + 1 >= b.size() || a[i + 1] != b[j + 1]) break;
            i += 2;
            j += 2;
            continue;
        }
        ++i;
        ++j;
    }
    aEnd = decodeString(a, at, first);
    bEnd = decodeString(b, bt, second);
    return aEnd != none && bEnd != none && first == second;
}

bool sameNumber(std::string_view a, std::size_t at, std::string_view b, std::size_t bt, std::size_t& aEnd,
                std::size_t& bEnd) {
    aEnd = numberEnd(a, at);
    bEnd = numberEnd(b, bt);
    if (aEnd == none || bEnd == none) return false;
    const std::string_view first = a.substr(at, aEnd - at);
    const std::string_view second = b.substr(bt, bEnd - bt);
    return first == second || numberValue(first) == numberValue(second);
}

bool startsNumber(char c) {
    return c == '-' || isDigit(c);
}

std::size_t literalEnd(std::string_view a, std::size_t at, std::string_view b, std::size_t bt) {
    for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        if (a.substr(at, literal.size()) == literal && b.substr(bt, literal.size()) == literal) return literal.size();
    }
    return 0;
}

// Whether the member name is an array index: the canonical text of a whole number below 2^32 - 1.
bool isIndex(std::string_view name, std::uint32_t& index) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
    std::uint64_t value = 0;
    for (char c : name) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value >= 4294967295u) return false;
    index = static_cast<std::uint32_t>(value);
    return true;
}

// The arrays and objects open in the source, and each open object's member names so far (as
// written, between the quotes). Entries are kept for reuse when closed.
class OpenStack {
public:
    struct Open {
        bool isObject = false;
        bool expectsName = false;
        std::vector<std::string_view> names;
    };

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Open& top() { return entries_[size_ - 1]; }
    Open& operator[](std::size_t depth) { return entries_[depth]; }
    void push(bool isObject) {
        if (size_ == entries_.size()) entries_.emplace_back();
        Open& open = entries_[size_++];
        open.isObject = isObject;
        open.expectsName = isObject;
        open.names.clear();
    }
    void pop() { --size_; }

private:
    std::vector<Open> entries_;
    std::size_t size_ = 0;
};

// The member names of one object, in the order the parser would keep them?
class MemberOrder {
public:
    // Takes the names the object had up to here.
    bool start(const std::vector<std::string_view>& names) {
        for (const auto name : names) {
            if (!add(name)) return false;
        }
        return true;
    }
    bool add(std::string_view name) {
        // A name written with escapes is compared as written by nobody here: the parser decides.
        if (name.find('\\') != std::string_view::npos) return false;
        std::uint32_t index = 0;
        if (isIndex(name, index)) {
            if (sawName_ || (sawIndex_ && index <= lastIndex_)) return false;
            sawIndex_ = true;
            lastIndex_ = index;
        } else {
            sawName_ = true;
        }
        if (names_.size() < 16) {
            for (const auto seen : names_) {
                if (seen == name) return false;
            }
            names_.push_back(name);
            if (names_.size() == 16) set_.insert(names_.begin(), names_.end());
            return true;
        }
        return set_.insert(name).second;
    }

private:
    std::vector<std::string_view> names_;
    std::unordered_set<std::string_view> set_;
    bool sawIndex_ = false;
    bool sawName_ = false;
    std::uint32_t lastIndex_ = 0;
};

// After the texts differ at `at` of the source, where `open` is open: whether every object open
// there has member names the parser keeps as they are, its names up to there included. Those it
// closed before were read in step with the writer's text, whose names are in the parser's order;
// those opened after are not where the texts differ.
bool keepsMemberOrderFrom(std::string_view text, std::size_t at, OpenStack& open) {
    std::vector<MemberOrder> orders(open.size());
    for (std::size_t d = 0; d < open.size(); ++d) {
        if (open[d].isObject && !orders[d].start(open[d].names)) return false;
    }
    // The objects open where the texts differ that are still open: the first `chain` of `open`.
    std::size_t chain = open.size();
    while (at < text.size()) {
        switch (text[at]) {
        case '{':
        case '[':
            open.push(text[at] == '{');
            ++at;
            break;
        case '}':
        case ']':
            if (open.empty()) return true;
            open.pop();
            chain = std::min(chain, open.size());
            ++at;
            break;
        case ',':
            if (!open.empty() && open.top().isObject) open.top().expectsName = true;
            ++at;
            break;
        case '"': {
            const std::size_t end = stringEnd(text, at);
            if (end == none) return true;
            if (!open.empty() && open.top().isObject && open.top().expectsName) {
                open.top().expectsName = false;
                if (open.size() <= chain && !orders[open.size() - 1].add(text.substr(at + 1, end - at - 2))) return false;
            }
            at = end;
            break;
        }
        default: ++at; break;
        }
    }
    return true;
}

} // namespace

Sameness compare(std::string_view source, std::string_view written) {
    if (source == written) return Sameness::same;
    OpenStack open;
    std::u16string first, second;
    std::size_t at = 0;
    std::size_t bt = 0;
    for (;;) {
        at = skipSpace(source, at);
        bt = skipSpace(written, bt);
        if (at == source.size() || bt == written.size()) {
            if (at == source.size() && bt == written.size() && open.empty()) return Sameness::same;
            break;
        }
        const char a = source[at];
        const char b = written[bt];
        std::size_t aEnd = at + 1;
        std::size_t bEnd = bt + 1;
        if (a == '"') {
            if (b != '"' || !sameString(source, at, written, bt, aEnd, bEnd, first, second)) break;
            if (!open.empty() && open.top().isObject && open.top().expectsName) {
                open.top().expectsName = false;
                open.top().names.push_back(source.substr(at + 1, aEnd - at - 2));
            }
        } else if (startsNumber(a)) {
            if (!startsNumber(b) || !sameNumber(source, at, written, bt, aEnd, bEnd)) break;
        } else if (a != b) {
            break;
        } else if (a == '{' || a == '[') {
            open.push(a == '{');
        } else if (a == '}' || a == ']') {
            if (open.empty() || open.top().isObject != (a == '}')) break;
            open.pop();
        } else if (a == ',') {
            if (!open.empty() && open.top().isObject) open.top().expectsName = true;
        } else if (a != ':') {
            const std::size_t length = literalEnd(source, at, written, bt);
            if (length == 0) break;
            aEnd = at + length;
            bEnd = bt + length;
        }
        at = aEnd;
        bt = bEnd;
    }
    return keepsMemberOrderFrom(source, at, open) ? Sameness::different : Sameness::undecided;
}

} // namespace Quorvel::JSONDocumentText
