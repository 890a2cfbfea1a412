// Reading a document as a stream: it must take and refuse exactly what the whole-document parser
// does, with the same errors, from memory and from a file.

#include "Quorvel/Session/JSONStream.h"

#include "CoreTolvan/Util/Base64.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <random>

using namespace Quorvel;
using namespace std::string_literals;
using json = nlohmann::json;

namespace {

// Runs a table of texts through both the whole-document parser and the stream reader and compares
// what comes out. An Outcome is the common form: parsedWhole fills the expected one, and streamed
// fills one from whichever read function it is given, with callbacks that gather the elements as
// they arrive. The table is read from memory, from a file, with long Base64 taken as bytes, and
// with the values skipped. The remaining tests drive the reader directly: an element that fails in
// its callback, a stop flag raised during a read, and a file too large for memory.
struct Outcome {
    // Empty means that the text was accepted, and the comparisons branch on that.
    std::string error;
    // Stays null when reading throws, because both functions assign it only after the read has
    // succeeded.
    json outline;
    std::vector<json> elements;
};

// What the whole-document parser makes of the text, in the form the stream gives it: the
// elements of "flows" one by one and the document with an empty array in their place.
Outcome parsedWhole(const std::string& text) {
    Outcome outcome;
    try {
        json document = parseJSONDocument(text);
        // Both checks guard the subscript below: nlohmann's operator[] throws its own type error
        // on an array or a number, which the handler here does not catch, and on an object without
        // the key it would insert a null member that the text never had.
        if (document.is_object() && document.contains("flows")) {
            json& flows = document["flows"];
            if (flows.is_array()) {
                // The elements are copied out before the array is emptied. `flows` is a reference
                // into the document, so the assignment that follows changes the outline itself. A
                // value that is not an array stays in the outline as it was parsed.
                outcome.elements.assign(flows.begin(), flows.end());
                flows = json::array();
            }
        }
        outcome.outline = std::move(document);
    } catch (const DecodingError& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// Every value of a document read with bytes in place that stands for a string, as that string.
std::size_t asStrings(json& value) {
    // Tested before the descent into children, so that bytes standing for a string are turned back
    // as one value. The replacement is made in place, and the count returned lets a test prove
    // that strings really were read as bytes.
    if (JSONValueReader(value).isDecodedBase64()) {
        value = JSONValueReader(value).string();
        return 1;
    }
    std::size_t found = 0;
    if (value.is_structured()) {
        // Iterating over a JSON object visits its values and not its keys, so the same loop serves
        // objects and arrays. A scalar that holds no bytes adds 0.
        for (auto& member : value) found += asStrings(member);
    }
    return found;
}

// The reading changes what is kept and in which form, but not which texts are accepted: the table
// test expects the same error from all three.
enum class Reading { whole, skipping, bytesInPlace };

// `skipping`: the elements and every other member are skipped, checked and not kept.
// `bytesInPlace`: long Base64 strings are read as their bytes, and given back here as text.
Outcome streamed(const std::function<JSONStreamResult(const JSONStreamRead&)>& readDocument,
                 Reading reading = Reading::whole, std::size_t* readAsBytes = nullptr) {
    // Copied into the `keep` callback by value, while the other callbacks refer to `outcome`,
    // which lives until the read is over.
    const bool skipping = reading == Reading::skipping;
    Outcome outcome;
    JSONStreamRead read;
    read.arrayPath = {"flows"};
    read.bytesInPlace = reading == Reading::bytesInPlace;
    read.keep = [skipping](std::size_t, std::string_view) { return !skipping; };
    // A repeated "flows" starts the list anew, as the later member wins in the whole document. For
    // {"flows":[{"a":1}],"flows":[{"b":2}]} only {"b":2} may remain. Without the clearing both
    // would be gathered, and the index checked in the element callback would run on from 1.
    read.arrayBegins = [&] { outcome.elements.clear(); };
    // When skipping, no element callback is set, so nothing here can add to `elements`.
    if (!skipping) {
        // The number of elements gathered so far is the index of the one handed over, so the path
        // is checked before the push: with two gathered, the next must call itself flows[2]. The
        // DecodingError is built only to have the path written out as text.
        read.element = [&](json& value, const JSONValueReader& element) {
            EXPECT_EQ(DecodingError(DecodingError::Kind::dataCorrupted, element.codingPath(), "").codingPathString(),
                      "flows[" + std::to_string(outcome.elements.size()) + "]");
            const std::size_t found = asStrings(value);
            // Added to and not set, since the callback runs once per element. The caller starts
            // the count at 0.
            if (readAsBytes) *readAsBytes += found;
            outcome.elements.push_back(element.json());
        };
    }
    try {
        // If the read throws, the outline stays null, but elements handed over before the failure
        // remain in the outcome. They mean nothing once `error` is set.
        outcome.outline = readDocument(read).outline;
    } catch (const DecodingError& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// The default fill is itself a Base64 character, so a length divisible by 4 also reads as complete
// Base64 groups. Cases build on this: 5000 characters are 1250 groups, and "AB" after them leaves
// a group half filled.
std::string longText(std::size_t size, char fill = 'A') { return std::string(size, fill); }

// The seed is fixed, so every run tests the same text and a failure can be repeated. The number of
// bytes decides the ending: a multiple of 3 gives no padding, and a remainder of 2 gives one "=".
std::string randomBase64(std::size_t bytes) {
    std::mt19937 random(11);
    std::string data(bytes, '\0');
    for (char& byte : data) byte = static_cast<char>(random());
    return CoreTolvan::base64Encode(data);
}

TEST(JSONStream, TakesAndRefusesWhatTheWholeDocumentParserDoes) {
    const std::string big = longText(5000);
    const std::string huge = longText(3 << 20); // across pieces of the file
    // Past the first piece a long string is gathered in, and the next.
    const std::string base64 = randomBase64((4 << 20) + 70001);
    // 5000 bytes are 1666 groups of three and 2 bytes over, which makes 6668 characters ending in
    // one "=". Its first 4999 characters are therefore free of padding.
    const std::string padded = randomBase64(5000);
    // The text is a std::string because some cases contain NUL bytes, which the `s` suffix keeps:
    // "12\0"s has three characters. Several numbers are in range only once digits and exponent are
    // taken together: a point, 400 zeros and a 1 make 1e-401, and with e709 the value is 1e308,
    // which a double still holds.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"flows and other members", R"({"version":"1.0","flows":[{"a":1},{"b":"x","c":[true,null,-0,1.5e3]}],"rules":[1]})"},
        {"a byte order mark and whitespace", "\xEF\xBB\xBF \t{\"flows\" :\n[ {} , {\"a\" : 2} ] }\r\n"},
        {"a later member of the same name wins", R"({"flows":[{"a":1}],"x":1,"flows":[{"b":2}],"x":2})"},
        {"an escaped key", R"({"fl\u006fws":[{"a":1}]})"},
        {"long plain strings", R"({"flows":[{"data":")" + big + R"(","k":")" + huge + R"("}]})"},
        {"a long key", R"({"flows":[{")" + big + R"(":1}]})"},
        {"a long string with escapes", R"({"flows":[{"t":")" + big + R"(\n\"\u00e9\\)" + big + R"("}]})"},
        {"a long string of UTF-8", R"({"flows":[")" + std::string(3000, 'a') + "\xC3\xA9\xE2\x82\xAC" + big + R"("]})"},
        {"numbers at the edge", R"({"flows":[18446744073709551615,18446744073709551616,-9223372036854775809,1E2]})"},
        {"flows not an array", R"({"flows":{"a":[1,2]}})"},
        {"flows null", R"({"flows":null})"},
        {"the root an array", R"([{"flows":[]}])"},
        {"the root a string", R"("flows")"},
        {"the root a number", "12"},
        {"a string deep in brackets counts no depth", R"({"flows":[")" + std::string(600, '[') + R"("]})"},
        {"invalid UTF-8 in a long string", R"({"flows":[")" + big + "\xFF" + R"("]})"},
        {"a control character in a long string", R"({"flows":[")" + big + "\x01" + R"("]})"},
        {"a lone surrogate", R"({"flows":[")" + big + R"(\ud800"]})"},
        {"a bad escape", R"({"flows":["\x"]})"},
        {"a number too large for a double", R"({"flows":[1e400]})"},
        {"a broken literal", R"({"flows":[tru]})"},
        {"letters after a number", R"({"flows":[1x]})"},
        {"a trailing comma", R"({"flows":[{},]})"},
        {"a trailing comma in a member", R"({"flows":[{"a":1,}]})"},
        {"mismatched brackets", R"({"flows":[{"a":[1}]]})"},
        {"a byte order mark inside", "{\"flows\":[\xEF\xBB\xBF{}]}"},
        {"text after the document", R"({"flows":[]} x)"},
        {"two documents", R"({} {})"},
        {"a key that is not a string", R"({flows:[]})"},
        {"a missing colon", R"({"flows" []})"},
        {"the end inside a long string", R"({"flows":[{"data":")" + big},
        {"the end inside an element", R"({"flows":[{"a":1)"},
        {"nothing", ""},
        {"only whitespace", "  \n"},
        {"too deep", std::string(600, '[') + std::string(600, ']')},
        {"too deep inside an element", R"({"flows":[)" + std::string(600, '[') + std::string(600, ']') + "]}"},
        {"too deep after text that is not JSON", R"({"flows":[}})" + std::string(600, '{')},
        {"too deep after an element", R"({"flows":[1],"x":)" + std::string(520, '[') + std::string(520, ']') + "}"},
        // As a file system can leave a file after a crash: the parser ends the text at a NUL.
        {"NUL bytes after the document", R"({"flows":[{"a":1}]})" + std::string(3 << 20, '\0')},
        {"a NUL after whitespace, then anything", "{\"flows\":[]} \n"s + "\0garbage{\0"s},
        {"a NUL after a number", "12\0"s},
        {"a NUL before the document", "\0{\"flows\":[]}"s},
        {"a NUL after a byte order mark", "\xEF\xBB\xBF\0{}"s},
        {"a NUL inside an element", "{\"flows\":[{\"a\":1\0}]}"s},
        {"a NUL between elements", "{\"flows\":[1\0,2]}"s},
        {"a NUL inside the outline", "{\"flows\":[]\0}"s},
        {"a NUL in a string", "{\"flows\":[\"a\0b\"]}"s},
        {"a NUL in a long string", R"({"flows":[")" + big + "\0" + R"("]})"},
        {"too deep after a NUL", "{}\0"s + std::string(600, '[')},
        // What a skipped value is checked for, as the parser checks it.
        {"containers with whitespace", R"({"flows":[ { } , [ ] , { "a" : [ 1 , { "b" : null } ] } ],"x": { "y" : [ ] } })"},
        {"a member without a value", R"({"flows":[{"a":}]})"},
        {"a member without a colon", R"({"flows":[{"a" 1}]})"},
        {"members without a comma", R"({"flows":[{"a":1 "b":2}]})"},
        {"a key that is a number", R"({"flows":[{1:2}]})"},
        {"an array starting with a comma", R"({"flows":[[,1]]})"},
        {"values without a comma", R"({"flows":[[1 2]]})"},
        {"a literal cut short", R"({"flows":[nul]})"},
        {"a literal followed by letters", R"({"flows":[truex]})"},
        {"a minus alone", R"({"flows":[-]})"},
        {"a leading zero", R"({"flows":[01]})"},
        {"a point without digits", R"({"flows":[1.]})"},
        {"an exponent without digits", R"({"flows":[1e+]})"},
        {"numbers a double holds", R"({"flows":[-0,0e5,1e-400,1.7976931348623157e308,17976931348623158e292]})"},
        {"a number just beyond a double", R"({"flows":[1.7976931348623159e308]})"},
        {"a whole number beyond a double", R"({"flows":[)" + std::string(400, '9') + "]}"},
        {"a small fraction raised within a double", R"({"flows":[0.)" + std::string(400, '0') + "1e709]}"},
        {"a long number raised beyond a double", R"({"flows":[1)" + std::string(3 << 20, '0') + "e-3145420]}"},
        {"a long number lowered within a double", R"({"flows":[1)" + std::string(3 << 20, '0') + "e-3145700]}"},
        {"an exponent of many digits", R"({"flows":[1e)" + std::string(40, '9') + "]}"},
        {"a negative exponent of many digits", R"({"flows":[1e-)" + std::string(40, '9') + "]}"},
        {"a surrogate pair", R"({"flows":["\ud83d\ude00"]})"},
        {"a lone low surrogate", R"({"flows":["\udc00"]})"},
        {"a high surrogate before another escape", R"({"flows":["\ud800\u0041"]})"},
        {"a high surrogate before a letter", R"({"flows":["\ud800x"]})"},
        {"an escape of capital U", R"({"flows":["\U0041"]})"},
        {"an escape with a bad digit", R"({"flows":["\u00g1"]})"},
        {"every short escape and DEL", "{\"flows\":[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\x7f\"]}"},
        {"UTF-8 of every length", "{\"flows\":[\"\xC3\xA9\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]}"},
        {"an overlong UTF-8 form", "{\"flows\":[\"\xC0\x80\"]}"},
        {"an overlong UTF-8 form of three bytes", "{\"flows\":[\"\xE0\x80\x80\"]}"},
        {"a surrogate in UTF-8", "{\"flows\":[\"\xED\xA0\x80\"]}"},
        {"UTF-8 beyond U+10FFFF", "{\"flows\":[\"\xF4\x90\x80\x80\"]}"},
        {"a UTF-8 lead byte beyond any", "{\"flows\":[\"\xF5\x80\x80\x80\"]}"},
        {"a UTF-8 sequence cut short", "{\"flows\":[\"\xE2\x82\"]}"},
        {"a tab in a string", "{\"flows\":[\"a\tb\"]}"},
        // Texts that read as Base64 for a while, and long Base64 strings of every ending.
        {"long Base64 strings", R"({"flows":[{"a":")" + base64 + R"(","b":")" + padded + R"(","c":")" +
                                    randomBase64(5001) + R"("}]})"},
        {"a character outside Base64 across pieces", R"({"flows":[")" + base64 + "-" + big + R"("]})"},
        {"a character outside Base64 inside a group", R"({"flows":[")" + base64.substr(0, 70001) + "." + R"("]})"},
        {"a group that ends the text too soon", R"({"flows":[")" + big + "AB" + R"("]})"},
        {"text after the padding", R"({"flows":[")" + padded + "AAAA" + R"("]})"},
        {"padding with bits left over", R"({"flows":[")" + big + "AB==" + R"("]})"},
        {"padding inside a group", R"({"flows":[")" + big + "A=AA" + R"("]})"},
        {"an escape after Base64", R"({"flows":[")" + padded.substr(0, 4999) + R"(\u0041)" + big + R"("]})"},
        {"UTF-8 after Base64", R"({"flows":[")" + base64.substr(0, 6001) + "\xC3\xA9" + R"("]})"},
        {"a short Base64 string", R"({"flows":[")" + randomBase64(30) + R"("]})"},
        {"Base64 that is not JSON", R"({"flows":[")" + base64.substr(0, 8000) + "\x01" + R"("]})"},
    };
    // The folder is removed with everything in it when this object goes out of scope, so it has to
    // outlive all the reads below.
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("doc.json")).toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome expected = parsedWhole(c.text);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it. Truncating matters because all cases share one
        // file: a short text must not be followed by the tail of a longer one. Binary mode keeps
        // the bytes as they are.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const Outcome fromText = streamed([&](const JSONStreamRead& read) { return readJSONStream(c.text, read); });
        const Outcome fromFile = streamed([&](const JSONStreamRead& read) { return readJSONFile(file, read); });
        std::size_t readAsBytes = 0;
        const Outcome inPlace = streamed([&](const JSONStreamRead& read) { return readJSONFile(file, read); },
                                         Reading::bytesInPlace, &readAsBytes);
        // Only the case with three long Base64 strings begins this way. The count is needed
        // because asStrings makes the result look the same however the strings were read: without
        // it, a reader that never took bytes in place would pass unnoticed.
        if (c.text.starts_with(R"({"flows":[{"a":")" + base64)) {
            EXPECT_EQ(readAsBytes, 3u) << "every long Base64 string read as its bytes";
        }
        // Skipped values are still checked, so a bad number or escape inside one must give the
        // same error. The outline is not compared, since `keep` refuses the members in this
        // reading.
        for (const bool inFile : {false, true}) {
            SCOPED_TRACE(inFile ? "skipped in a file" : "skipped in memory");
            const Outcome skipped = streamed(
                [&](const JSONStreamRead& read) { return inFile ? readJSONFile(file, read) : readJSONStream(c.text, read); },
                Reading::skipping);
            EXPECT_EQ(skipped.error, expected.error);
            EXPECT_TRUE(skipped.elements.empty());
        }
        // Pointers keep the outcomes, some of them several megabytes long, from being copied into
        // the list.
        for (const Outcome* got : {&fromText, &fromFile, &inPlace}) {
            EXPECT_EQ(got->error, expected.error);
            // After an expected failure there is nothing more to compare: the stream may have
            // handed over elements before it met the fault, while the whole-document parser gives
            // none.
            if (!expected.error.empty()) continue;
            EXPECT_EQ(got->elements, expected.elements);
            // The check for an object comes first because nlohmann's value() throws on anything
            // else. {"flows":{"a":[1,2]}} takes this branch: both sides must hold an object under
            // "flows", but its members are not compared.
            if (expected.outline.is_object() && !expected.outline.value("flows", json()).is_array()) {
                // A value where the array was expected stands by its type alone.
                EXPECT_EQ(got->outline.at("flows").type(), expected.outline.at("flows").type());
                // The types alone would not show a lost or an added member, so the members are
                // counted as well.
                EXPECT_EQ(got->outline.size(), expected.outline.size());
            } else if (expected.outline.is_object()) {
                // Full equality, including the empty array that both sides leave in place of the
                // elements.
                EXPECT_EQ(got->outline, expected.outline);
            } else {
                // For a root that is not an object only its type is compared. The text 12 must
                // give an unsigned number, but its value is not looked at.
                EXPECT_EQ(got->outline.type(), expected.outline.type());
            }
        }
    }
}

