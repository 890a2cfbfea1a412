/*
 * Checks the parsing of Content-Type values by a JavaScript function, and the text encodings that
 * the charset parameter selects. ContentType::parse answers through the bundled script or from a
 * cache, and an object's encoding follows from the parameters it holds at the time.
 * ContentTypeScript is also driven directly with small scripts, to see what happens when a script
 * fails or answers in the wrong shape. The last tests leave content types aside and cover
 * decodeText, encodeText and the UTF-8 check, up to texts longer than 2 GiB.
 */
#include "CoreTolvan/HTTP/ContentType.h"
#include "CoreTolvan/HTTP/ContentTypeScript.h"
#include "CoreTolvan/HTTP/TextEncoding.h"

#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

using namespace CoreTolvan;

namespace {

// An encoding of nullopt does not mean a failed parse: the value was read, but its charset is
// absent or not one that maps to a TextEncoding.
struct ParseCase {
    const char* what;
    const char* value;
    std::string type;
    ContentType::Parameters parameters;
    std::optional<TextEncoding> encoding;
};

// The charset keeps its spelling in the parameters and is matched without regard to case, so "GBK"
// stays "GBK" and still gives gb18030. Fewer names count here than as Charset labels: "utf8" and
// "ISO-8859-1" parse but give no encoding.
const ParseCase parseCases[] = {
    {"no parameters", "application/json", "application/json", {}, std::nullopt},
    {"upper-case charset value", "text/html; charset=UTF-8", "text/html", {{"charset", "UTF-8"}}, TextEncoding::utf8},
    {"upper-case names lowered by the script", "TEXT/HTML; CHARSET=utf-8", "text/html", {{"charset", "utf-8"}},
     TextEncoding::utf8},
    {"gbk in upper case", "text/plain; charset=GBK", "text/plain", {{"charset", "GBK"}}, TextEncoding::gb18030},
    {"gb2312", "text/plain; charset=gb2312", "text/plain", {{"charset", "gb2312"}}, TextEncoding::gb18030},
    {"gb18030", "text/plain;charset=GB18030", "text/plain", {{"charset", "GB18030"}}, TextEncoding::gb18030},
    {"us-ascii", "text/plain; charset=us-ascii", "text/plain", {{"charset", "us-ascii"}}, TextEncoding::ascii},
    {"utf8 without hyphen", "text/plain; charset=utf8", "text/plain", {{"charset", "utf8"}}, std::nullopt},
    {"latin-1 unknown", "text/plain; charset=ISO-8859-1", "text/plain", {{"charset", "ISO-8859-1"}}, std::nullopt},
    {"quoted charset unquoted by the script", "text/plain; charset=\"utf-8\"", "text/plain", {{"charset", "utf-8"}},
     TextEncoding::utf8},
    {"several parameters", "multipart/form-data; boundary=--x; charset=utf-8", "multipart/form-data",
     {{"boundary", "--x"}, {"charset", "utf-8"}}, TextEncoding::utf8},
    {"first duplicate wins", "text/plain; charset=gbk; charset=utf-8", "text/plain", {{"charset", "gbk"}},
     TextEncoding::gb18030},
    {"charset with blank is not trimmed here", "text/plain; charset=\" utf-8\"", "text/plain", {{"charset", " utf-8"}},
     std::nullopt},
    {"non-ASCII kept as UTF-8", "text/plain; name=\"文件\"", "text/plain", {{"name", "文件"}}, std::nullopt},
};

// The call's parentheses keep the commas of a braced list from splitting the arguments of a test
// macro.
ContentType::Parameters parametersOf(std::initializer_list<std::pair<const std::string, std::string>> list) {
    return ContentType::Parameters(list);
}

} // namespace

TEST(ContentType, ParsesThroughTheBundledScript) {
    for (const auto& c : parseCases) {
        SCOPED_TRACE(c.what);
        auto parsed = ContentType::parse(c.value);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->type(), c.type);
        EXPECT_EQ(parsed->parameters(), c.parameters);
        EXPECT_EQ(parsed->encoding(), c.encoding);
        // Answered from the cache the second time: same fields, a new object.
        auto again = ContentType::parse(c.value);
        ASSERT_TRUE(again);
        // Both objects are still alive here, so different addresses do mean different objects and
        // not one address used again.
        EXPECT_NE(parsed.get(), again.get());
        EXPECT_EQ(again->type(), c.type);
        EXPECT_EQ(again->parameters(), c.parameters);
    }
}

