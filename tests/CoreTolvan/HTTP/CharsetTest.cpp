/*
 * Checks which encoding a charset label selects, and that a converter gives the same result
 * however its input is cut up. The convert helper runs a new CharsetConverter over the input in
 * pieces, and the tests compare what it collects with bytes or text written out by hand. UTF-8 is
 * the text side in both directions: encode reads it and decode writes it. A failed conversion
 * comes back as nullopt, so refused input can be compared like a normal result.
 */
#include "CoreTolvan/HTTP/Charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace CoreTolvan;

namespace {

std::string nameOf(std::string_view label) {
    // An unknown label gives a null charset, turned into "(none)" so that the table can expect it
    // like a name.
    const Charset* charset = Charset::forLabel(label);
    return charset ? std::string(charset->name()) : "(none)";
}

// The text converted a piece of `step` bytes at a time.
template <typename Out>
std::optional<Out> convert(const Charset& charset, CharsetConverter::Direction direction, std::string_view in,
                           std::size_t step, bool latin1Controls = false) {
    CharsetConverter converter(charset, direction);
    if (latin1Controls) converter.takeLatin1Controls();
    Out out;
    // substr shortens the last piece, so 7 bytes at step 3 go in as 3, 3 and 1. The step must not
    // be 0, or the loop would not advance.
    for (std::size_t at = 0; at < in.size(); at += step) {
        if (!converter.add(in.substr(at, step), false, out)) return std::nullopt;
    }
    // This call alone says that the input is over. Until then a sequence waiting for its remaining
    // bytes is no error, since the next piece could complete it.
    if (!converter.add({}, true, out)) return std::nullopt;
    return out;
}

// The label must be a known one, as the charset is dereferenced at once.
std::optional<std::string> encoded(std::string_view label, std::string_view text, std::size_t step = 1 << 20) {
    auto bytes = convert<std::vector<std::uint8_t>>(*Charset::forLabel(label), CharsetConverter::Direction::encode, text, step);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace

// Labels are read as browsers read them, whatever names other programs give the same bytes.
TEST(Charset, LabelsReadAsBrowsersReadThem) {
    // Case and surrounding whitespace do not count, but the rest must match whole: "Latin1" is
    // found, "iso-8859-1x" is not.
    const struct {
        const char* label;
        const char* name;
    } cases[] = {
        {"utf-8", "UTF-8"},
        {"UTF8", "UTF-8"},
        {"iso-8859-1", "windows-1252"},
        {"Latin1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"ascii", "windows-1252"},
        {"\t windows-1252 \r\n", "windows-1252"},
        {"shift_jis", "Shift_JIS"},
        {"SJIS", "Shift_JIS"},
        {"x-sjis", "Shift_JIS"},
        {"windows-31j", "Shift_JIS"},
        {"gb2312", "GBK"},
        {"gbk", "GBK"},
        {"gb18030", "gb18030"},
        {"cp1251", "windows-1251"},
        {"iso-8859-9", "windows-1254"},
        {"koi8-r", "KOI8-R"},
        {"euc-kr", "EUC-KR"},
        {"big5", "Big5"},
        {"iso-2022-jp", "ISO-2022-JP"},
        {"utf-16", "UTF-16LE"},
        {"utf-16be", "UTF-16BE"},
        // Encodings no converter here writes, and labels browsers do not know.
        {"iso-2022-kr", "(none)"},
        {"replacement", "(none)"},
        {"x-user-defined", "(none)"},
        {"iso-8859-1x", "(none)"},
        {"\"utf-8\"", "(none)"},
        {"", "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(nameOf(c.label), c.name) << c.label;
}

// A character, a multi-byte sequence or a stateful encoding's mode cut between two pieces comes
// out as it would whole, in both directions.
TEST(Charset, ConvertsAPieceAtATimeAsWhole) {
    // ISO-2022-JP enters two-byte mode with ESC $ B and leaves it with ESC ( B. Decoded at step 2,
    // the first switch arrives as "a ESC" and then "$B", so the converter has to carry its state
    // between calls. The UTF-16 bytes need their explicit length of 8, because the second one is
    // NUL and would end a plain literal.
    const struct {
        const char* label;
        std::string text;
        std::string bytes;
    } cases[] = {
        {"shift_jis", "日本語のページ ｶﾀｶﾅ", "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x79\x81\x5b\x83\x57 \xb6\xc0\xb6\xc5"},
        {"windows-1251", "Привет, мир", "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0"},
        {"iso-8859-1", "€ café", "\x80 caf\xe9"},
        {"gbk", "中文𠀀", "\xd6\xd0\xce\xc4\x95\x32\x82\x36"},
        {"iso-2022-jp", "a日本b", "a\x1b$BF|K\\\x1b(Bb"},
        {"utf-16le", "a€𝄞", std::string("a\0\xac\x20\x34\xd8\x1e\xdd", 8)},
        {"utf-8", "caf\xc3\xa9 \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xf0\x9d\x84\x9e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Charset& charset = *Charset::forLabel(c.label);
        for (const std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(1) << 20}) {
            SCOPED_TRACE(step);
            EXPECT_EQ(encoded(c.label, c.text, step), c.bytes);
            EXPECT_EQ(convert<std::string>(charset, CharsetConverter::Direction::decode, c.bytes, step), c.text);
        }
    }
}

TEST(Charset, StopsAtWhatItCannotConvert) {
    EXPECT_EQ(encoded("windows-1251", "caf\xc3\xa9"), std::nullopt) << "é is not in it";
    EXPECT_EQ(encoded("shift_jis", "\xef\xbf\xbd"), std::nullopt) << "nor is U+FFFD";
    EXPECT_EQ(encoded("windows-1252", "\xc2\x80"), std::nullopt) << "a control character windows-1252 lacks";
    EXPECT_EQ(encoded("utf-8", "caf\xe9"), std::nullopt) << "ill-formed UTF-8";
    EXPECT_EQ(encoded("utf-8", "caf\xc3"), std::nullopt) << "a character cut off at the end";
    EXPECT_EQ(encoded("shift_jis", "caf\xc3"), std::nullopt);
    EXPECT_EQ(convert<std::string>(*Charset::forLabel("shift_jis"), CharsetConverter::Direction::decode, "\x82", 1),
              std::nullopt)
        << "a sequence cut off at the end";
    // 0xB0 opens a two-byte character and 0x20 cannot close one.
    EXPECT_EQ(convert<std::string>(*Charset::forLabel("euc-kr"), CharsetConverter::Direction::decode, "\xb0\x20", 1),
              std::nullopt);

    // Text written one ISO Latin-1 character a byte, read as windows-1252, where it lacks them.
    const auto latin1 = convert<std::vector<std::uint8_t>>(Charset::windows1252(), CharsetConverter::Direction::encode,
                                                           "\xc2\x80\xc2\x81\xe2\x82\xac\xc3\xbf", 1, true);
    ASSERT_TRUE(latin1);
    // U+0080 and the euro sign both come out as 0x80, so these bytes no longer tell the two apart.
    EXPECT_EQ(*latin1, (std::vector<std::uint8_t>{0x80, 0x81, 0x80, 0xff}));
    EXPECT_EQ(convert<std::vector<std::uint8_t>>(Charset::windows1252(), CharsetConverter::Direction::encode,
                                                 "\xe4\xb8\xad", 1, true),
              std::nullopt);

    // "abc" is plain ASCII that a new converter would take, so its refusal comes from the earlier
    // failure.
    CharsetConverter stopped(*Charset::forLabel("windows-1251"), CharsetConverter::Direction::encode);
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(stopped.add("\xc3\xa9", false, out));
    EXPECT_FALSE(stopped.add("abc", true, out)) << "nothing more is taken once it stopped";
}
