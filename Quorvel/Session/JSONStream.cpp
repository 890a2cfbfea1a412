#include "Quorvel/Session/JSONStream.h"

#include "CoreTolvan/Util/MemoryHeadroom.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/Base64.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <variant>

namespace Quorvel {

namespace {

using json = nlohmann::json;

// The nesting bound over every byte of the text, whether it is JSON or not: counted as
// FlowText::jsonNestingWithin counts it, on each piece as it comes in, so that a file nested too
// deeply anywhere fails as such, ahead of any other fault.
class NestingCheck {
public:
    explicit NestingCheck(std::size_t limit) : limit_(limit) {}

    void feed(const char* p, const char* end) {
        while (p < end) {
            if (inString_) {
                if (escaped_) {
                    escaped_ = false;
                    ++p;
                    continue;
                }
                // Long Base64 strings pass at the speed of memchr.
                const char* quote = static_cast<const char*>(std::memchr(p, '"', std::size_t(end - p)));
                const char* stop = quote ? quote : end;
                const char* backslash = static_cast<const char*>(std::memchr(p, '\\', std::size_t(stop - p)));
                if (backslash) {
                    escaped_ = true;
                    p = backslash + 1;
                } else if (quote) {
                    inString_ = false;
                    p = quote + 1;
                } else {
                    p = end;
                }
                continue;
            }
            switch (*p++) {
            case '"': inString_ = true; break;
            case '[':
            case '{':
                if (++depth_ > limit_) failJSONDocumentTooDeep();
                break;
            case ']':
            case '}':
                if (depth_ > 0) --depth_;
                break;
            default: break;
            }
        }
    }

private:
    std::size_t limit_;
    std::size_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

std::string figure(std::uintmax_t bytes, double unit, int digits) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", digits, static_cast<double>(bytes) / unit);
    return text;
}

// What reading the file takes in all and what there was for it, both from the reading's start:
// what it has taken so far (`taken`) with what it would still take, and with what may still be
// taken. What the program held before is no part of either, so that a file is said to need the
// same at a start, before the window, as later at File > Import.
std::string tooLargeText(std::uintmax_t taken, std::uintmax_t needed, std::uintmax_t headroom) {
    return "The file is too large to open: reading it " + memoryFiguresText(taken + needed, taken + headroom);
}

} // namespace

std::string memoryFiguresText(std::uintmax_t needed, std::uintmax_t available) {
    const bool gigabytes = std::min(needed, available) >= 1'000'000'000;
    const double unit = gigabytes ? 1e9 : 1e6;
    std::string need;
    std::string have;
    for (int digits = gigabytes ? 1 : 0; digits <= 9 && need == have; ++digits) {
        need = figure(needed, unit, digits);
        have = figure(available, unit, digits);
    }
    const std::string unitName = gigabytes ? " GB" : " MB";
    return "needs about " + need + unitName + " of memory, and " + have + unitName + " are available";
}

namespace {

// The pieces a long string is gathered in (PieceBuffer), past the first.
constexpr std::size_t pieceBlockSize = std::size_t(4) << 20;
// What gathering long strings holds at most beside what they become: the pieces kept between
// strings (PiecePool), which include the one being copied into a value and the one being filled.
constexpr std::uintmax_t longStringRoom = 2 * pieceBlockSize;

// The text in pieces: all of it at once from memory, or a file through one buffer.
class Source {
public:
    Source(std::string_view text, std::size_t maxDepth) : nesting_(maxDepth) {
        nesting_.feed(text.data(), text.data() + text.size());
        cur_ = text.data();
        end_ = cur_ + text.size();
    }
    Source(int fd, std::string what, std::size_t maxDepth)
        : nesting_(maxDepth), fd_(fd), what_(std::move(what)), buffer_(new char[bufferSize]) {
        cur_ = end_ = buffer_.get();
    }

    void stopWhen(const std::atomic<bool>* stop) { stop_ = stop; }

    // Watches the memory the reading takes as it goes: see checkFileFitsInMemory. `rate`: what
    // elements keep per byte of their text until it is measured.
    void watchMemory(std::uintmax_t size, std::uintmax_t headroom, std::size_t laterPerElement, long double rate) {
        size_ = size;
        laterPerElement_ = laterPerElement;
        rate_ = rate;
        // The buffer's pages are the reader's own, not what the text makes.
        std::memset(buffer_.get(), 0, bufferSize);
        startResident_ = CoreTolvan::residentBytes();
        readStartResident_ = startResident_;
        scheduleCheck(headroom);
    }