TEST(ContentType, ObjectsAreIndependent) {
    auto first = ContentType::parse("text/plain; charset=utf-8");
    // The change comes before the second parse, so a cache that handed out its own object would
    // answer "changed/type" below.
    first->setType("changed/type");
    first->setParameters(parametersOf({{"charset", "gbk"}}));
    // The encoding follows the new parameters; it is not fixed when the value is parsed.
    EXPECT_EQ(first->encoding(), TextEncoding::gb18030);
    auto second = ContentType::parse("text/plain; charset=utf-8");
    EXPECT_EQ(second->type(), "text/plain");
    EXPECT_EQ(second->encoding(), TextEncoding::utf8);
}

TEST(ContentType, EncodingReadsTheExactCharsetKey) {
    auto parsed = ContentType::parse("text/plain");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->parameters().empty());
    EXPECT_FALSE(parsed->encoding());
    // Parsing lowers parameter names, as "CHARSET" in parseCases shows, so this spelling is set by
    // hand. The lookup itself does not fold the key's case.
    parsed->setParameters(parametersOf({{"Charset", "utf-8"}}));
    EXPECT_FALSE(parsed->encoding());
    // Lower-casing is Unicode's: the Kelvin sign lowers to "k".
    parsed->setParameters(parametersOf({{"charset", "GB\u212a"}}));
    // The value lowers to "gbk". Lowering ASCII letters alone would leave the sign as it is and
    // find nothing.
    EXPECT_EQ(parsed->encoding(), TextEncoding::gb18030);
    // parseCases gets an encoding out of five names: utf-8, gbk, gb2312, gb18030 and us-ascii.
    EXPECT_EQ(ContentType::charsetEncodings().size(), 5u);
}

// Each script here loads and has a parse function; what varies is its answer. Arrays and null need
// refusing on their own, since JavaScript's typeof calls both "object". The getter cases throw
// after parse has returned, while the fields of its answer are being read, so that reading has to
// cope with exceptions too.
TEST(ContentType, ScriptAnswersOfTheWrongShapeGiveNothing) {
    struct Case {
        const char* what;
        const char* script;
        bool parses;
    } cases[] = {
        {"well formed", "exports.parse = v => ({type: v, parameters: {a: 'b'}})", true},
        {"throws", "exports.parse = v => { throw new TypeError('no: ' + v) }", false},
        {"returns nothing", "exports.parse = v => undefined", false},
        {"returns a string", "exports.parse = v => v", false},
        {"returns an array", "exports.parse = v => [v]", false},
        {"type missing", "exports.parse = v => ({parameters: {}})", false},
        {"type not a string", "exports.parse = v => ({type: 1, parameters: {}})", false},
        {"parameters missing", "exports.parse = v => ({type: v})", false},
        {"parameters null", "exports.parse = v => ({type: v, parameters: null})", false},
        {"parameters an array", "exports.parse = v => ({type: v, parameters: ['x']})", false},
        {"parameter not a string", "exports.parse = v => ({type: v, parameters: {a: 1}})", false},
        {"getter throws", "exports.parse = v => ({get type() { throw 1 }, parameters: {}})", false},
        {"parameter getter throws", "exports.parse = v => ({type: v, parameters: {get a() { throw 1 }}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ContentTypeScript script(c.script);
        // With this checked first, an empty result below means a refused answer and not a script
        // that failed to load.
        ASSERT_TRUE(script.hasParseFunction());
        EXPECT_EQ(script.parse("x/y").has_value(), c.parses);
        EXPECT_EQ(script.parse("x/y").has_value(), c.parses); // still usable after a throw
    }
    ContentTypeScript good("exports.parse = v => ({type: v, parameters: {a: 'b'}})");
    auto result = good.parse("x/\u00e9");
    ASSERT_TRUE(result);
    // The accented letter comes back unchanged, so text survives the way into the script and out
    // again.
    EXPECT_EQ(result->type, "x/\u00e9");
    EXPECT_EQ(result->parameters, parametersOf({{"a", "b"}}));
}

TEST(ContentType, BrokenScriptsParseNothing) {
    // The sources fail at different points: one does not compile, one exports a number in place of
    // a function, and one throws while it loads.
    for (const char* source : {"", "this is not JavaScript", "exports.parse = 3", "throw new Error('x')"}) {
        SCOPED_TRACE(source);
        ContentTypeScript script(source);
        EXPECT_FALSE(script.hasParseFunction());
        // Calling parse without a parse function is allowed and gives nothing.
        EXPECT_FALSE(script.parse("text/plain"));
    }
}

TEST(ContentType, CorpusNeverStopsTheParser) {
    const std::filesystem::path folder =
        std::filesystem::path(TOLVAN_SOURCE_DIR) / "tests/CoreTolvan/HTTP/Corpus/ContentType";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string input = TolvanTest::readFile(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        auto first = ContentType::parse(input);
        auto second = ContentType::parse(input);
        // An input may parse or be refused; the test asks only that the same input gets the same
        // outcome twice.
        ASSERT_EQ(bool(first), bool(second));
        if (first) {
            EXPECT_EQ(first->type(), second->type());
            EXPECT_EQ(first->parameters(), second->parameters());
            (void)first->encoding();
        }
        ++count;
    }
    // An empty folder would skip the loop and pass without a single check. A missing one already
    // throws in directory_iterator.
    EXPECT_GT(count, 0u);
    // The context is still usable after every input above.
    auto after = ContentType::parse("text/css; charset=utf-8");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->type(), "text/css");
}

