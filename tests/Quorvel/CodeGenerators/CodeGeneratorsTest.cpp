// The three generators' texts, and the generated curl and Python code run by the real sh and read
// by the real Python parser.

#include "CodeGeneratorTestSupport.h"

#include "Quorvel/CodeGenerators/CodeLanguage.h"
#include "Quorvel/CodeGenerators/CodeQuoting.h"
#include "Quorvel/CodeGenerators/CurlCodeGenerator.h"
#include "Quorvel/CodeGenerators/HTTPCodeGenerator.h"
#include "Quorvel/CodeGenerators/PythonRequestsGenerator.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace Quorvel;
using namespace std::string_literals;
using CodeGeneratorTesting::request;
using CodeGeneratorTesting::response;

namespace {

// The optional is read without a check, so callers assert the result first or know that there is
// one. std::get throws when the code is attributed text instead of plain. The reference points
// into the caller's result and is good only as long as that result lives.
const GeneratedCode::Plain& plain(const std::optional<GeneratorResult>& result) {
    return std::get<GeneratedCode::Plain>(result->code.value);
}

// Counterpart of plain() for the raw HTTP text, with the same conditions on the result and its
// lifetime.
const StyledText& styled(const std::optional<GeneratorResult>& result) {
    return std::get<GeneratedCode::Attributed>(result->code.value).attributedString;
}

// Answers a copy, so the text outlives the temporary result that curlText() and pythonText() pass
// in. A missing result becomes a text that no expectation matches, so the comparison fails with a
// readable message instead of reading an empty optional.
std::string textOf(const std::optional<GeneratorResult>& result) {
    if (!result) return "(no result)";
    return plain(result).text;
}
std::string curlText(const FlowHttpRequest& r) { return textOf(CurlCodeGenerator().generate(r)); }
std::string pythonText(const FlowHttpRequest& r) { return textOf(PythonRequestsGenerator().generate(r)); }

// Replaces what the file held, so a test can reuse one path for each case. The stream is closed
// when the function returns, so a command started afterwards reads the whole text.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

} // namespace

// Compares whole texts, blanks and line ends included, so a change of layout in either generator
// shows up here first.
TEST(CodeGenerators, TheCurlAndPythonExamples) {
    auto form = request("http://shop/form", "POST",
                        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept-Encoding", "gzip"}},
                        "a=1&b=x%20y");
    // The item b=x%20y is written decoded, as 'b=x y', because --data-urlencode encodes the value
    // again when curl runs. Accept-Encoding is not carried over into the command.
    auto curl = CurlCodeGenerator().generate(*form);
    ASSERT_TRUE(curl);
    EXPECT_EQ(plain(curl).language, "shell");
    EXPECT_FALSE(curl->isBodyPathRequired);
    EXPECT_EQ(plain(curl).text, "curl 'http://shop/form' \\\n"
                                "  -X 'POST' \\\n"
                                "  -H 'Content-Type: application/x-www-form-urlencoded' \\\n"
                                "  --data-urlencode 'a=1' \\\n"
                                "  --data-urlencode 'b=x y'");

    // The JSON body is written as an indented Python literal that json.dumps() turns back into
    // text. Its length may then differ from the 7 bytes recorded, so Content-Length must not be
    // among the headers.
    auto json = request("http://shop/api", "POST", {{"Content-Type", "application/json"}, {"Content-Length", "7"}},
                        "{\"a\":1}");
    auto python = PythonRequestsGenerator().generate(*json);
    ASSERT_TRUE(python);
    EXPECT_EQ(plain(python).language, "python");
    EXPECT_FALSE(python->isBodyPathRequired);
    // The line of eight blanks after the imports is part of the expected text; an editor that
    // strips trailing blanks inside the literal would break the comparison.
    EXPECT_EQ(plain(python).text, "import requests\n"
                                  "import json\n"
                                  "        \n"
                                  "payload = json.dumps({\n"
                                  "  \"a\": 1\n"
                                  "})\n"
                                  "r = requests.post(\n"
                                  "  \"http://shop/api\",\n"
                                  "  headers={\n"
                                  "    \"Content-Type\": \"application/json\"\n"
                                  "  },\n"
                                  "  data=payload\n"
                                  ")\n"
                                  "print(r.content)");

    // Host is left out, so no header remains: the curl text then ends in its line continuation and
    // two blanks, and the Python dictionary holds one blank line. GET with an empty body needs
    // neither -X nor a payload.
    auto get = request("http://shop/", "GET", {{"Host", "shop"}}, "");
    EXPECT_EQ(curlText(*get), "curl 'http://shop/' \\\n  ");
    EXPECT_EQ(pythonText(*get), "import requests\n        \nr = requests.get(\n  \"http://shop/\",\n"
                                "  headers={\n    \n  }\n)\nprint(r.content)");
}