TEST(JSONStream, AFailingElementIsReportedOnceTheTextIsKnownToBeJSON) {
    JSONStreamRead read;
    read.arrayPath = {"flows"};
    read.arrayBegins = [] {};
    int handed = 0;
    read.element = [&](json&, const JSONValueReader& element) {
        // Counted before the check, so the element that fails is included: in [{},2,{},3] the
        // count is 1 at {} and 2 at the number, where it stops.
        ++handed;
        if (element.json().is_number()) element.fail(DecodingError::Kind::typeMismatch, "a number");
    };
    const JSONStreamResult result = readJSONStream(std::string(R"({"flows":[{},2,{},3]})"), read);
    // An element's own failure comes back in the result and is not thrown by the read. This must
    // be an ASSERT, since the next line dereferences it.
    ASSERT_TRUE(result.elementError);
    EXPECT_STREQ(result.elementError->what(), "a number (at flows[1])");
    EXPECT_EQ(handed, 2) << "no element after the first that fails";

    handed = 0;
    try {
        // The element 2 fails first, and only afterwards does the text turn out to end after a
        // comma. The error that reaches the caller must still be the one about the text.
        readJSONStream(std::string(R"({"flows":[2,{}],)"), read);
        ADD_FAILURE() << "read";
    } catch (const DecodingError& error) {
        EXPECT_STREQ(error.what(), "The given data was not valid JSON.") << "text that is not JSON fails as such first";
    }
    // The first array fails at its 2 and the second holds only {}, so the failure kept from the
    // first has to be dropped when the second begins.
    const JSONStreamResult replaced = readJSONStream(std::string(R"({"flows":[2],"flows":[{}]})"), read);
    EXPECT_FALSE(replaced.elementError) << "a later member of the same name replaces the failing one";
}