TEST(ContentType, ParsesFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run. A failed
        // ASSERT_TRUE returns from this lambda alone, so it ends one thread's work and not the
        // others'.
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                // Mostly new values, so the threads meet inside the script context.
                const std::string value = "text/t" + std::to_string(t) + "-" + std::to_string(i) + "; charset=utf-8";
                auto parsed = ContentType::parse(value);
                ASSERT_TRUE(parsed);
                // Thread 2 at i = 9 expects "text/t2-9". With both numbers in the type, an answer
                // meant for another thread would show.
                EXPECT_EQ(parsed->type(), "text/t" + std::to_string(t) + "-" + std::to_string(i));
                EXPECT_EQ(parsed->encoding(), TextEncoding::utf8);
            }
        });
    }
    // Destroying a std::thread that is still joinable terminates the program, so the joins must
    // come before the vector goes.
    for (auto& thread : threads) thread.join();
}

TEST(TextEncoding, DecodesAndEncodes) {
    const std::vector<std::uint8_t> gb{0xD6, 0xD0, 0xCE, 0xC4, 0x41}; // "中文A" in GB 18030
    EXPECT_EQ(decodeText(gb, TextEncoding::gb18030), "中文A");
    EXPECT_EQ(encodeText("中文A", TextEncoding::gb18030), gb);
    const std::string emoji = "😀";
    auto emojiBytes = encodeText(emoji, TextEncoding::gb18030); // four-byte GB 18030 sequence
    ASSERT_TRUE(emojiBytes);
    EXPECT_EQ(emojiBytes->size(), 4u);
    EXPECT_EQ(decodeText(*emojiBytes, TextEncoding::gb18030), emoji);
    EXPECT_FALSE(decodeText(std::vector<std::uint8_t>{0xD6}, TextEncoding::gb18030)); // truncated
    EXPECT_FALSE(decodeText(std::vector<std::uint8_t>{0x81, 0x20}, TextEncoding::gb18030)); // illegal pair

    EXPECT_EQ(decodeText(std::vector<std::uint8_t>{0xC3, 0xA9}, TextEncoding::utf8), "é");
    // C3 calls for one continuation byte from 80 to BF, and 28 is an opening parenthesis.
    EXPECT_FALSE(decodeText(std::vector<std::uint8_t>{0xC3, 0x28}, TextEncoding::utf8));
    EXPECT_FALSE(decodeText(std::vector<std::uint8_t>{0xED, 0xA0, 0x80}, TextEncoding::utf8)); // surrogate
    // Long ASCII runs before and after, wherever the sequence falls among the words they are read in.
    for (std::size_t before = 0; before < 20; ++before) {
        for (const auto& [sequence, wellFormed] : {std::pair{std::string("\xC3\xA9"), true}, std::pair{std::string("\xC3("), false},
                                                  std::pair{std::string("\xFF"), false}, std::pair{std::string("\xE2\x82"), false}}) {
            // before stops at 19, so the unsigned 19 - before cannot wrap. With before at 7, C3 A9
            // fills bytes 7 and 8, across an 8-byte boundary. At 19 nothing follows, so E2 82 is
            // cut off by the end of the text; at the other places a 'b' breaks it.
            const std::string text = std::string(before, 'a') + sequence + std::string(19 - before, 'b');
            EXPECT_EQ(isWellFormedUTF8(text), wellFormed) << before;
        }
    }
    // Encoding to UTF-8 still checks its input, though the bytes would stay the same: FF does not
    // occur in UTF-8.
    EXPECT_FALSE(encodeText("\xff", TextEncoding::utf8));

    EXPECT_EQ(decodeText(std::vector<std::uint8_t>{'a', 0x7F}, TextEncoding::ascii), "a\x7f");
    EXPECT_FALSE(decodeText(std::vector<std::uint8_t>{'a', 0x80}, TextEncoding::ascii));
    EXPECT_FALSE(encodeText("é", TextEncoding::ascii));
    // Empty text succeeds with no bytes, which is not the nullopt of a failure.
    EXPECT_EQ(encodeText("", TextEncoding::gb18030), std::vector<std::uint8_t>{});
    EXPECT_EQ(decodeText({}, TextEncoding::gb18030), "");
    EXPECT_EQ(textEncodingName(TextEncoding::gb18030), "GB18030");

    std::vector<std::uint8_t> everyByte;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<std::uint8_t>(b));
    const auto latin1 = decodeText(everyByte, TextEncoding::isoLatin1);
    ASSERT_TRUE(latin1);
    // The 128 ASCII bytes stay single, and the 128 from 0x80 up take two bytes each in UTF-8: 384
    // in all.
    EXPECT_EQ(latin1->size(), 128u + 2 * 128u);
    EXPECT_EQ(latin1->substr(latin1->size() - 4), "\xc3\xbe\xc3\xbf"); // U+00FE U+00FF
    EXPECT_EQ(encodeText(*latin1, TextEncoding::isoLatin1), everyByte);
    EXPECT_FALSE(encodeText("\xc4\x80", TextEncoding::isoLatin1)); // U+0100
    EXPECT_FALSE(encodeText("\xff", TextEncoding::isoLatin1));
}

