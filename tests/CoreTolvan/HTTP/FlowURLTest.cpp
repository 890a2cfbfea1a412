/*
 * Checks how FlowURL cuts a text into scheme, host, port, path, query and fragment, and what it
 * derives from them. Table rows pair an input with the values expected from parse, and
 * expectConsistent then confirms, for split rows and corpus files alike, that the part ranges
 * follow one another without gap or overlap. The second argument of parse decides whether query
 * items are available at all. Later tests cover the replaceable component list, the character set
 * and reads from several threads.
 */
#include "CoreTolvan/HTTP/FlowURL.h"

#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace CoreTolvan;

namespace {

struct SplitCase {
    const char* what;
    const char* input;
    std::optional<std::string> scheme;
    std::string schemeComponent;
    std::string host;
    std::string hostName;
    std::optional<std::int64_t> port;
    std::string portComponent;
    std::string pathName;
    std::string search;
    std::string fragment;
};

const SplitCase splitCases[] = {
    {"absolute form", "http://h:8080/a/b?x=1#f", "http", "http://", "h:8080", "h", 8080, ":8080", "/a/b", "?x=1", "#f"},
    {"empty text", "", std::nullopt, "", "", "", std::nullopt, "", "", "", ""},
    {"origin form", "/index.html?a=1", std::nullopt, "", "", "", std::nullopt, "", "/index.html", "?a=1", ""},
    {"authority only", "h:443", std::nullopt, "", "h:443", "h", 443, ":443", "", "", ""},
    {"no slash after host", "http://h?q=1", "http", "http://", "h?q=1", "h?q=1", std::nullopt, "", "", "", ""},
    {"port out of range kept", "http://h:99999/", "http", "http://", "h:99999", "h", 99999, ":99999", "/", "", ""},
    {"port with plus", "http://h:+80/", "http", "http://", "h:+80", "h", 80, ":+80", "/", "", ""},
    {"negative port", "http://h:-1/", "http", "http://", "h:-1", "h", -1, ":-1", "/", "", ""},
    {"lone colon", "http://h:/p", "http", "http://", "h:", "h", std::nullopt, ":", "/p", "", ""},
    {"port not a number", "http://h:x/p", "http", "http://", "h:x", "h", std::nullopt, ":x", "/p", "", ""},
    {"port overflows", "http://h:9223372036854775808/", "http", "http://", "h:9223372036854775808", "h", std::nullopt,
     ":9223372036854775808", "/", "", ""},
    {"port with blank", "http://h: 80/", "http", "http://", "h: 80", "h", std::nullopt, ": 80", "/", "", ""},
    {"ipv6 with port", "http://[::1]:8080/a", "http", "http://", "[::1]:8080", "[::1]", 8080, ":8080", "/a", "", ""},
    {"ipv6 without port splits inside", "http://[::1]/a", "http", "http://", "[::1]", "[:", std::nullopt, ":1]", "/a", "",
     ""},
    {"user info not recognised", "http://u:p@h/x", "http", "http://", "u:p@h", "u", std::nullopt, ":p@h", "/x", "", ""},
    {"user info with port", "http://u:p@h:81/x", "http", "http://", "u:p@h:81", "u:p@h", 81, ":81", "/x", "", ""},
    {"last hash starts fragment", "http://h/p?a#b#c", "http", "http://", "h", "h", std::nullopt, "", "/p", "?a#b", "#c"},
    {"question mark inside fragment", "http://h/p#a?b", "http", "http://", "h", "h", std::nullopt, "", "/p", "", "#a?b"},
    {"slash inside query", "http://h/a?b=/c", "http", "http://", "h", "h", std::nullopt, "", "/a", "?b=/c", ""},
    {"question mark before path", "http://h?x=/y", "http", "http://", "h?x=", "h?x=", std::nullopt, "", "/y", "", ""},
    {"upper-case scheme kept", "HTTPS://H/", "HTTPS", "HTTPS://", "H", "H", std::nullopt, "", "/", "", ""},
    {"empty scheme", "://h/", "", "://", "h", "h", std::nullopt, "", "/", "", ""},
    {"separator inside fragment", "/x#y://z", std::nullopt, "", "", "", std::nullopt, "", "/x", "", "#y://z"},
    {"second separator is path", "http://https://h/a", "http", "http://", "https:", "https", std::nullopt, ":", "//h/a", "",
     ""},
    {"websocket", "wss://h:443/chat", "wss", "wss://", "h:443", "h", 443, ":443", "/chat", "", ""},
};

// The invariants every split keeps, whatever the input.
void expectConsistent(const FlowURL& url, const std::string& input) {
    const auto text = [&](FlowURL::Range r) { return input.substr(r.start, r.end - r.start); };
    EXPECT_EQ(url.text(), input);
    EXPECT_EQ(url.schemeComponentRange().start, 0u);
    EXPECT_EQ(url.schemeComponentRange().end, url.hostNameRange().start);
    EXPECT_EQ(url.hostNameRange().end, url.portComponentRange().start);
    EXPECT_EQ(url.portComponentRange().end, url.pathNameRange().start);
    EXPECT_EQ(url.pathNameRange().end, url.searchRange().start);
    EXPECT_EQ(url.searchRange().end, url.fragmentRange().start);
    EXPECT_EQ(url.fragmentRange().end, input.size());
    EXPECT_EQ(url.hostRange(), (FlowURL::Range{url.hostNameRange().start, url.portComponentRange().end}));
    EXPECT_EQ(url.pathRange(), (FlowURL::Range{url.pathNameRange().start, url.fragmentRange().end}));
    EXPECT_EQ(url.schemeComponent(), text(url.schemeComponentRange()));
    EXPECT_EQ(url.host(), text(url.hostRange()));
    EXPECT_EQ(url.hostName(), text(url.hostNameRange()));
    EXPECT_EQ(url.portComponent(), text(url.portComponentRange()));
    EXPECT_EQ(url.path(), text(url.pathRange()));
    EXPECT_EQ(url.pathName(), text(url.pathNameRange()));
    EXPECT_EQ(url.search(), text(url.searchRange()));
    EXPECT_EQ(url.fragment(), text(url.fragmentRange()));
    EXPECT_EQ(url.scheme().has_value(), url.schemeRange().has_value());
    if (url.scheme()) {
        EXPECT_EQ(*url.scheme(), text(*url.schemeRange()));
    }
    if (url.portRange()) {
        EXPECT_EQ(url.portRange()->start, url.portComponentRange().start + 1);
        EXPECT_EQ(url.portRange()->end, url.portComponentRange().end);
    } else {
        EXPECT_TRUE(url.portComponent().empty());
        EXPECT_FALSE(url.port());
    }
    std::string joined;
    for (const auto& [component, part] : url.components()) joined += part;
    EXPECT_EQ(joined, input);
}

} // namespace