TEST(JSONStream, AFileStopsBeingReadSoonAfterItIsToldTo) {
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("many.json")).toStdString();
    {
        // The block closes the stream, so that everything is on disk before the reader opens the
        // file.
        std::ofstream out(file);
        out << R"({"flows":[)";
        // 64 strings of 256 KiB make about 16 MiB, far more than may still be handed over after
        // the stop, so stopping early can be told from reading to the end.
        for (int i = 0; i < 64; ++i) out << (i ? "," : "") << '"' << longText(256 << 10) << '"';
        out << "]}";
    }
    std::atomic<bool> stop{false};
    JSONStreamRead read;
    read.arrayPath = {"flows"};
    // The reader is given the address and looks at the flag while it works, so the flag has to
    // outlive both reads.
    read.stop = &stop;
    int handed = 0;
    read.element = [&](json&, const JSONValueReader&) {
        // Told while the file is read, as a signal would tell it.
        if (++handed == 10) stop = true;
    };
    EXPECT_THROW(readJSONFile(file, read), ReadingStopped);
    EXPECT_GE(handed, 10);
    // Stopping need not be immediate. Five more elements are tolerated, which is 5 x 256 KiB, or
    // 1.25 MiB of text.
    EXPECT_LE(handed, 10 + 5) << "within a piece of the file";

    // The same settings are used again with the flag lowered, which shows that a flag that is set
    // but false stops nothing.
    stop = false;
    handed = 0;
    read.element = [&](json&, const JSONValueReader&) { ++handed; };
    EXPECT_NO_THROW(readJSONFile(file, read));
    EXPECT_EQ(handed, 64);
}