    // A value the reader takes whole (an element of the array, a member) begins or has been
    // handed over. Between values the reader holds only what it keeps, so the memory is measured
    // there; within a value only once the value itself is as long as a check's interval. `held`:
    // the value's text as the reader holds it until it is parsed (its long strings are not in it:
    // they are gathered in their place as they come, which the values' rate counts).
    void valueBegins(const std::string* held) {
        if (size_ == 0) return;
        valueStart_ = consumed();
        held_ = held;
    }
    void valueEnds(bool element = false) {
        if (size_ == 0) return;
        largestHeld_ = std::max<std::uintmax_t>(largestHeld_, held_ ? held_->size() : 0);
        held_ = nullptr;
        if (checkDue_) checkProjection(element);
    }
    // What elements keep is measured only once an element has been handed over, all of it made.
    // The first makes what the program makes once for any flow (a parser, a table): the rest are
    // measured from there.
    void elementEnds() {
        ++elements_;
        if (size_ != 0 && !baseline_) {
            baseline_ = true;
            CoreTolvan::releaseFreedMemory();
            startResident_ = CoreTolvan::residentBytes();
            startConsumed_ = consumed();
        }
        valueEnds(true);
    }
    ~Source() {
        if (fd_ >= 0) ::close(fd_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The next byte, or -1 at the end.
    int peek() {
        if (cur_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(*cur_);
    }
    int get() {
        const int c = peek();
        if (c >= 0) ++cur_;
        return c;
    }
    // The bytes buffered from the current one on, at least one unless at the end.
    bool ensure() { return cur_ != end_ || fill(); }
    const char*& cur() { return cur_; }
    const char* end() const { return end_; }

    void skipWhitespace() {
        for (;;) {
            while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\n' || *cur_ == '\r')) ++cur_;
            if (cur_ != end_ || !fill()) return;
        }
    }

    // The text is not JSON: the rest is still read for the nesting bound, which comes first.
    [[noreturn]] void failSyntax() {
        readToEnd();
        failNotJSONDocument();
    }

    // What follows the document's end, read for the nesting bound only.
    void readToEnd() {
        size_ = 0; // nothing more is kept: no memory to watch
        while (fill()) {
        }
    }

private:
    static constexpr std::size_t bufferSize = std::size_t(1) << 20;

    bool fill() {
        if (fd_ < 0) return false;
        if (stop_ && stop_->load(std::memory_order_relaxed)) throw ReadingStopped();
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.get(), bufferSize);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::system_error(errno, std::generic_category(), what_);
            cur_ = buffer_.get();
            end_ = cur_ + got;
            nesting_.feed(cur_, end_);
            read_ += static_cast<std::uintmax_t>(got);
            if (size_ != 0 && read_ >= nextCheck_) {
                checkDue_ = true;
                if (!held_ || consumed() - valueStart_ >= interval_) checkProjection();
            }
            return got > 0;
        }
    }

    static constexpr std::uintmax_t mebibyte = std::uintmax_t(1) << 20;

    // The text handed to the reader so far (what is read ahead in the buffer is not).
    std::uintmax_t consumed() const { return read_ - static_cast<std::uintmax_t>(end_ - cur_); }

    // The next check comes before the text can take more than a small part of what is left: at
    // eight times the rate seen so far (a hostile file may change its shape), or before any is
    // seen at eight bytes per byte, which few flows take; at least 4 MiB apart and at most 64.
    void scheduleCheck(std::uintmax_t headroom) {
        const long double rate = measured_ ? std::max(rate_, 1.0L) : 8.0L;
        const auto interval = static_cast<std::uintmax_t>(static_cast<long double>(headroom) / (8 * rate));
        interval_ = std::clamp(interval, 4 * mebibyte, 64 * mebibyte);
        nextCheck_ = read_ + interval_;
    }

    // What the rest of the file will keep, at the rate the values read so far keep per byte of
    // their text, with a tenth again for the shape to vary, plus room for one value in the
    // making and what every element takes later, must fit in what is still available. A value in
    // the making holds its text but for its long strings, parsed beside it (twice the largest
    // seen), and a long string the last piece it gathered beside the value it becomes; what the
    // long strings become is what the rate counts.
    //
    // The first measurement may also hold what is made once for the first elements of a kind
    // (a session whose first flow is a WebSocket of 2,400 messages and whose next are downloads:
    // some 15 MiB, several times what the few bodies read by then keep), which the rest of the
    // file does not take again. It stands for the rate until the next measurement and spaces the
    // checks, but a file is refused on the rate measured from it on, not on it.
    void checkProjection(bool atElementEnd = false) {
        checkDue_ = false;
        // Each large body leaves its text's freed pieces between the bodies kept; handed back as
        // the reading goes, they never add up to more than a few bodies.
        CoreTolvan::releaseFreedMemory();
        const std::uintmax_t resident = CoreTolvan::residentBytes();
        const std::uintmax_t grown = resident > startResident_ ? resident - startResident_ : 0;
        const std::uintmax_t inValue = held_ ? consumed() - valueStart_ : 0;
        const std::uintmax_t done = consumed() - inValue - startConsumed_;
        if (atElementEnd && done >= mebibyte) {
            elementsPerByte_ = static_cast<long double>(elements_ - 1) / static_cast<long double>(done);
            if (!measured_) {
                rate_ = static_cast<long double>(grown) / static_cast<long double>(done);
                measured_ = true;
                firstGrown_ = grown;
                firstDone_ = done;
            } else if (done >= firstDone_ + mebibyte) {
                const std::uintmax_t since = grown > firstGrown_ ? grown - firstGrown_ : 0;
                rate_ = static_cast<long double>(since) / static_cast<long double>(done - firstDone_);
                followed_ = true;
            }
        }
        const std::uintmax_t rest = size_ > consumed() ? size_ - consumed() : 0;
        const auto kept = static_cast<std::uintmax_t>(rate_ * 1.1L * static_cast<long double>(rest));
        // The elements to come, as many per byte as so far.
        const long double elements = static_cast<long double>(elements_) + elementsPerByte_ * static_cast<long double>(rest);
        const auto later = static_cast<std::uintmax_t>(elements * static_cast<long double>(laterPerElement_));
        const std::uintmax_t held = std::max<std::uintmax_t>(largestHeld_, held_ ? held_->size() : 0);
        const std::uintmax_t needed = kept + 2 * held + longStringRoom + later;
        const std::uintmax_t headroom = CoreTolvan::memoryHeadroom();
        if (needed > headroom && (!measured_ || followed_)) {
            const std::uintmax_t taken = resident > readStartResident_ ? resident - readStartResident_ : 0;
            throw FileTooLargeError(tooLargeText(taken, needed, headroom));
        }
        scheduleCheck(headroom);
    }

    NestingCheck nesting_;
    const std::atomic<bool>* stop_ = nullptr;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
    std::uintmax_t read_ = 0;
    std::uintmax_t startResident_ = 0;
    // Before the first element too, which startResident_ leaves out once measured.
    std::uintmax_t readStartResident_ = 0;
    std::uintmax_t nextCheck_ = 0;
    std::uintmax_t interval_ = 0;
    bool checkDue_ = false;
    // The text held of the value in the making, when one is.
    const std::string* held_ = nullptr;
    std::uintmax_t valueStart_ = 0;
    std::uintmax_t largestHeld_ = 0;
    // What the values read so far keep per byte of their text.
    long double rate_ = 0;
    long double elementsPerByte_ = 0;
    bool measured_ = false;
    // What had grown, and over how much text, at the first measurement; whether the rate is
    // measured from there.
    std::uintmax_t firstGrown_ = 0;
    std::uintmax_t firstDone_ = 0;
    bool followed_ = false;
    bool baseline_ = false;
    std::uintmax_t elements_ = 0;
    std::size_t laterPerElement_ = 0;
    std::uintmax_t startConsumed_ = 0;
    std::string what_;
    std::unique_ptr<char[]> buffer_;
    const char* cur_ = nullptr;
    const char* end_ = nullptr;
};

using Bytes = std::vector<std::uint8_t>;

// One value's text, with its long strings taken out as they are read and an empty string left in
// their place, so that the parser's lexer, which goes byte by byte and keeps a second copy of
// each token, never sees them, and their text is never held beside what they become.
struct Captured {
    std::string text;
    // Each taken string's value: its text, or the bytes it stands for when it was read as strict
    // Base64 (`bytesInPlace`).
    std::vector<std::variant<std::string, Bytes>> longStrings;
    // The position of each taken string among all strings of the text, keys included.
    std::vector<std::size_t> ordinals;
    std::size_t strings = 0;
    bool bytesInPlace = false;
};

constexpr std::size_t longStringSize = 4096;

bool plainByte(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '\\'; }

// The first byte in [p, end) that is not plain, or end.
const char* firstNonPlain(const char* p, const char* end) {
    constexpr std::size_t block = 64;
    while (std::size_t(end - p) >= block) {
        // Without an early exit, so that the compiler checks a block in a few vector steps.
        unsigned char bad = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            bad |= static_cast<unsigned char>((c < 0x20) | (c > 0x7e) | (c == '\\'));
        }
        if (bad) break;
        p += block;
    }
    while (p < end && plainByte(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Pieces one long string let go of, kept for the next: their pages are already the program's, and
// filling them again costs no page faults. A few at most, given back when the reading ends.
class PiecePool {
public:
    PiecePool() = default;
    PiecePool(const PiecePool&) = delete;
    PiecePool& operator=(const PiecePool&) = delete;
    ~PiecePool() {
        for (std::uint8_t* piece : free_) ::munmap(piece, pieceBlockSize);
    }

    std::uint8_t* take() {
        if (!free_.empty()) {
            std::uint8_t* piece = free_.back();
            free_.pop_back();
            return piece;
        }
        void* pages = ::mmap(nullptr, pieceBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return static_cast<std::uint8_t*>(pages);
    }
    void give(std::uint8_t* piece) {
        if (free_.size() < kept) {
            free_.push_back(piece);
        } else {
            ::munmap(piece, pieceBlockSize);
        }
    }

private:
    static constexpr std::size_t kept = 2;
    std::vector<std::uint8_t*> free_;
};

// Bytes gathered a piece at a time and handed over as one value at the end. Each piece is pages
// of its own, let go (to the pool) as soon as it is copied into that value, so that the whole is
// never held twice, as growing one buffer would at every move. The first piece is small and from
// the heap: most long strings are not very long.
class PieceBuffer {
public:
    explicit PieceBuffer(PiecePool& pool) : pool_(pool) {}
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    ~PieceBuffer() {
        for (Block& block : blocks_) release(block);
    }

    // Room for `count` bytes (at most the first piece's) at the end, to be committed.
    std::uint8_t* room(std::size_t count) {
        if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < count) add();
        return blocks_.back().data + blocks_.back().used;
    }
    void commit(std::size_t count) {
        blocks_.back().used += count;
        size_ += count;
    }
    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) add();
            const Block& last = blocks_.back();
            const std::size_t count = std::min(bytes.size(), last.capacity - last.used);
            std::memcpy(last.data + last.used, bytes.data(), count);
            commit(count);
            bytes.remove_prefix(count);
        }
    }
    std::size_t size() const { return size_; }