TEST(FlowURL, SplitsIntoParts) {
    for (const auto& c : splitCases) {
        SCOPED_TRACE(c.what);
        auto url = FlowURL::parse(c.input, true);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->schemeComponent(), c.schemeComponent);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->hostName(), c.hostName);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->portComponent(), c.portComponent);
        EXPECT_EQ(url->pathName(), c.pathName);
        EXPECT_EQ(url->search(), c.search);
        EXPECT_EQ(url->fragment(), c.fragment);
        expectConsistent(*url, c.input);
    }
}

TEST(FlowURL, RangesLocatePartsForSplicing) {
    const std::string input = "http://h:8080/a/b?x=1#f";
    auto url = FlowURL::parse(input, false);
    EXPECT_EQ(url->schemeRange(), (FlowURL::Range{0, 4}));
    EXPECT_EQ(url->hostNameRange(), (FlowURL::Range{7, 8}));
    EXPECT_EQ(url->portRange(), (FlowURL::Range{9, 13}));
    // Replacing the host name by its range leaves every other character as it was.
    std::string changed = input;
    // The ranges describe the input, not the changed copy. This swap puts 11 characters in place
    // of one, so the port moves from 9 to 19 in the copy; a second splice would have to start from
    // the back or parse again.
    changed.replace(url->hostNameRange().start, url->hostNameRange().length(), "example.org");
    EXPECT_EQ(changed, "http://example.org:8080/a/b?x=1#f");

    auto bare = FlowURL::parse("h", false);
    EXPECT_EQ(bare->portComponentRange(), (FlowURL::Range{1, 1})); // empty, at the path start
    EXPECT_FALSE(bare->portRange());
}