TEST(JSONStream, AFileBeyondTheMemoryAvailableIsRefusedBeforeReading) {
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("huge.json")).toStdString();
    std::ofstream(file) << "{}";
    // 2^42 bytes are about 4398 GB, and three quarters of that are the 3298 GB in the expected
    // message. The file takes up almost no disk space, as the part after "{}" is a hole.
    std::filesystem::resize_file(file, std::uintmax_t(1) << 42); // sparse
    JSONStreamRead read;
    read.arrayPath = {"flows"};
    read.element = [](json&, const JSONValueReader&) {};
    try {
        readJSONFile(file, read);
        ADD_FAILURE() << "read";
    } catch (const FileTooLargeError& error) {
        const std::string text = error.what();
        // Three quarters of the file, its bodies decoded: what the process holds already is no part of it.
        const std::string start = "The file is too large to open: reading it needs about 3298.";
        const std::string middle = " GB of memory, and ";
        // Asserted before the number is taken out below: if `middle` were missing, the position
        // passed to substr would be meaningless.
        ASSERT_TRUE(text.starts_with(start) && text.find(middle) != std::string::npos && text.ends_with(" GB are available"))
            << text;
        // What is available is what the kernel says, or less within a control group's limit.
        const double available = std::stod(text.substr(text.find(middle) + middle.size()));
        // Each turn reads a name, a number and a unit, and the loop ends at the wanted name with
        // its number still in `kilobytes`.
        std::ifstream meminfo("/proc/meminfo");
        std::string name;
        double kilobytes = 0;
        std::string unit;
        while (meminfo >> name >> kilobytes >> unit && name != "MemAvailable:") {
        }
        EXPECT_GT(available, 0.0);
        // The kernel counts in units of 1024 bytes and the message in units of 10^9: 8000000 kB
        // are 8.192 GB. The half gigabyte allows for memory freed or taken between the two
        // readings.
        EXPECT_LE(available, kilobytes * 1024 / 1e9 + 0.5);
    }
    // A size of 1 MiB must pass, so that a check refusing every file would not go unnoticed.
    EXPECT_NO_THROW(checkFileFitsInMemory(std::uintmax_t(1) << 20));
}

} // namespace
