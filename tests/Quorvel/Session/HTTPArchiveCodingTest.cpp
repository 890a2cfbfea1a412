// The HAR records as JSON: what reading accepts and refuses, the date form, what writing leaves out.

#include "Quorvel/Session/HARDate.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Session/JSONCoding.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Quorvel;
using namespace std::chrono;
using Kind = DecodingError::Kind;

namespace {

// A document with one entry whose members are `entry`'s text inside the braces.
std::string documentWithEntry(const std::string& entry) {
    // The entry's text comes without its own braces; this opens and closes the entry, the list,
    // `log` and the document around it. Callers can therefore lengthen an entry by plain
    // appending, provided the added text starts with a comma.
    return R"({"log":{"version":"1.2","entries":[{)" + entry + "}]}}";
}

// Holds the members an entry cannot be read without: `time`, and a request with `url` and
// `httpVersion`. A case that appends one bad member to it can then be refused for that member
// alone.
const std::string minimalEntry = R"("time":5,"request":{"url":"http://h/","httpVersion":"HTTP/1.1"})";

// Folds success and failure into one string, so that a table can compare both by equality. An
// error at the top of the document has an empty path, which leaves "at " with its trailing blank.
// An exception of another type is not caught here and fails the test.
std::string outcome(const std::string& text) {
    try {
        harJSONDecoder().decode(text);
        return "ok";
    } catch (const DecodingError& error) {
        return std::string(DecodingError::kindName(error.kind())) + " at " + error.codingPathString();
    }
}

// The fraction is added forwards in time, before 1970 too: 23:59:59 on 31 December 1969 with 500
// ms lies half a second before the epoch. The calendar date is not checked here, so pass one that
// exists.
FlowDate utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds fraction = nanoseconds{0}) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + fraction;
}

} // namespace