TEST(FlowURL, QueryItems) {
    // Pieces are split at "&" and then at their first "=". So "e=f=g" gives the value "f=g", "b="
    // an empty value, "c" none, and "=d" an empty name. Decoding fails piece by piece: "%ff%fe"
    // isn't UTF-8 and stays as written, while the item next to it is decoded.
    struct Case {
        const char* what;
        const char* input;
        std::vector<std::pair<std::string, std::optional<std::string>>> items;
    } cases[] = {
        {"empty pieces dropped, values with =", "http://h/p?a=1&&b=&c&=d&e=f=g",
         {{"a", "1"}, {"b", ""}, {"c", std::nullopt}, {"", "d"}, {"e", "f=g"}}},
        {"percent decoded, plus kept", "http://h/p?x=a+b%20c", {{"x", "a+b c"}}},
        {"bad escape kept whole", "http://h/p?x=%zz&y=%4&z=%", {{"x", "%zz"}, {"y", "%4"}, {"z", "%"}}},
        {"not UTF-8 kept whole", "http://h/p?x=%ff%fe&%C3%A9=%E6%96%87", {{"x", "%ff%fe"}, {"é", "文"}}},
        {"fragment excluded", "http://h/p?a=1#b=2", {{"a", "1"}}},
        {"no query", "http://h/p", {}},
        {"question mark alone", "http://h/p?", {}},
        {"query before any slash is not a query", "http://h?q=1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto url = FlowURL::parse(c.input, true);
        ASSERT_TRUE(url->queryItems());
        ASSERT_EQ(url->queryItems()->size(), c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ((*url->queryItems())[i]->name(), c.items[i].first);
            EXPECT_EQ((*url->queryItems())[i]->value(), c.items[i].second);
        }
    }
    // No value means that query items weren't asked for; an empty list means that none were found.
    EXPECT_FALSE(FlowURL::parse("http://h/p?a=1", false)->queryItems());
    EXPECT_TRUE(FlowURL::parse("", true)->queryItems()->empty());
}

TEST(FlowURL, DecodedPathAndFileName) {
    // The file name comes from the decoded path, so "/a%2Fb" decodes to "/a/b" and yields "b".
    // Slashes at the end are passed over, "/dir/" giving "dir", and blanks around the name are
    // trimmed, the ideographic space U+3000 and the line feed among them.
    struct Case {
        const char* input;
        const char* decodedPathName;
        const char* fileName;
    } cases[] = {
        {"http://h/dir/file%20name.json", "/dir/file name.json", "file name.json"},
        {"http://h/dir/", "/dir/", "dir"},
        {"http://h/", "/", ""},
        {"http://h", "", ""},
        {"http://h/%zz", "/%zz", "%zz"},
        {"http://h/a%2Fb", "/a/b", "b"},
        {"http://h/x/%20%E3%80%80name%0A/", "/x/ \u3000name\n/", "name"},
        {"http://h////", "////", ""},
        {"http://h/a/b.txt?x=/c.json", "/a/b.txt", "b.txt"},
        {"http://h/%E6%96%87%E4%BB%B6.png", "/文件.png", "文件.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = FlowURL::parse(c.input, false);
        EXPECT_EQ(url->decodedPathName(), c.decodedPathName);
        EXPECT_EQ(url->fileName(), c.fileName);
    }
}

TEST(FlowURL, NetworkProtocol) {
    using Kind = FlowURL::NetworkProtocol::Kind;
    // Scheme names match by exact case, so "HTTPS" is unknown and carries false. An empty scheme
    // is unknown too, whereas a text without a scheme has no protocol at all.
    struct Case {
        const char* input;
        std::optional<FlowURL::NetworkProtocol> protocol;
    } cases[] = {
        {"http://h/", FlowURL::NetworkProtocol{Kind::http, false}},
        {"https://h/", FlowURL::NetworkProtocol{Kind::http, true}},
        {"ws://h/", FlowURL::NetworkProtocol{Kind::webSocket, false}},
        {"wss://h/", FlowURL::NetworkProtocol{Kind::webSocket, true}},
        {"HTTPS://h/", FlowURL::NetworkProtocol{Kind::unknown, false}},
        {"://h/", FlowURL::NetworkProtocol{Kind::unknown, false}},
        {"ftp://h/", FlowURL::NetworkProtocol{Kind::unknown, false}},
        {"/path", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(FlowURL::parse(c.input, false)->networkProtocol(), c.protocol);
    }
}

TEST(FlowURL, ComponentsAreCachedAndReplaceable) {
    auto url = FlowURL::parse("https://h:1/p?q#f", false);
    const FlowURL::Components expected{
        {FlowURL::Component::scheme, "https://"}, {FlowURL::Component::hostName, "h"},
        {FlowURL::Component::port, ":1"},         {FlowURL::Component::pathName, "/p"},
        {FlowURL::Component::search, "?q"},       {FlowURL::Component::fragment, "#f"},
    };
    EXPECT_EQ(url->components(), expected);
    FlowURL::Components replaced = expected;
    replaced[4].second = "?r";
    // The list has been read once already, so the new one must win over whatever that read left
    // behind.
    url->setComponents(replaced);
    EXPECT_EQ(url->components(), replaced);
    EXPECT_EQ(url->search(), "?q"); // the fields stay as parsed
}

TEST(FlowURL, Descriptions) {
    auto url = FlowURL::parse("/p?a&b=1", true);
    const std::string text = url->description();
    // Looks for pieces of the text so that its layout can change. A query item without "=" shows
    // as "(empty)", while a list that wasn't built shows as "nil".
    EXPECT_NE(text.find("scheme: nil"), std::string::npos) << text;
    EXPECT_NE(text.find("port: nil"), std::string::npos) << text;
    EXPECT_NE(text.find("[QueryItem(a=(empty)), QueryItem(b=1)]"), std::string::npos) << text;
    EXPECT_NE(FlowURL::parse("/p", false)->description().find("queryItems: nil"), std::string::npos);
}

TEST(FlowURL, PercentEncodingAllowedCharacters) {
    // Letters and digits outside ASCII are expected too, as is the combining accent U+0301. The
    // cast prints the code point as a number on failure.
    for (char32_t c : {U'a', U'Z', U'0', U'é', U'文', U'٣', U'\u0301'}) {
        EXPECT_TRUE(percentEncodingAllowedCharacters.contains(c)) << static_cast<unsigned>(c);
    }
    // Even "-", ".", "_" and "~", which RFC 3986 leaves unreserved, are outside the set. The last
    // value lies one past the highest code point, 0x10FFFF, and must simply give false.
    for (char32_t c : {U' ', U'+', U'-', U'.', U'_', U'~', U'=', U'&', U'/', U'%', U'\u3000', U'😀', char32_t(0x110000)}) {
        EXPECT_FALSE(percentEncodingAllowedCharacters.contains(c)) << static_cast<unsigned>(c);
    }
}

TEST(FlowURL, CorpusKeepsInvariants) {
    const std::filesystem::path folder = std::filesystem::path(TOLVAN_SOURCE_DIR) / "tests/CoreTolvan/HTTP/Corpus/FlowURL";
    // Counted so that an empty folder fails the test instead of passing unchecked.
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string input = TolvanTest::readFile(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        auto url = FlowURL::parse(input, true);
        expectConsistent(*url, input);
        (void)url->description();
        ++count;
    }
    EXPECT_GT(count, 0u);
}

TEST(FlowURL, ComponentsFromSeveralThreads) {
    // Nothing reads the components before the threads start, so their first reads may coincide.
    auto url = FlowURL::parse("http://h/a?b#c", false);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Six entries although this URL has no port: an absent part keeps its entry, with
            // empty text.
            for (int j = 0; j < 200; ++j) EXPECT_EQ(url->components().size(), 6u);
        });
    }
    // The threads hold references to url, and destroying a joinable std::thread ends the program,
    // so they are joined first.
    for (auto& thread : threads) thread.join();
}
