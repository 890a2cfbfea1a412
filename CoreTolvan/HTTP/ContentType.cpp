#include "CoreTolvan/HTTP/ContentType.h"

#include "CoreTolvan/HTTP/ContentTypeScript.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <list>
#include <mutex>

namespace CoreTolvan {

namespace {

// Content-Type values repeat a lot (a handful per site), so the answers of the script are kept
// for recently seen values: a repeated value never crosses into JavaScript. Bounded in entries
// and in the length of a value, so odd values from the network cannot grow it.
class ParseCache {
public:
    static constexpr std::size_t capacity = 256;
    static constexpr std::size_t maxValueLength = 1024;

    using Answer = std::optional<ContentTypeScript::Result>;

    // True with the answer when the value is cached.
    bool find(std::string_view value, Answer& answer) {
        std::lock_guard lock(mutex_);
        auto found = index_.find(value);
        if (found == index_.end()) return false;
        entries_.splice(entries_.begin(), entries_, found->second);
        answer = found->second->answer;
        return true;
    }

    void insert(std::string_view value, const Answer& answer) {
        if (value.size() > maxValueLength) return;
        std::lock_guard lock(mutex_);
        if (index_.find(value) != index_.end()) return;
        entries_.push_front(Entry{std::string(value), answer});
        index_.emplace(entries_.front().value, entries_.begin());
        if (entries_.size() > capacity) {
            index_.erase(entries_.back().value);
            entries_.pop_back();
        }
    }

private:
    struct Entry {
        std::string value;
        Answer answer;
    };
    std::mutex mutex_;
    std::list<Entry> entries_; // most recently used first
    // Keys view the values held by entries_.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

ParseCache& parseCache() {
    static ParseCache* cache = new ParseCache(); // never released, like the script context
    return *cache;
}

} // namespace

std::shared_ptr<ContentType> ContentType::parse(std::string_view value) {
    ParseCache::Answer answer;
    if (!parseCache().find(value, answer)) {
        answer = ContentTypeScript::shared().parse(value);
        parseCache().insert(value, answer);
    }
    if (!answer) return nullptr;
    return std::shared_ptr<ContentType>(new ContentType(std::move(answer->type), std::move(answer->parameters)));
}

const std::unordered_map<std::string, TextEncoding>& ContentType::charsetEncodings() {
    static const std::unordered_map<std::string, TextEncoding> table{
        {"utf-8", TextEncoding::utf8},
        {"gbk", TextEncoding::gb18030},
        {"gb2312", TextEncoding::gb18030},
        {"gb18030", TextEncoding::gb18030},
        {"us-ascii", TextEncoding::ascii},
    };
    return table;
}

std::optional<TextEncoding> ContentType::encoding() const {
    auto charset = parameters_.find("charset");
    if (charset == parameters_.end()) return std::nullopt;
    std::string lower;
    icu::UnicodeString::fromUTF8(charset->second).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    auto found = charsetEncodings().find(lower);
    if (found == charsetEncodings().end()) return std::nullopt;
    return found->second;
}

} // namespace CoreTolvan