TEST(HARDate, WritesWholeSecondsInUTCAndReadsRFC3339) {
    // The fraction is cut off, not rounded: 7.999 seconds is written as 07.
    EXPECT_EQ(formatHARDate(utc(2019, 3, 4, 5, 6, 7, milliseconds{999})), "2019-03-04T05:06:07Z");
    // This instant is -500 ms from the epoch. Cutting towards zero would give
    // 1970-01-01T00:00:00Z, so the writer has to round down to the earlier second.
    EXPECT_EQ(formatHARDate(utc(1969, 12, 31, 23, 59, 59, milliseconds{500})), "1969-12-31T23:59:59Z");

    struct Case {
        const char* text;
        std::optional<FlowDate> date;
    };
    // The offset is taken away to reach UTC: 23:36:07-05:30 plus 5 h 30 min is 05:06:07 on the
    // next day. Thirteen fraction digits are accepted, and those past the ninth are dropped. The
    // whole string has to match: a trailing blank, a lower-case "t" or "z", a point without digits
    // or an offset without its colon is refused.
    const Case cases[] = {
        {"2019-03-04T05:06:07Z", utc(2019, 3, 4, 5, 6, 7)},
        {"2019-03-04T06:06:07+01:00", utc(2019, 3, 4, 5, 6, 7)},
        {"2019-03-03T23:36:07-05:30", utc(2019, 3, 4, 5, 6, 7)},
        {"2019-03-04T05:06:07.250Z", utc(2019, 3, 4, 5, 6, 7, milliseconds{250})},
        {"2019-03-04T05:06:07.1234567891234+00:00", utc(2019, 3, 4, 5, 6, 7, nanoseconds{123456789})},
        {"2020-02-29T00:00:00Z", utc(2020, 2, 29, 0, 0, 0)},
        {"2019-02-29T00:00:00Z", std::nullopt},
        {"2019-03-04T24:00:00Z", std::nullopt},
        {"2019-03-04t05:06:07Z", std::nullopt},
        {"2019-03-04T05:06:07z", std::nullopt},
        {"2019-03-04 05:06:07Z", std::nullopt},
        {"2019-03-04T05:06Z", std::nullopt},
        {"2019-03-04T05:06:07", std::nullopt},
        {"2019-03-04T05:06:07.Z", std::nullopt},
        {"2019-03-04T05:06:07+0100", std::nullopt},
        {"2019-03-04T05:06:07Z ", std::nullopt},
        {"2019-3-4T05:06:07Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt}, // beyond what the clock can count
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHARDate(c.text), c.date) << c.text;
}

TEST(HTTPArchiveCoding, ReadingAcceptsAndRefuses) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The expected path depends on the kind of error. A missing key is reported at the object that
    // lacks it, so timings without `wait` fail at `log.entries[0].timings`. A value that is
    // present but null, of the wrong type or out of range is reported at its own place, such as
    // `log.entries[0].time`. For status -1 and bodySize 1.5 the JSON type is a number, yet the
    // value does not fit, hence "corrupted" and not "Type mismatch".
    const Case cases[] = {
        {"the smallest entry", documentWithEntry(minimalEntry), "ok"},
        {"any version text, no creator", R"({"log":{"version":"0.9","entries":[]}})", "ok"},
        {"unknown members", documentWithEntry(minimalEntry + R"(,"pageref":"p","_x":{"y":1})"), "ok"},
        {"cache holding a string", documentWithEntry(minimalEntry + R"(,"cache":"x")"), "ok"},
        {"no timings", documentWithEntry(minimalEntry), "ok"},
        {"timings without wait", documentWithEntry(minimalEntry + R"(,"timings":{"send":1,"receive":2})"),
         "Key not found at log.entries[0].timings"},
        {"status 200", documentWithEntry(minimalEntry + R"(,"response":{"httpVersion":"h","status":200})"), "ok"},
        {"status -1", documentWithEntry(minimalEntry + R"(,"response":{"httpVersion":"h","status":-1})"),
         "The data is corrupted at log.entries[0].response.status"},
        {"bodySize 1.5", documentWithEntry(minimalEntry + R"(,"response":{"httpVersion":"h","bodySize":1.5})"),
         "The data is corrupted at log.entries[0].response.bodySize"},
        {"a response without httpVersion", documentWithEntry(minimalEntry + R"(,"response":{"status":200})"),
         "Key not found at log.entries[0].response"},
        {"a request without method", documentWithEntry(minimalEntry), "ok"},
        {"a request without url", documentWithEntry(R"("time":1,"request":{"httpVersion":"HTTP/1.1"})"),
         "Key not found at log.entries[0].request"},
        {"a request without httpVersion", documentWithEntry(R"("time":1,"request":{"url":"u"})"),
         "Key not found at log.entries[0].request"},
        {"time null", documentWithEntry(R"("time":null,"request":{"url":"u","httpVersion":"h"})"),
         "Value not found at log.entries[0].time"},
        {"a header name that is a number",
         documentWithEntry(R"("time":1,"request":{"url":"u","httpVersion":"h","headers":[{"name":1}]})"),
         "Type mismatch at log.entries[0].request.headers[0].name"},
        {"a cookie date with milliseconds",
         documentWithEntry(
             R"("time":1,"request":{"url":"u","httpVersion":"h","cookies":[{"name":"c","expires":"2019-03-04T05:06:07.250Z"}]})"),
         "ok"},
        {"a cookie date in another form",
         documentWithEntry(
             R"("time":1,"request":{"url":"u","httpVersion":"h","cookies":[{"name":"c","expires":"Mon, 04 Mar 2019 05:06:07 GMT"}]})"),
         "The data is corrupted at log.entries[0].request.cookies[0].expires"},
        {"a start date in another form", documentWithEntry(minimalEntry + R"(,"startedDateTime":"2019-03-04")"),
         "The data is corrupted at log.entries[0].startedDateTime"},
        {"entries missing", R"({"log":{"version":"1.2"}})", "Key not found at log"},
        {"not JSON", R"({"log":)", "The data is corrupted at "},
        {"an array at the top", "[]", "Type mismatch at "},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.what;

    // A start date that is absent and one written as null must give equal records, since both
    // stand for "not known".
    const auto absent = harJSONDecoder().decode(documentWithEntry(minimalEntry));
    const auto null = harJSONDecoder().decode(documentWithEntry(minimalEntry + R"(,"startedDateTime":null)"));
    EXPECT_TRUE(absent.log.entries[0].startedDateTime.isNull());
    EXPECT_EQ(absent, null);
    // One fraction digit counts tenths: ".5" is 500 ms, not 5.
    const auto dated = harJSONDecoder().decode(documentWithEntry(minimalEntry + R"(,"startedDateTime":"2019-03-04T05:06:07.5Z")"));
    EXPECT_EQ(dated.log.entries[0].startedDateTime.value(), utc(2019, 3, 4, 5, 6, 7, milliseconds{500}));
}

TEST(HTTPArchiveCoding, WritingLeavesAbsentMembersOutAndNullsOnlyTheStartDate) {
    HTTPArchive archive;
    archive.log.version = "1.2";
    HTTPArchive::Log::Entry bare;
    bare.request.url = "http://h/";
    bare.request.httpVersion = "HTTP/1.1";
    // "\xff" is no valid UTF-8, which JSON text cannot carry; the second header has a name but no
    // value. Both must survive the encoder without an exception.
    bare.request.headers = std::vector<HTTPArchive::Log::Entry::HeaderItem>{{"X-Bad", "\xff"}, {"X-None", std::nullopt}};
    archive.log.entries.push_back(bare);
    HTTPArchive::Log::Entry full = bare;
    full.startedDateTime = Nullable<FlowDate>::some(utc(2019, 3, 4, 5, 6, 7, milliseconds{250}));
    full.cache = HTTPArchive::Log::Entry::Cache{};
    // The order is send, wait, receive, as the check of the written object shows. The -1 is
    // written as it stands.
    full.timings = HTTPArchive::Log::Entry::Timings{1.5, -1, 2};
    full.response = HTTPArchive::Log::Entry::Response::placeholder();
    archive.log.entries.push_back(full);

    const std::string text = harJSONEncoder().encode(archive);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
    const auto json = nlohmann::json::parse(text);
    const auto& entries = json["log"]["entries"];
    // The whole entry is compared, so a member too many fails as well: no method, cache, timings
    // or response may appear. `time` was not set and shows its default of -1, and the invalid byte
    // has become U+FFFD.
    EXPECT_EQ(entries[0], nlohmann::json::parse(R"({"startedDateTime":null,"time":-1.0,"request":{"url":"http://h/",
        "httpVersion":"HTTP/1.1","headers":[{"name":"X-Bad","value":"\ufffd"},{"name":"X-None"}]}})"));
    EXPECT_FALSE(json["log"].contains("creator"));
    EXPECT_EQ(entries[1]["startedDateTime"], "2019-03-04T05:06:07Z");
    EXPECT_EQ(entries[1]["cache"], nlohmann::json::object());
    EXPECT_EQ(entries[1]["timings"], nlohmann::json::parse(R"({"send":1.5,"wait":-1,"receive":2})"));
    EXPECT_EQ(entries[1]["response"], nlohmann::json::parse(R"({"httpVersion":"","status":0,"statusText":"",
        "cookies":[],"headers":[],"headersSize":-1,"redirectURL":"","bodySize":-1,
        "content":{"size":-1,"compression":-1,"mimeType":""}})"));

    // What was written reads back to the same records, the start date in whole seconds.
    auto expected = archive;
    // The round trip is not exact in two places, and the expected archive is adjusted for both:
    // the byte FF comes back as the three UTF-8 bytes of U+FFFD, and the start date loses its 250
    // ms.
    expected.log.entries[0].request.headers->at(0).value = "\xef\xbf\xbd";
    expected.log.entries[1].request.headers->at(0).value = "\xef\xbf\xbd";
    expected.log.entries[1].startedDateTime = Nullable<FlowDate>::some(utc(2019, 3, 4, 5, 6, 7));
    EXPECT_EQ(harJSONDecoder().decode(text), expected);
}