    // Calls `piece` with each piece in order and lets it go after.
    void drain(const std::function<void(std::string_view)>& piece) {
        for (Block& block : blocks_) {
            piece(std::string_view(reinterpret_cast<const char*>(block.data), block.used));
            release(block);
        }
        blocks_.clear();
        size_ = 0;
    }

    // The bytes as one value (a string or a byte vector), the pieces let go.
    template <typename Container> Container take() {
        Container value;
        // Exactly this much, in pages no one has touched yet: they count as they are filled.
        value.reserve(size_);
        drain([&](std::string_view piece) {
            const auto* units = reinterpret_cast<const typename Container::value_type*>(piece.data());
            value.insert(value.end(), units, units + piece.size());
        });
        return value;
    }

private:
    static constexpr std::size_t firstBlockSize = 64 * 1024;

    struct Block {
        std::uint8_t* data = nullptr;
        std::size_t used = 0;
        std::size_t capacity = 0;
        bool mapped = false;
    };

    void add() {
        Block block;
        if (blocks_.empty()) {
            block.data = new std::uint8_t[firstBlockSize];
            block.capacity = firstBlockSize;
        } else {
            block.capacity = pieceBlockSize;
            block.data = pool_.take();
            block.mapped = true;
        }
        blocks_.push_back(block);
    }
    void release(Block& block) {
        if (block.mapped) {
            pool_.give(block.data);
        } else {
            delete[] block.data;
        }
        block.data = nullptr;
    }