// Texts about 2 GiB long, mapped rather than held: zero pages (ASCII) ending where a page no one
// may read begins, so a read past a text's end stops the test. The last bytes are written.
TEST(TextEncoding, ChecksTextsOfTwoGibibytes) {
    // Shifted as a std::size_t, since 2^31 does not fit a 32-bit int.
    constexpr std::size_t twoGiB = std::size_t(1) << 31;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The extra page leaves room for the longest case, 2 GiB + 8, so the start of each text also
    // lies inside the mapping.
    const std::size_t readable = twoGiB + page;
    // Read-only and populated at once: the zero page everywhere, set up without a fault a page.
    void* mapped = mmap(nullptr, readable + page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE,
                        -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const end = static_cast<char*>(mapped) + readable;
    // Just the last readable page becomes writable. The mapping is private, so writing there gives
    // that page its own memory and leaves the others on the shared zero page.
    ASSERT_EQ(mprotect(end - page, page, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    struct Case {
        const char* what;
        std::size_t length;
        std::string last;
        bool wellFormed;
    };
    // The lengths lie on both sides of 2^31. The first, 2,147,483,647, is the largest signed
    // 32-bit value; in the second the final character starts at offset 2,147,483,654, which such
    // an index cannot hold.
    for (const auto& c : {Case{"the longest text a 32-bit count holds", twoGiB - 1, "", true},
                          Case{"a character ending past it", twoGiB + 8, "\xC3\xA9", true},
                          Case{"a character cut off past it", twoGiB + 7, "a\xE2\x82", false}}) {
        std::memcpy(end - c.last.size(), c.last.data(), c.last.size());
        // Counting back from end puts the last byte of each text right before the unreadable page.
        // In the cut-off case E2 calls for three bytes and two are there, so fetching the third
        // would touch that page.
        EXPECT_EQ(isWellFormedUTF8(std::string_view(end - c.length, c.length)), c.wellFormed) << c.what;
        // Plain letters go over the tail, so no case depends on what an earlier one wrote,
        // whatever their order.
        std::memset(end - c.last.size(), 'a', c.last.size());
    }
    // The length takes in the unreadable page as well, as it was part of the same mapping.
    munmap(mapped, readable + page);
}
