#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct UConverter;

namespace CoreTolvan {

// A text encoding as browsers name it (the WHATWG Encoding Standard), done by an ICU converter.
// Only the table's entries exist; compare them by address.
class Charset {
public:
    // The charset a label names, read as browsers read it (ASCII whitespace around it and case
    // ignored): "iso-8859-1", "latin1" and "us-ascii" name windows-1252, "gbk" and "gb2312" GBK.
    // Nothing for a label browsers do not know, or one whose encoding no converter here writes
    // (the replacement encoding, x-user-defined, one this ICU lacks the data of).
    static const Charset* forLabel(std::string_view label);

    static const Charset& utf8();
    static const Charset& windows1252();
    // ISO Latin-1 itself: a character each byte, no label names it.
    static const Charset& latin1();

    // As the Encoding Standard spells it: "Shift_JIS", "windows-1251".
    std::string_view name() const { return name_; }

    Charset(const Charset&) = delete;
    Charset& operator=(const Charset&) = delete;

private:
    friend class CharsetConverter;
    friend struct CharsetTable;
    Charset(std::string_view name, const char* converter) : name_(name), converter_(converter) {}

    std::string_view name_;
    const char* converter_; // ICU's own name for it, which no alias table can make ambiguous
};

// One direction of a charset, a piece at a time: its converter keeps what a piece leaves open (a
// character cut between two pieces, a stateful encoding's mode) for the next one. Stops at the
// first thing it cannot convert, and takes nothing more after that.
class CharsetConverter {
public:
    enum class Direction { encode, decode };
    CharsetConverter(const Charset& charset, Direction direction);
    ~CharsetConverter();
    CharsetConverter(const CharsetConverter&) = delete;
    CharsetConverter& operator=(const CharsetConverter&) = delete;

    // Encoding: `piece` is UTF-8 text, `out` gets the charset's bytes. Decoding: `piece` is bytes
    // in the charset, `out` gets UTF-8 text. `last` ends the input. Appends to `out`; false at
    // the first character the charset lacks, ill-formed input, or a sequence cut off at the end.
    bool add(std::string_view piece, bool last, std::string& out);
    bool add(std::string_view piece, bool last, std::vector<std::uint8_t>& out);

    // Encoding windows-1252: ISO Latin-1's control characters U+0080 to U+009F that it lacks go as
    // their own byte, so that text written one ISO Latin-1 character a byte reads back too.
    void takeLatin1Controls();

private:
    template <typename Out>
    bool convert(std::string_view piece, bool last, Out& out);

    struct Closer {
        void operator()(UConverter* converter) const;
    };
    std::unique_ptr<UConverter, Closer> charset_;
    std::unique_ptr<UConverter, Closer> utf8_;
    Direction direction_;
    bool failed_ = false;
    bool started_ = false;
    // Without a converter (UTF-8 both sides): the start of a character the next piece completes.
    std::string open_;
    // UTF-16 between the two converters, kept across pieces as ICU asks.
    std::unique_ptr<char16_t[]> pivot_;
    char16_t* pivotSource_ = nullptr;
    char16_t* pivotTarget_ = nullptr;
};

} // namespace CoreTolvan