    PiecePool& pool_;
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

// The value of a long string, gathered as it is read: while it may be strict Base64 and is wanted
// as bytes, the bytes it stands for, decoded as they come; else its text. A text that only looked
// like Base64 for a while has that part made again from the bytes, which give back exactly the
// characters they came from.
class LongString {
public:
    // `head`: the value so far; `plain`: whether it stands in the text as it is.
    LongString(std::string_view head, bool plain, bool asBytes, PiecePool& pool)
        : decoding_(asBytes && plain), bytes_(pool), text_(pool) {
        add(head, plain);
    }

    void add(std::string_view piece, bool plain) {
        if (decoding_ && !plain) toText();
        if (!decoding_) {
            text_.append(piece);
            return;
        }
        // In slices, so that each slice's bytes fit one piece.
        constexpr std::size_t slice = 64 * 1024;
        while (!piece.empty()) {
            const std::string_view part = piece.substr(0, slice);
            const auto fed = decoder_.feed(part, bytes_.room(CoreTolvan::Base64StrictDecoder::bytesFor(part.size())));
            bytes_.commit(fed.written);
            if (!fed.ok) {
                toText();
                text_.append(piece.substr(fed.consumed));
                return;
            }
            piece.remove_prefix(part.size());
        }
    }

    std::variant<std::string, Bytes> finish() {
        if (decoding_ && decoder_.complete()) return bytes_.take<Bytes>();
        if (decoding_) toText();
        return text_.take<std::string>();
    }

private:
    // What was decoded so far becomes its Base64 again, then the characters of the group begun.
    void toText() {
        decoding_ = false;
        char carry[3];
        std::size_t carried = 0;
        bytes_.drain([&](std::string_view piece) {
            while (carried > 0 && carried < 3 && !piece.empty()) {
                carry[carried++] = piece.front();
                piece.remove_prefix(1);
                if (carried == 3) {
                    text_.append(CoreTolvan::base64Encode(std::string_view(carry, 3)));
                    carried = 0;
                }
            }
            const std::size_t whole = piece.size() / 3 * 3;
            for (std::size_t at = 0; at < whole; at += 48 * 1024) {
                text_.append(CoreTolvan::base64Encode(piece.substr(at, std::min<std::size_t>(48 * 1024, whole - at))));
            }
            for (const char c : piece.substr(whole)) carry[carried++] = c;
        });
        if (carried > 0) text_.append(CoreTolvan::base64Encode(std::string_view(carry, carried)));
        text_.append(decoder_.pending());
    }