TEST(CodeGenerators, QuotingAndHeaderSelection) {
    struct Case {
        const char* what;
        std::string text;
        // std::nullopt means that the text holds nothing to escape, so no literal is made for it.
        std::optional<std::string> literal;
    };
    // Shell syntax such as $HOME or `id` does not count as special here, since these literals are
    // not for the shell. The byte \xff is no UTF-8 and comes out as U+FFFD, the three bytes EF BF
    // BD, so the literal itself is well-formed.
    const Case cases[] = {
        {"no special character, even with shell syntax", "$HOME `id` it's", std::nullopt},
        {"double quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab", "a\tb", "\"a\\tb\""},
        {"line feed and CR", "a\r\nb", "\"a\\r\\nb\""},
        {"brackets stay", "[\"]", "\"[\\\"]\""},
        {"ill-formed UTF-8 with a quote", "\xff\"", "\"\xef\xbf\xbd\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(codeLiteralQuote(c.text), c.literal) << c.what;
    // This form puts the quotes around the text even when nothing in it needs an escape, where
    // codeLiteralQuote() answers std::nullopt.
    EXPECT_EQ(codeQuotedForm("$x"), "\"$x\"");
    // Inside single quotes the shell treats nothing as special, not even a backslash, so a quote
    // cannot be escaped there. The text closes the quotes, adds \' and opens them again: it's
    // becomes 'it'\''s'.
    EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
    // A printf format never begins like an option; only its first "-" is escaped, and a digit
    // after an escape goes as one.
    EXPECT_EQ(printfFormatQuoted("--b-\0" "1%\\"s), "'\\055-b-\\000\\061%%\\\\'");
    // Both rules meet here: the leading "-" becomes \055, and the 1 now follows an escape, so it
    // becomes \061 and cannot be read as a further digit of that escape. In "a-" below, the dash
    // is not at the start and stays.
    EXPECT_EQ(printfFormatQuoted("-1"), "'\\055\\061'");
    EXPECT_EQ(printfFormatQuoted("a-"), "'a-'");

    // Of these eleven headers four remain: Cookie, Authorization, X-Dup and x-dup. Names are
    // matched without regard to case, as ACCEPT-ENCODING shows, and a name that comes twice is
    // kept twice, in the recorded order.
    auto r = request("http://h/", "get",
                     {{"Host", "h"}, {"Content-Length", "0"}, {"ACCEPT-ENCODING", "br"}, {"Cookie", "a=1"},
                      {"Authorization", "Basic x"}, {"X-Dup", "1"}, {"x-dup", "2"}, {"Connection", "close"},
                      {"Proxy-Connection", "close"}, {"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}},
                     "");
    // Methods are case-sensitive, so "get" is not the GET that curl sends by itself and has to be
    // named with -X.
    EXPECT_EQ(curlText(*r), "curl 'http://h/' \\\n  -X 'get' \\\n  -H 'Cookie: a=1' \\\n"
                            "  -H 'Authorization: Basic x' \\\n  -H 'X-Dup: 1' \\\n  -H 'x-dup: 2'");
    // As keys of a Python dictionary X-Dup and x-dup differ, so the literal can hold both.
    const std::string python = pythonText(*r);
    EXPECT_NE(python.find("    \"Cookie\": \"a=1\",\n    \"Authorization\": \"Basic x\",\n    \"X-Dup\": \"1\",\n"
                          "    \"x-dup\": \"2\"\n  }"),
              std::string::npos)
        << python;
    // The URL has no such text in it, so a match could come only from the header.
    EXPECT_EQ(python.find("Host"), std::string::npos);

    // Header values go through the same escapes as any other Python literal: the tab becomes \t,
    // and each double quote and backslash gets a backslash before it.
    auto tabbed = request("http://h/", "GET", {{"X-Tab", "a\tb"}, {"X-Q", "say \"hi\" \\o/"}}, "");
    EXPECT_NE(pythonText(*tabbed).find("\"X-Tab\": \"a\\tb\",\n    \"X-Q\": \"say \\\"hi\\\" \\\\o/\""),
              std::string::npos);

    // Raw values are looked up exactly as written, in lower case: "JS" finds no language rather
    // than a near match.
    EXPECT_EQ(rawValue(CodeLanguage::markup), "markup");
    EXPECT_EQ(codeLanguageWithRawValue("css"), CodeLanguage::css);
    EXPECT_EQ(codeLanguageWithRawValue("JS"), std::nullopt);
}

TEST(CodeGenerators, BodiesOfEveryKind) {
    // The length is given explicitly, and the bytes \x89, \xff and \xfe make sure that this cannot
    // be read as UTF-8 text.
    const std::string binary("\x89PNG\r\n\x1a\n\xff\xfe", 10);
    auto image = request("http://h/up", "PUT", {{"Content-Type", "image/png"}}, binary);
    auto curl = CurlCodeGenerator().generate(*image);
    // For a binary body the curl command has no data option at all and asks for no body path.
    EXPECT_EQ(plain(curl).text, "curl 'http://h/up' \\\n  -X 'PUT' \\\n  -H 'Content-Type: image/png'");
    EXPECT_FALSE(curl->isBodyPathRequired);
    auto python = PythonRequestsGenerator().generate(*image);
    // Python differs from curl here: a placeholder string takes the place of the payload, and the
    // flag tells the caller that a path to the body is still needed.
    EXPECT_TRUE(python->isBodyPathRequired);
    EXPECT_NE(plain(python).text.find("payload = \"<Binary body>\"\nr = requests.put(\n"), std::string::npos);

    // An empty body is no JSON value, so there must be neither a payload nor the json import that
    // would serve it, whatever the Content-Type says.
    auto emptyJson = request("http://h/", "POST", {{"Content-Type", "application/json"}}, "");
    EXPECT_EQ(pythonText(*emptyJson).find("payload"), std::string::npos);
    EXPECT_EQ(pythonText(*emptyJson).find("import json"), std::string::npos);

    // A JSON body need not be an object or an array; a single number goes through json.dumps()
    // just the same.
    auto number = request("http://h/", "PATCH", {{"Content-Type", "application/json"}}, "42");
    EXPECT_NE(pythonText(*number).find("payload = json.dumps(42)\nr = requests.patch(\n"), std::string::npos);

    // JSON's true, false and null are no Python names, so they must become True, False and None,
    // but not inside a string: "true null" stays as it is. The members come out sorted by name, so
    // t, recorded first, is expected last.
    auto literals = request("http://h/", "POST", {{"Content-Type", "application/json"}},
                            R"({"t":true,"f":false,"n":null,"s":"true null"})");
    EXPECT_NE(pythonText(*literals).find(R"("f": False,)" "\n" R"(  "n": None,)" "\n" R"(  "s": "true null",)"
                                         "\n" R"(  "t": True)"),
              std::string::npos)
        << pythonText(*literals);

    // An item without "=" gets an empty value in both languages. For curl the "=" matters: without
    // it, --data-urlencode would take the whole argument as content instead of as a name. Python
    // gets a tuple of pairs, which keeps the order and repeated names where a dictionary would
    // lose the repeats.
    auto formWithoutValue = request("http://h/", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a&b=2");
    EXPECT_NE(curlText(*formWithoutValue).find("--data-urlencode 'a=' \\\n  --data-urlencode 'b=2'"), std::string::npos);
    EXPECT_NE(pythonText(*formWithoutValue).find("payload = (\n  (\"a\", \"\"),\n  (\"b\", \"2\")\n)\n"),
              std::string::npos);

    // Single quotes let the line break stand as it is in the shell command, while Python needs \n
    // in its literal. --data-raw is used because it does not take a leading "@" as the name of a
    // file to read.
    auto text = request("http://h/", "POST", {{"Content-Type", "text/plain; charset=utf-8"}}, "line 1\nline 2");
    EXPECT_NE(curlText(*text).find("--data-raw 'line 1\nline 2'"), std::string::npos);
    EXPECT_NE(pythonText(*text).find("payload = \"line 1\\nline 2\"\n"), std::string::npos);

    // The requests library has functions for the common methods only; another method goes to
    // requests.request() as its first argument.
    auto propfind = request("http://h/dav", "PROPFIND", {}, "");
    EXPECT_NE(pythonText(*propfind).find("r = requests.request(\"PROPFIND\",\n  \"http://h/dav\",\n"), std::string::npos);

    // With std::nullopt the message has no body set yet, which is not the same as an empty one:
    // the generators answer nothing rather than code for half a message. The raw HTTP generator
    // does so for requests and responses alike.
    auto incomplete = request("http://h/", "POST", {}, std::nullopt);
    EXPECT_FALSE(CurlCodeGenerator().generate(*incomplete));
    EXPECT_FALSE(PythonRequestsGenerator().generate(*incomplete));
    EXPECT_FALSE(HTTPCodeGenerator().generate(*incomplete));
    EXPECT_FALSE(HTTPCodeGenerator().generate(*response(200, "OK", {}, std::nullopt)));
}

TEST(CodeGenerators, RawHttpTextWithStyles) {
    HTTPCodeGenerator generator;
    // One object generates for requests and for responses; each cast asks for the title through
    // one of the two interfaces.
    EXPECT_EQ(static_cast<const RequestCodeGenerator&>(generator).title(), "HTTP");
    EXPECT_EQ(static_cast<const ResponseCodeGenerator&>(generator).title(), "HTTP");
    auto get = request("http://h/a%20b?x=1", "GET", {{"Host", "h"}, {"X-A", "1"}, {"x-a", "2"}}, "");
    auto result = generator.generate(*get);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->isBodyPathRequired);
    const StyledText& text = styled(result);
    EXPECT_EQ(text.text, "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
    // Each run is start, length and style, and the runs cover the text without a gap, ending at 48
    // + 4 = 52, its size. A field name's run takes in the colon and the blank, so "Host: " has 6
    // characters. The last run joins the line end of the last header with the empty line, which
    // makes 4.
    const std::vector<StyledText::Run> runs{
        {0, 3, CodeStyle::comment},     {3, 1, CodeStyle::plain},       {4, 10, CodeStyle::target},
        {14, 1, CodeStyle::plain},      {15, 8, CodeStyle::version},    {23, 2, CodeStyle::plain},
        {25, 6, CodeStyle::fieldName},  {31, 1, CodeStyle::fieldValue}, {32, 2, CodeStyle::plain},
        {34, 5, CodeStyle::fieldName},  {39, 1, CodeStyle::fieldValue}, {40, 2, CodeStyle::plain},
        {42, 5, CodeStyle::fieldName},  {47, 1, CodeStyle::fieldValue}, {48, 4, CodeStyle::plain},
    };
    EXPECT_EQ(text.runs, runs);

    // With an empty reason the status line ends right after 204, without a trailing blank.
    auto noContent = response(204, "", {{"Content-Length", "0"}}, "");
    EXPECT_EQ(styled(generator.generate(*noContent)).text, "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n");
    // The body is shown decoded, so the headers that name a content or transfer coding would
    // contradict it and are left out, however their names are capitalised. Content-Length stays as
    // recorded, 99, though the body shown has 9 bytes.
    auto gzip = response(200, "OK",
                         {{"Content-Type", "text/html"}, {"content-encoding", "gzip"}, {"TRANSFER-ENCODING", "chunked"},
                          {"Content-Length", "99"}},
                         "<p>hi</p>");
    EXPECT_EQ(styled(generator.generate(*gzip)).text,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 99\r\n\r\n<p>hi</p>");
    auto image = response(200, "OK", {{"Content-Type", "image/png"}}, std::string("\x89PNG\xff", 5));
    // Kept in a variable because styled() answers a reference into the result; with a temporary,
    // imageText would dangle from the next statement on.
    const auto imageResult = generator.generate(*image);
    const StyledText& imageText = styled(imageResult);
    EXPECT_TRUE(imageText.text.ends_with("\r\n\r\n<Binary body>"));
    // The placeholder has 13 characters and the same plain style as the "\r\n\r\n" before it, so
    // the two form one run of 13 + 4 = 17.
    EXPECT_EQ(imageText.runs.back(), (StyledText::Run{imageText.text.size() - 17, 17, CodeStyle::plain}));
}

// The request line carries the target as the request went to its server: path and query as
// written, escapes kept, never decoded into something that is no request line.
TEST(CodeGenerators, TheRawRequestLineCarriesTheTargetAsItWent) {
    // Decoding would change the meaning of several of these targets: %26 would split a query item
    // and %2F a path segment. The last case shows what is escaped after all: the blank, the tab
    // and the bytes of "\xc3\xa9", while the quotes stay. A missing path becomes "/", and host,
    // port and fragment are left out.
    const struct {
        const char* what;
        std::string url;
        std::string line;
    } cases[] = {
        {"a query with escapes and repeated names", "http://h:8080/api/echo?q=a+b%26c%3D%C3%BC&list=1&list=2",
         "GET /api/echo?q=a+b%26c%3D%C3%BC&list=1&list=2 HTTP/1.1"},
        {"an escaped blank in the path", "http://h/a%20b", "GET /a%20b HTTP/1.1"},
        {"an escaped slash stays escaped", "https://h/files/a%2Fb/c", "GET /files/a%2Fb/c HTTP/1.1"},
        {"a valueless item and an empty query", "http://h/search?flag&", "GET /search?flag& HTTP/1.1"},
        {"the fragment never goes", "http://h/page?x=1#top", "GET /page?x=1 HTTP/1.1"},
        {"no path", "http://h", "GET / HTTP/1.1"},
        {"a query without a path", "http://h?q=1", "GET /?q=1 HTTP/1.1"},
        {"a WebSocket URL", "wss://h/socket?room=1", "GET /socket?room=1 HTTP/1.1"},
        {"what a request line cannot carry", "http://h/a b/caf\xc3\xa9?q=\"x\"\t", "GET /a%20b/caf%C3%A9?q=\"x\"%09 HTTP/1.1"},
    };
    for (const auto& c : cases) {
        auto get = request(c.url, "GET", {}, "");
        const auto result = HTTPCodeGenerator().generate(*get);
        ASSERT_TRUE(result) << c.what;
        const StyledText& text = styled(result);
        EXPECT_EQ(text.text, c.line + "\r\n\r\n") << c.what;
        // The target lies between the first and the last blank of the line, as it holds no blank
        // itself. For "GET / HTTP/1.1" it starts at 4, and the last blank at 5 gives a length of
        // 1.
        const std::size_t target = c.line.find(' ') + 1;
        // Run 0 is the method and run 1 the blank after it, so the target is run 2.
        EXPECT_EQ(text.runs.at(2), (StyledText::Run{target, c.line.rfind(' ') - target, CodeStyle::target})) << c.what;
    }
}

// A body not kept (for want of memory, or streamed) is never shown as an empty one: the code says
// so on its first line, and the raw text says so where the body would be.
TEST(CodeGenerators, ABodyNotKeptIsSaidWhereItWouldBe) {
    // One comment line serves both languages, since "#" begins a comment in the shell and in
    // Python.
    const struct {
        std::shared_ptr<FlowHttpMessageBody> marker;
        std::string comment;
        std::string said;
    } cases[] = {
        {FlowHttpMessageBody::notKept(),
         "# The request body was not kept for want of memory: this code sends the request without it.\n",
         "<Not kept for want of memory>"},
        {FlowHttpMessageBody::streamed(),
         "# The request body was streamed and not kept: this code sends the request without it.\n",
         "<Streamed and not kept>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // Made without a body, so the marker is the first one set. With no marker the generators
        // would answer nothing, as for any incomplete message, and textOf() would give "(no
        // result)".
        auto post = request("http://h/up", "POST", {{"Content-Type", "application/json"}, {"Content-Length", "2097152"}},
                            std::nullopt);
        post->setBody(c.marker);
        auto answer = response(200, "OK", {{"Content-Length", "2097152"}}, std::nullopt);
        answer->setBody(c.marker);
        for (const auto& [name, text] : {std::pair{"curl", curlText(*post)}, std::pair{"python", pythonText(*post)}}) {
            EXPECT_TRUE(text.starts_with(c.comment)) << name << ":\n" << text;
            // A placeholder used as payload or as a data option would be sent as if it were the
            // recorded body.
            EXPECT_EQ(text.find("payload"), std::string::npos) << name;
            EXPECT_EQ(text.find("--data"), std::string::npos) << name;
        }
        // The command ends with the headers, and Content-Length is not among them: it would
        // announce 2097152 bytes that this command does not send.
        EXPECT_TRUE(curlText(*post).ends_with("curl 'http://h/up' \\\n  -X 'POST' \\\n  -H 'Content-Type: application/json'"));
        // The raw text shows the message as recorded, so here Content-Length stays, next to the
        // words that say why no bytes follow.
        for (const auto& result : {HTTPCodeGenerator().generate(*post), HTTPCodeGenerator().generate(*answer)}) {
            const StyledText& text = styled(result);
            EXPECT_TRUE(text.text.ends_with("\r\nContent-Length: 2097152\r\n\r\n" + c.said)) << text.text;
            // The remark is a run of its own in the comment style, unlike "<Binary body>", which
            // is plain. The run covers the remark exactly, without the line ends before it.
            EXPECT_EQ(text.runs.back(), (StyledText::Run{text.text.size() - c.said.size(), c.said.size(), CodeStyle::comment}));
        }
    }
    // Only the marker says it: an empty body is no body.
    auto empty = request("http://h/up", "POST", {}, "");
    EXPECT_FALSE(curlText(*empty).starts_with("#"));
    EXPECT_FALSE(pythonText(*empty).starts_with("#"));
}

// What came of an answer whose exchange ended first reads as all of it nowhere: the raw text says
// so after it, in the flow's words; the same bytes ended whole get no word.
TEST(CodeGenerators, ABodyCutShortIsSaidAfterWhatCame) {
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cut short" : "whole");
        // The generator below is given the answer alone, so the words of the flow's error can
        // reach the text only through the answer, which setResponse() ties to this flow.
        auto flow = Flow::make(1, request("http://h/log", "GET", {}, ""), std::nullopt);
        auto answer = response(200, "OK", {{"Content-Length", "4000"}}, std::nullopt);
        const auto bytes = FlowText::toBytes("part");
        answer->setBody(cut ? FlowHttpMessageBody::initCutShort(bytes, std::nullopt, std::nullopt)
                            : FlowHttpMessageBody::initWithDataContent(bytes, std::nullopt, std::nullopt));
        flow->setResponse(answer);
        // The error is set in both rounds, and so is a Content-Length of 4000 against 4 bytes.
        // Neither may bring up the remark by itself: the kind of body decides.
        flow->setError("curl (18) Transferred a partial file");
        const auto result = HTTPCodeGenerator().generate(*answer);
        const StyledText& text = styled(result);
        const std::string said = "<Cut short: curl (18) Transferred a partial file>";
        if (cut) {
            // A line end separates the received bytes from the remark, so that it does not read as
            // their continuation. It belongs to the text before, and the comment run starts at the
            // "<".
            EXPECT_TRUE(text.text.ends_with("\r\n\r\npart\r\n" + said)) << text.text;
            EXPECT_EQ(text.runs.back(), (StyledText::Run{text.text.size() - said.size(), said.size(), CodeStyle::comment}));
        } else {
            EXPECT_TRUE(text.text.ends_with("\r\n\r\npart")) << text.text;
        }
    }
}

// Hostile texts in every argument: the shell must hand each one to curl exactly as recorded.
TEST(CodeGenerators, CurlArgumentsReachCurlLiterally) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path dir = folder.path().toStdString();
    std::filesystem::create_directory(dir / "bin");
    // This script takes the place of curl and prints each argument followed by a NUL. An argument
    // can hold line breaks, blanks and quotes but no NUL, so the output can be split back without
    // doubt.
    writeFile(dir / "bin" / "curl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
    std::filesystem::permissions(dir / "bin" / "curl", std::filesystem::perms::owner_all);
    // The commands hidden in the texts would create this file, so its absence shows that the shell
    // ran none of them.
    const std::string marker = (dir / "pwned").string();

    // Holds both forms of command substitution, variables, single and double quotes, backslashes,
    // a line break, and the signs that end a command or send it to the background.
    const std::string evil = "$(touch " + marker + ") `touch " + marker + "` $HOME ${PATH} !! it's '\\'' \\ \" \n ; &";
    struct Case {
        const char* what;
        std::string url;
        std::string method;
        CoreTolvan::HttpHeaderCollection headers;
        std::string contentType;
        std::string body;
        std::vector<std::string> arguments;
    };
    // The text is percent-encoded to form one valid item, and curl must get it decoded again. The
    // second item has no "=" and an escaped quote, so it is expected as "it's=".
    const std::string formBody = "q=" + FlowText::percentEncodeFormComponent(evil, false) + "&it%27s";
    // The arguments are listed as curl would receive them, after all quoting is undone. A URL that
    // begins with "-" would be taken for an option, so it goes behind --url, which takes the next
    // argument as its value.
    const Case cases[] = {
        {"URL, method, header and text body", "http://h/" + evil, "P'ST;$(id)", {{"X-Evil", evil}}, "text/plain", evil,
         {"http://h/" + evil, "-X", "P'ST;$(id)", "-H", "X-Evil: " + evil, "-H", "Content-Type: text/plain",
          "--data-raw", evil}},
        {"form items", "http://h/f", "POST", {}, "application/x-www-form-urlencoded", formBody,
         {"http://h/f", "-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded", "--data-urlencode",
          "q=" + evil, "--data-urlencode", "it's="}},
        {"a URL that looks like an option", "-o" + marker, "GET", {}, "text/plain", "",
         {"--url", "-o" + marker, "-H", "Content-Type: text/plain"}},
    };
    for (const auto& c : cases) {
        // A copy, since the case is const. Content-Type is appended last, which is why it follows
        // X-Evil in the expected arguments.
        CoreTolvan::HttpHeaderCollection headers = c.headers;
        headers.items.push_back({"Content-Type", c.contentType});
        auto r = request(c.url, c.method, headers, c.body);
        writeFile(dir / "command.sh", curlText(*r));
        // The folder with the script comes first in PATH, so that the name curl finds it, while
        // the rest of PATH stays available to sh.
        const std::string run = "PATH='" + (dir / "bin").string() + "':\"$PATH\" sh '" + (dir / "command.sh").string() +
                                "' > '" + (dir / "out").string() + "'";
        ASSERT_EQ(std::system(run.c_str()), 0) << c.what;
        const std::string out = TolvanTest::readFile(dir / "out");
        std::vector<std::string> arguments;
        // Each turn takes the bytes up to the next NUL. An empty argument is kept as an empty
        // string: "a\0\0" gives "a" and "".
        for (std::size_t start = 0; start < out.size();) {
            const std::size_t end = out.find('\0', start);
            arguments.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        // The whole list is compared, so an argument split in two, joined with another or added
        // fails as well as a changed one.
        EXPECT_EQ(arguments, c.arguments) << c.what;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
    }
}

// The Python text parsed by python3's own parser: the call, its URL, headers and payload are
// plain literals equal to what was recorded, and nothing else runs.
TEST(CodeGenerators, PythonCodeParsesToTheRecordedValues) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path dir = folder.path().toStdString();
    // The script reads the generated text into a syntax tree and does not run it.
    // ast.literal_eval() accepts literals only, so a call hidden in a value raises an error, and a
    // statement of an unexpected kind ends the script. A payload passed through json.dumps() is
    // reported under the key "json", which keeps it apart from a text with the same content.
    writeFile(dir / "check.py", R"(import ast, json, sys
tree = ast.parse(open(sys.argv[1], encoding='utf-8').read())
out = {'imports': [], 'payload': None}
for node in tree.body:
    if isinstance(node, ast.Import):
        out['imports'] += [a.name for a in node.names]
    elif isinstance(node, ast.Assign) and node.targets[0].id == 'payload':
        v = node.value
        if isinstance(v, ast.Call) and v.func.attr == 'encode':
            assert [ast.literal_eval(a) for a in v.args] == ['utf-8']
            out['payload'] = ast.literal_eval(v.func.value)
        elif isinstance(v, ast.Call):
            assert v.func.value.id == 'json' and v.func.attr == 'dumps'
            out['payload'] = {'json': ast.literal_eval(v.args[0])}
        else:
            out['payload'] = ast.literal_eval(v)
    elif isinstance(node, ast.Assign) and node.targets[0].id == 'r':
        call = node.value
        assert call.func.value.id == 'requests'
        out['function'] = call.func.attr
        out['args'] = [ast.literal_eval(a) for a in call.args]
        out['keywords'] = {k.arg: (ast.literal_eval(k.value) if k.arg == 'headers' else k.value.id) for k in call.keywords}
    elif isinstance(node, ast.Expr):
        assert ast.unparse(node) == 'print(r.content)'
    else:
        raise SystemExit('unexpected statement ' + ast.dump(node))
print(json.dumps(out))
)");
    // Tries to close the string and go on as code, and adds triple quotes, a backslash, a line
    // break, a tab and a letter outside ASCII.
    const std::string evil = "x\" + __import__('os').system('id') + \"\\\n\t'''\"\"\" $(id) \xc3\xa9";
    struct Case {
        const char* what;
        std::string method;
        std::string contentType;
        std::string body;
        nlohmann::json expected;
    };
    const std::string formBody = "a=" + FlowText::percentEncodeFormComponent(evil, false) + "&b";
    // The form's payload is built with json::array() because a braced list of pairs that begin
    // with strings would become an object. In the last case the method tries to break out of the
    // call; it has no body, so the payload stays at the null that the script starts with.
    const Case cases[] = {
        {"text body", "POST", "text/plain; charset=utf-8", evil,
         {{"function", "post"}, {"payload", evil}, {"imports", {"requests"}}}},
        {"JSON body with every literal", "PUT", "application/json",
         nlohmann::json{{"k", evil}, {"t", true}, {"n", nullptr}, {"a", {1.5, false, "\\"}}}.dump(),
         {{"function", "put"},
          {"payload", {{"json", {{"k", evil}, {"t", true}, {"n", nullptr}, {"a", {1.5, false, "\\"}}}}}},
          {"imports", {"requests", "json"}}}},
        {"form body", "DELETE", "application/x-www-form-urlencoded", formBody,
         {{"function", "delete"},
          {"payload", nlohmann::json::array({nlohmann::json::array({"a", evil}), nlohmann::json::array({"b", ""})})},
          {"imports", {"requests"}}}},
        {"another method", "x'); import os; ('", "text/plain", "",
         {{"function", "request"}, {"payload", nullptr}, {"imports", {"requests"}}}},
    };
    for (const auto& c : cases) {
        auto r = request("http://h/" + evil, c.method, {{"Content-Type", c.contentType}, {"X-Evil", evil}}, c.body);
        writeFile(dir / "snippet.py", pythonText(*r));
        const std::string run = "python3 '" + (dir / "check.py").string() + "' '" + (dir / "snippet.py").string() +
                                "' > '" + (dir / "out.json").string() + "'";
        // A text that does not parse, or that fails a check of the script, makes python3 exit with
        // an error. The test stops here then, before it reads an out.json that may be empty.
        ASSERT_EQ(std::system(run.c_str()), 0) << c.what << "\n" << pythonText(*r);
        const auto out = nlohmann::json::parse(TolvanTest::readFile(dir / "out.json"));
        EXPECT_EQ(out["function"], c.expected["function"]) << c.what;
        EXPECT_EQ(out["imports"], c.expected["imports"]) << c.what;
        EXPECT_EQ(out["payload"], c.expected["payload"]) << c.what;
        // The braces make an array of one, the list of positional arguments. For the common
        // methods the function's name carries the method, so the URL is the sole argument;
        // requests.request() gets the method before it.
        nlohmann::json args = {"http://h/" + evil};
        if (c.expected["function"] == "request") args = {c.method, "http://h/" + evil};
        EXPECT_EQ(out["args"], args) << c.what;
        // JSON objects are compared without regard to the order of their members, so this checks
        // names and values but not the order of the headers.
        EXPECT_EQ(out["keywords"]["headers"], (nlohmann::json{{"Content-Type", c.contentType}, {"X-Evil", evil}}))
            << c.what;
    }
}

namespace {

// A body as a server reads it, by the kind of body: form fields as bytes (a field without "="
// reads as one with an empty value, as form readers have it), a JSON value, or the bytes.
nlohmann::json bodyAsRead(const std::string& kind, const std::string& bytes) {
    if (kind == "form") {
        const auto items = FlowText::parseFormBytes(bytes);
        // A string does not equal the array expected of a form, so the comparison fails and its
        // message shows what was received.
        if (!items) return "not a form: " + bytes;
        nlohmann::json fields = nlohmann::json::array();
        for (const auto& item : *items) {
            const std::string value = item.value.value_or("");
            // Names and values are stored as binary because they need not be UTF-8: %E9 decodes to
            // the single byte E9, which a JSON string could not print when a comparison fails.
            fields.push_back({nlohmann::json::binary({item.name.begin(), item.name.end()}),
                              nlohmann::json::binary({value.begin(), value.end()})});
        }
        return fields;
    }
    // The last argument turns exceptions off, so bytes that are no JSON give a discarded value
    // instead of ending the test. Comparing parsed values lets blanks, escapes and the order of
    // members differ, as they may after json.dumps().
    if (kind == "json") return nlohmann::json::parse(bytes, nullptr, false);
    return nlohmann::json::binary({bytes.begin(), bytes.end()});
}

} // namespace

// The generated curl and Python code run with the real curl (by sh, which is dash, and by bash)
// and python3 (requests) against a local server: what the server receives reads as the recorded
// body, whatever its escapes and its first bytes, and comes with the recorded method.
TEST(CodeGenerators, GeneratedCodeSendsTheRecordedBody) {
    // Answers each request alike and records it; the connection details come from origin.url(), so
    // the recorded request already points to this server.
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path dir = folder.path().toStdString();
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
        // Names the way in which bodyAsRead() reads both the recorded and the received body:
        // "form", "json", or else the bytes as they are.
        std::string kind;
        std::string method = "POST";
    };
    const std::string formType = "application/x-www-form-urlencoded";
    const std::string multipartType = "multipart/form-data; boundary=----TolvanBoundary7MA4YWxk";
    // Each delimiter is "--" followed by the boundary, so the four dashes in the header's boundary
    // become six here, and the last delimiter ends in two more.
    auto multipart = [](const std::string& fileName, const std::string& content) {
        return "------TolvanBoundary7MA4YWxk\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
               "------TolvanBoundary7MA4YWxk\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
               "\r\n------TolvanBoundary7MA4YWxk--\r\n";
    };
    // The suffix s keeps the bytes after a NUL, which a plain literal would lose on its way into
    // std::string. Where digits follow a NUL the literal is split, as in "\0" "17", or they would
    // be read as part of the octal escape. The name %25E9 must arrive as the text %E9, not as the
    // byte: decoding twice would show here. The long text has 204801 bytes, more than the 131072
    // that one argument may take.
    const Case cases[] = {
        {"Latin-1 value", formType, "na%20me=v%E9l+ue", "form"},
        {"Latin-1 name", formType, "n%E9+x=1", "form"},
        {"a byte that is no UTF-8 at all", formType, "x=%FF", "form"},
        {"a value without a name", formType, "=onlyvalue", "form"},
        {"escapes that are UTF-8 and read like others", formType, "%25E9=%25FF&p=%2541", "form"},
        {"names and values with = & + and space", formType, "a%3Db=1%3D2&c%26d=%26&q=a+b%2Bc%20d", "form"},
        {"empty fields", formType, "a=&b&=&c=3&&d=", "form"},
        {"names and values with @, which curl reads as a file", formType, "a%40b=1&@c=@&d@=", "form"},
        {"a field several times", formType, "k=1&k=%E9&k=%C3%A9&k", "form"},
        {"a NUL and a line end", formType, "z=%00a&y=%0D%0A", "form"},
        {"a fragment sign", formType, "a=1#x", "form"},
        {"UTF-8 form", formType + "; charset=utf-8", "n%C3%A4me=%E2%82%AC+1", "form"},
        {"JSON object", "application/json", R"({"b":1,"a":[true,null,"\u00e9\n\"'"],"n":-1.5e10,"u":18446744073709551615})",
         "json"},
        {"JSON number alone", "application/json", "42", "json"},
        {"JSON text alone", "application/json", R"("h\u00e9")", "json"},
        {"ASCII text", "text/plain", "it's \"quoted\" \\ $HOME `id`\n", "text"},
        {"UTF-8 text", "text/plain; charset=utf-8", "h\xc3\xa9llo w\xc3\xb6rld\n\xe2\x82\xac", "text"},
        {"text in another charset", "text/plain; charset=gbk", "\xd6\xd0\xce\xc4 'x'\n\n", "text"},
        // No program argument holds a NUL: a browser's upload whose bytes read as UTF-8 text.
        {"UTF-8 text holding NUL bytes", "application/octet-stream",
         "PK\x03\x04\0\0\x01\0caf\xc3\xa9 '%s' %% \\0017 \\ $x `id`\r\n\x1b\x7f\t\0" "17\n\n"s, "text"},
        {"a form body holding a raw NUL, which reads as no form", formType, "a=1\0b&c=%00"s, "text"},
        {"text in another charset holding a NUL", "text/plain; charset=gbk", "\xd6\xd0\0\xce\xc4\n"s, "text"},
        // Nor more than 128 KiB.
        {"text too long for one program argument", "text/plain", std::string(200 * 1024, 'x') + "\n", "text"},
        // What goes through the pipe must not read as an option of printf, as every multipart
        // body, which begins with "--" and its boundary, would: printf then writes nothing.
        {"a multipart upload holding a NUL", multipartType, multipart("a.bin", "PK\x03\x04\0\0 '%s' %% \\0017 \\ $x\n"s),
         "text"},
        {"a multipart upload of 200 KiB of text", multipartType, multipart("big.txt", std::string(200 * 1024, 'y') + "\n"),
         "text"},
        {"a text beginning with \"-\" that goes as an argument", "text/plain", "-n --x %d \\n\n", "text"},
        {"a text beginning with \"-\" and a digit, holding a NUL", "application/octet-stream", "-1\0-n %s\n"s, "text"},
        // Each way of giving curl a body makes it send POST unless the method is named.
        {"a GET with a JSON query", "application/json", R"({"query":{"match":{"t":"x"}}})", "json", "GET"},
        {"a GET with a form", formType, "q=a+b&n=%E9", "form", "GET"},
        {"a GET with a body that goes through the pipe", "application/octet-stream", "a\0b\n"s, "text", "GET"},
        {"a PUT with text", "text/plain", "put it\n", "text", "PUT"},
    };
    for (const auto& c : cases) {
        auto r = request(origin.url("/in"), c.method, {{"Content-Type", c.contentType}}, c.body);
        // Makes sure that a form case is recorded as a form. Otherwise the generators would treat
        // it as plain text, and the case would no longer test the form items.
        ASSERT_TRUE(c.kind != "form" || r->body()->form()) << c.what;
        const nlohmann::json expected = bodyAsRead(c.kind, c.body);
        // The runs share one file, which is written anew before each of them; the two shells get
        // the same curl text.
        const struct {
            const char* name;
            std::string code;
            std::string command;
        } runs[] = {
            // sh is dash on Debian: its printf and bash's differ in what they take for options.
            {"curl with sh", curlText(*r), "sh '" + (dir / "code").string() + "'"},
            {"curl with bash", curlText(*r), "bash '" + (dir / "code").string() + "'"},
            {"python", pythonText(*r), "python3 '" + (dir / "code").string() + "'"},
        };
        for (const auto& run : runs) {
            writeFile(dir / "code", run.code);
            // The server keeps the requests of all runs, so the count before this one tells a new
            // request from an old one. Without the wait for one more, back() could answer the
            // previous run's body.
            const std::size_t before = origin.requests().size();
            // curl and requests both follow these variables, and a proxy named there would receive
            // the request in place of the local server.
            const auto result = TolvanTest::runCommand("env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY " +
                                                       run.command);
            ASSERT_EQ(result.status, 0) << c.what << " (" << run.name << ")\n" << run.code << "\n" << result.output;
            ASSERT_TRUE(origin.waitForRequests(before + 1)) << c.what;
            const std::string received = origin.requests().back().body;
            EXPECT_EQ(bodyAsRead(c.kind, received), expected)
                << c.what << " (" << run.name << ") sent " << received << "\n" << run.code;
            // Checked apart from the body because a GET sent as POST would still carry the right
            // bytes.
            EXPECT_EQ(origin.requests().back().method, c.method) << c.what << " (" << run.name << ")\n" << run.code;
        }
    }
}