    bool decoding_;
    CoreTolvan::Base64StrictDecoder decoder_;
    PieceBuffer bytes_;
    PieceBuffer text_;
};

bool primitiveByte(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}

// Builds a value from the parser's events as its own DOM parser does (a later duplicate key
// replaces an earlier one), putting the taken strings back in their places without a copy.
class DomBuilder {
public:
    DomBuilder(json& root, Captured& captured) : root_(root), captured_(captured) {}

    bool null() { return place(json(nullptr)); }
    bool boolean(bool value) { return place(json(value)); }
    bool number_integer(json::number_integer_t value) { return place(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return place(json(value)); }
    bool string(std::string& value) {
        if (auto* found = taken()) {
            if (auto* bytes = std::get_if<Bytes>(found)) return place(JSONValueReader::decodedBase64(std::move(*bytes)));
            value = std::move(std::get<std::string>(*found));
        }
        return place(json(std::move(value)));
    }
    bool binary(json::binary_t& value) { return place(json(std::move(value))); }
    bool start_object(std::size_t) {
        stack_.push_back(placed(json::object()));
        return true;
    }
    bool key(std::string& value) {
        member_ = &(*stack_.back())[std::move(restored(value))];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(placed(json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // The long string taken out at this string's place, if any; counts the string.
    std::variant<std::string, Bytes>* taken() {
        std::variant<std::string, Bytes>* found = nullptr;
        if (next_ < captured_.ordinals.size() && captured_.ordinals[next_] == ordinal_) found = &captured_.longStrings[next_++];
        ++ordinal_;
        return found;
    }
    // The string at this place as text: a long one's bytes (a key read as Base64) as the text
    // they were read from.
    std::string& restored(std::string& value) {
        if (auto* found = taken()) {
            if (auto* text = std::get_if<std::string>(found)) {
                value = std::move(*text);
            } else {
                value = CoreTolvan::base64Encode(std::get<Bytes>(*found));
            }
        }
        return value;
    }
    json* placed(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool place(json value) {
        placed(std::move(value));
        return true;
    }

    json& root_;
    Captured& captured_;
    std::vector<json*> stack_;
    json* member_ = nullptr;
    std::size_t ordinal_ = 0;
    std::size_t next_ = 0;
};

// Whether a number is one the parser takes: it refuses only those beyond what a double holds.
// Its first digits and its power of ten tell, so that a number of any length is judged in little
// memory.
class NumberDigits {
public:
    // The whole part has no leading zeros: every digit of it counts.
    void integerDigit(char d) {
        significant(d);
        ++power_;
    }
    void fractionDigit(char d) {
        if (digits_.empty() && d == '0') {
            --power_;
        } else {
            significant(d);
        }
    }
    void exponentDigit(int d) {
        if (exponent_ < exponentCap) exponent_ = exponent_ * 10 + d;
    }
    void negateExponent() { exponent_ = -exponent_; }

    bool fitsADouble() const {
        if (digits_.empty()) return true; // zero
        // The digits as a whole number (a digit past the kept ones if any was not zero, so that
        // it rounds as the whole would) and its power of ten: no decimal point for a locale to read.
        std::string text = digits_;
        if (droppedNonZero_) text.push_back('1');
        text += "e" + std::to_string(power_ + exponent_ - static_cast<long long>(text.size()));
        return std::isfinite(std::strtod(text.c_str(), nullptr));
    }

private:
    static constexpr std::size_t keptDigits = 800; // more than any double needs to round
    static constexpr long long exponentCap = 1'000'000'000'000'000LL;

    void significant(char d) {
        if (digits_.size() < keptDigits) {
            digits_.push_back(d);
        } else if (d != '0') {
            droppedNonZero_ = true;
        }
    }

    std::string digits_; // from the first that is not zero
    bool droppedNonZero_ = false;
    long long power_ = 0; // the number is 0.digits times ten to the power_ + exponent_
    long long exponent_ = 0;
};

class StreamReader {
public:
    StreamReader(Source& source, const JSONStreamRead& read) : source_(source), read_(read) {}

    JSONStreamResult run() {
        JSONStreamResult result;
        // A byte order mark is skipped at the start, as the parser does.
        if (source_.peek() == 0xEF) {
            source_.get();
            if (source_.get() != 0xBB || source_.get() != 0xBF) source_.failSyntax();
        }
        source_.skipWhitespace();
        result.outline = source_.peek() == '{' && !read_.arrayPath.empty() ? walkObject(0) : standIn();
        source_.skipWhitespace();
        // The whole-document parser takes a NUL byte for the end of the text: what follows it
        // counts for the nesting bound alone.
        if (source_.peek() == 0) {
            source_.readToEnd();
        } else if (source_.peek() >= 0) {
            source_.failSyntax();
        }
        result.elementError = std::move(elementError_);
        return result;
    }

private:
    // The members of an object along the path; `level` is the index of the key that continues it.
    json walkObject(std::size_t level) {
        source_.get();
        json outline = json::object();
        source_.skipWhitespace();
        if (source_.peek() == '}') {
            source_.get();
            return outline;
        }
        for (;;) {
            source_.skipWhitespace();
            if (source_.peek() != '"') source_.failSyntax();
            std::string key = readKey();
            source_.skipWhitespace();
            if (source_.get() != ':') source_.failSyntax();
            source_.skipWhitespace();
            if (key == read_.arrayPath[level]) {
                if (level + 1 < read_.arrayPath.size()) {
                    json member = source_.peek() == '{' ? walkObject(level + 1) : standIn();
                    outline[key] = std::move(member);
                } else {
                    if (read_.arrayBegins) read_.arrayBegins();
                    elementError_.reset();
                    json member = source_.peek() == '[' ? walkArray(level) : standIn();
                    outline[key] = std::move(member);
                }
            } else if (read_.keep && read_.keep(level, key)) {
                Captured captured;
                source_.valueBegins(&captured.text);
                capture(captured);
                json member = parse(captured);
                if (read_.kept) read_.kept(level, key, member);
                outline[key] = std::move(member);
                source_.valueEnds();
            } else {
                skipValue();
            }
            source_.skipWhitespace();
            const int c = source_.get();
            if (c == ',') continue;
            if (c == '}') return outline;
            source_.failSyntax();
        }
    }

    json walkArray(std::size_t level) {
        source_.get();
        source_.skipWhitespace();
        if (source_.peek() == ']') {
            source_.get();
            return json::array();
        }
        std::vector<JSONValueReader::PathKey> path(read_.arrayPath.begin(), read_.arrayPath.begin() + long(level) + 1);
        path.emplace_back(std::size_t(0));
        for (std::size_t index = 0;; ++index) {
            source_.skipWhitespace();
            if (read_.element && !elementError_) {
                Captured captured;
                captured.bytesInPlace = read_.bytesInPlace;
                source_.valueBegins(&captured.text);
                capture(captured);
                json element = parse(captured);
                captured = {};
                path.back() = index;
                try {
                    read_.element(element, JSONValueReader::at(element, path));
                } catch (const DecodingError& error) {
                    elementError_ = error;
                }
                source_.elementEnds();
            } else {
                skipValue();
            }
            source_.skipWhitespace();
            const int c = source_.get();
            if (c == ',') continue;
            if (c == ']') return json::array();
            source_.failSyntax();
        }
    }

    // A value where the path expected another container, checked and kept by its type alone.
    json standIn() {
        json type;
        switch (source_.peek()) {
        case '{': type = json::object(); break;
        case '[': type = json::array(); break;
        case '"': type = json(""); break;
        default: {
            Captured captured;
            capture(captured);
            return parse(captured); // a number or literal, small
        }
        }
        skipValue();
        return type;
    }

    std::string readKey() {
        Captured captured;
        captureString(captured);
        json key = parse(captured);
        return key.get<std::string>();
    }

    json parse(Captured& captured) {
        json value;
        DomBuilder builder(value, captured);
        if (!json::sax_parse(captured.text, &builder, json::input_format_t::json, true, false)) source_.failSyntax();
        return value;
    }

    // One value checked as the parser checks it, nothing of it kept: it takes the memory of its
    // nesting alone (which the nesting bound holds), however long its strings and arrays.
    void skipValue() {
        std::vector<bool> inObject; // the containers open around the current value, innermost last
        for (;;) {
            source_.skipWhitespace();
            const int c = source_.peek();
            if (c == '{' || c == '[') {
                source_.get();
                source_.skipWhitespace();
                if (source_.peek() != (c == '{' ? '}' : ']')) {
                    inObject.push_back(c == '{');
                    if (c == '{') skipKey();
                    continue;
                }
                source_.get();
            } else if (c == '"') {
                skipString();
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                skipNumber();
            } else {
                skipLiteral();
            }
            // A value has ended: what follows it in the containers around it.
            for (;;) {
                if (inObject.empty()) return;
                source_.skipWhitespace();
                const int next = source_.get();
                if (next == ',') {
                    if (inObject.back()) skipKey();
                    break;
                }
                if (next != (inObject.back() ? '}' : ']')) source_.failSyntax();
                inObject.pop_back();
            }
        }
    }

    // A member's key and the colon after it.
    void skipKey() {
        source_.skipWhitespace();
        if (source_.peek() != '"') source_.failSyntax();
        skipString();
        source_.skipWhitespace();
        if (source_.get() != ':') source_.failSyntax();
    }

    void skipLiteral() {
        const char* literal = nullptr;
        switch (source_.peek()) {
        case 't': literal = "true"; break;
        case 'f': literal = "false"; break;
        case 'n': literal = "null"; break;
        default: source_.failSyntax();
        }
        for (const char* p = literal; *p; ++p) {
            if (source_.get() != *p) source_.failSyntax();
        }
    }

    static bool digit(int c) { return c >= '0' && c <= '9'; }

    void skipNumber() {
        NumberDigits number;
        if (source_.peek() == '-') source_.get();
        int c = source_.peek();
        if (c == '0') {
            source_.get();
        } else if (digit(c)) {
            for (; digit(c = source_.peek()); source_.get()) number.integerDigit(static_cast<char>(c));
        } else {
            source_.failSyntax();
        }
        if (source_.peek() == '.') {
            source_.get();
            if (!digit(source_.peek())) source_.failSyntax();
            for (; digit(c = source_.peek()); source_.get()) number.fractionDigit(static_cast<char>(c));
        }
        if (c = source_.peek(); c == 'e' || c == 'E') {
            source_.get();
            bool negative = false;
            if (c = source_.peek(); c == '+' || c == '-') {
                negative = c == '-';
                source_.get();
            }
            if (!digit(source_.peek())) source_.failSyntax();
            for (; digit(c = source_.peek()); source_.get()) number.exponentDigit(c - '0');
            if (negative) number.negateExponent();
        }
        if (!number.fitsADouble()) source_.failSyntax();
    }

    void skipString() {
        scanString([](std::string_view, bool) {});
    }

    // One string from its opening quote on, checked as strictly as the parser checks it: no
    // control characters, no escape it does not know, surrogates in pairs, UTF-8 without overlong
    // forms, surrogates or anything beyond U+10FFFF. `piece` gets the string's value a piece at a
    // time: runs that stand in the text as they are (plain, true), and each escape or other
    // character as what it stands for (false).
    template <typename Piece> void scanString(Piece&& piece) {
        source_.get(); // the opening quote
        for (;;) {
            if (!source_.ensure()) source_.failSyntax();
            // Plain runs (Base64 bodies) pass at the speed of memchr.
            const char*& p = source_.cur();
            const char* quote = static_cast<const char*>(std::memchr(p, '"', std::size_t(source_.end() - p)));
            const char* stop = quote ? quote : source_.end();
            const char* run = p;
            p = firstNonPlain(p, stop);
            if (p != run) piece(std::string_view(run, std::size_t(p - run)), true);
            if (p == stop) {
                if (!quote) continue;
                ++p;
                return;
            }
            char character[4];
            std::size_t length = 1;
            const int c = source_.get();
            if (c == '\\') {
                length = unescape(character);
            } else if (c >= 0x80) {
                length = readUTF8(c, character);
            } else if (c == 0x7f) {
                character[0] = static_cast<char>(c);
            } else {
                source_.failSyntax(); // a control character
            }
            piece(std::string_view(character, length), false);
        }
    }

    // The character an escape stands for, in UTF-8, after its backslash.
    std::size_t unescape(char* out) {
        switch (source_.get()) {
        case '"': out[0] = '"'; return 1;
        case '\\': out[0] = '\\'; return 1;
        case '/': out[0] = '/'; return 1;
        case 'b': out[0] = '\b'; return 1;
        case 'f': out[0] = '\f'; return 1;
        case 'n': out[0] = '\n'; return 1;
        case 'r': out[0] = '\r'; return 1;
        case 't': out[0] = '\t'; return 1;
        case 'u': break;
        default: source_.failSyntax();
        }
        // A surrogate comes in pairs, high then low, or not at all.
        char32_t point = hexUnit();
        if (point >= 0xDC00 && point <= 0xDFFF) source_.failSyntax();
        if (point >= 0xD800 && point <= 0xDBFF) {
            if (source_.get() != '\\' || source_.get() != 'u') source_.failSyntax();
            const unsigned low = hexUnit();
            if (low < 0xDC00 || low > 0xDFFF) source_.failSyntax();
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
        }
        if (point < 0x80) {
            out[0] = static_cast<char>(point);
            return 1;
        }
        if (point < 0x800) {
            out[0] = static_cast<char>(0xC0 | (point >> 6));
            out[1] = static_cast<char>(0x80 | (point & 0x3F));
            return 2;
        }
        if (point < 0x10000) {
            out[0] = static_cast<char>(0xE0 | (point >> 12));
            out[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (point & 0x3F));
            return 3;
        }
        out[0] = static_cast<char>(0xF0 | (point >> 18));
        out[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (point & 0x3F));
        return 4;
    }

    unsigned hexUnit() {
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = source_.get();
            unit <<= 4;
            if (digit(c)) {
                unit |= unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= unsigned(c - 'A' + 10);
            } else {
                source_.failSyntax();
            }
        }
        return unit;
    }

    // A UTF-8 sequence from its lead byte, as strict as the parser: no overlong forms, no
    // surrogates, nothing beyond U+10FFFF.
    std::size_t readUTF8(int lead, char* out) {
        int count = 0;
        int low = 0x80;
        int high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            count = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            count = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            count = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            source_.failSyntax();
        }
        out[0] = static_cast<char>(lead);
        for (int i = 1; i <= count; ++i) {
            const int c = source_.get();
            if (c < low || c > high) source_.failSyntax();
            out[i] = static_cast<char>(c);
            low = 0x80;
            high = 0xBF;
        }
        return std::size_t(count) + 1;
    }

    // One whole value from the current byte on: a string, a container to its matching bracket,
    // or the run of bytes a number or literal can be made of. What it holds is judged by the
    // parser afterwards.
    void capture(Captured& captured) {
        int c = source_.peek();
        if (c == '"') {
            captureString(captured);
        } else if (c == '{' || c == '[') {
            std::size_t depth = 0;
            for (;;) {
                c = source_.peek();
                if (c < 0) source_.failSyntax();
                if (c == '"') {
                    captureString(captured);
                    continue;
                }
                // The bytes up to the next string or bracket go over in one piece.
                const char* p = source_.cur();
                const char* end = source_.end();
                const char* q = p;
                while (q < end && *q != '"' && *q != '{' && *q != '[' && *q != '}' && *q != ']') ++q;
                if (q != p) {
                    captured.text.append(p, q);
                    source_.cur() = q;
                    continue;
                }
                source_.get();
                captured.text.push_back(static_cast<char>(c));
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (--depth == 0) {
                    break;
                }
            }
        } else if (primitiveByte(c)) {
            while (primitiveByte(c = source_.peek())) {
                captured.text.push_back(static_cast<char>(c));
                source_.get();
            }
        } else {
            source_.failSyntax();
        }
    }

    void captureString(Captured& captured) {
        std::string value; // while short
        bool plain = true;
        std::optional<LongString> long_;
        scanString([&](std::string_view piece, bool plainPiece) {
            if (long_) {
                long_->add(piece, plainPiece);
                return;
            }
            value.append(piece);
            plain = plain && plainPiece;
            if (value.size() >= longStringSize) {
                long_.emplace(value, plain, captured.bytesInPlace, pool_);
                value = std::string();
            }
        });
        if (long_) {
            captured.text += "\"\"";
            captured.ordinals.push_back(captured.strings);
            captured.longStrings.push_back(long_->finish());
        } else if (plain) {
            captured.text += '"';
            captured.text += value;
            captured.text += '"';
        } else {
            // Escaped again for the parser, which reads this very value back from it.
            captured.text += json(std::move(value)).dump();
        }
        ++captured.strings;
    }

    Source& source_;
    const JSONStreamRead& read_;
    PiecePool pool_;
    std::optional<DecodingError> elementError_;
};

} // namespace

JSONStreamResult readJSONStream(std::string_view text, const JSONStreamRead& read) {
    Source source(text, read.maxDepth);
    return StreamReader(source, read).run();
}

JSONStreamResult readJSONFile(const std::filesystem::path& file, const JSONStreamRead& read) {
    // The same failures as reading the whole file.
    const std::string what = "Cannot read " + file.string();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
    Source source(fd, what, read.maxDepth);
    source.stopWhen(read.stop);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), what);
    // A FIFO or device would block or never end.
    if (!S_ISREG(status.st_mode)) {
        throw std::system_error(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, std::generic_category(), what);
    }
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    if (read.element) {
        // Until measured, what elements keep is what their Base64 bodies take decoded.
        source.watchMemory(size, checkFileFitsInMemory(size), read.laterPerElement, 0.75L);
    } else {
        // Skipped elements keep nothing: only the members kept take memory.
        source.watchMemory(size, CoreTolvan::memoryHeadroom(), 0, 0);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return StreamReader(source, read).run();
}

std::uintmax_t checkFileFitsInMemory(std::uintmax_t size) {
    const std::uintmax_t needed = size / 4 * 3;
    const std::uintmax_t headroom = CoreTolvan::memoryHeadroom();
    if (needed > headroom) throw FileTooLargeError(tooLargeText(0, needed, headroom));
    return headroom;
}

} // namespace Quorvel
