/*
 * Checks HTTP messages and their bodies directly, without a store. A body is made from bytes or
 * from structured content, and its text, JSON and form readings then depend on the MIME type, the
 * charset and how it was made. Readings are shared between copies and can be asked for on two
 * threads. The message tests follow the sizes of heads, the replacing of bodies and the announcing
 * of a body that is still arriving. In that last case reading and announcing are separate steps,
 * and their order matters.
 */
#include "CoreTolvan/Proxy/ArrivingBody.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

using namespace Quorvel;
using CoreTolvan::FlowURL;
using CoreTolvan::HttpHeaderCollection;
using CoreTolvan::TextEncoding;
using Body = FlowHttpMessageBody;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Turns a literal into body data byte for byte. The literal is cut at its first zero byte, so
// bodies containing one are written as byte lists instead.
Bytes bytes(std::string_view text) {
    return FlowText::toBytes(text);
}

// An absent value and an empty one are different things: "b" has no value, while "b=" has an empty
// one.
std::shared_ptr<const FlowURL::QueryItem> item(std::string name, std::optional<std::string> value) {
    return std::make_shared<const FlowURL::QueryItem>(std::move(name), std::move(value));
}

} // namespace

// The head is counted with its line ends and the blank line that closes it.
TEST(FlowHttpMessage, HeadSizeCountsTheHeadAsWritten) {
    auto request = Flow::HttpRequest::make("http://h/a", "GET", {}, "HTTP/1.1");
    // Three for "GET", two for the path "/a", twelve for the two spaces, "HTTP/1.1" and the line
    // end, and two for the blank line. The host is not counted, as the request line holds just the
    // path.
    EXPECT_EQ(request->headSize(), 3 + 2 + 12 + 2);
    auto withHeader = Flow::HttpRequest::make("http://h/a", "GET", {{"A", "b"}}, "HTTP/1.1");
    // The 19 bytes from above, four for "A: b" and two for its line end.
    EXPECT_EQ(withHeader->headSize(), 19 + 4 + 2);
    auto response = Flow::HttpResponse::make(200, {{"A", "b"}}, "OK", "HTTP/1.1", nullptr);
    // Two for "OK", 15 for "HTTP/1.1 200 " and the line end, six for the header line and two for
    // the blank line, 25 in all.
    EXPECT_EQ(response->headSize(), 2 + 15 + 6 + 2);
    EXPECT_EQ(withHeader->headerLines(), std::vector<std::string>{"A: b"});
}

TEST(FlowHttpMessage, FirstContentTypeDecides) {
    auto message = Flow::HttpRequest::make(
        "http://h/", "POST", {{"content-type", "application/json; charset=gbk"}, {"Content-Type", "text/html"}},
        "HTTP/1.1");
    ASSERT_TRUE(message->contentType());
    EXPECT_EQ(message->mime(), "application/json");
    // GBK is read with GB18030, which extends it. The name of the header is matched without case,
    // and the second Content-Type is not looked at.
    EXPECT_EQ(message->charsetEncoding(), TextEncoding::gb18030);

    auto none = Flow::HttpRequest::make("http://h/", "GET", {{"Accept", "*/*"}}, "HTTP/1.1");
    EXPECT_EQ(none->contentType(), nullptr);
    EXPECT_EQ(none->mime(), std::nullopt);
}

TEST(FlowHttpMessageBody, ReadingsFollowTheMimeType) {
    struct Case {
        const char* what;
        std::string data;
        std::optional<std::string> mime;
        bool json;
        std::size_t formItems; // 0: no form reading
    };
    // The type decides which readings are tried, and the data then has to parse. A failed reading
    // is simply absent: the body is still made and keeps its bytes.
    const std::vector<Case> cases = {
        {"text/plain holds JSON", "42", "text/plain", true, 0},
        {"text/html does not", "42", "text/html", false, 0},
        {"any json type, any case", "{\"a\":[1]}", "Application/VND.API+JSON", true, 0},
        {"JSON that does not parse", "{", "application/json", false, 0},
        {"no MIME type", "42", std::nullopt, false, 0},
        {"form in mixed case", "a=1&b", "Application/X-WWW-Form-Urlencoded", false, 2},
        {"a form text with a space is no query", "a=1 2", "application/x-www-form-urlencoded", false, 0},
        {"a bad escape is no query", "a=%zz", "application/x-www-form-urlencoded", false, 0},
        {"an empty form", "", "application/x-www-form-urlencoded", false, 0},
    };
    for (const auto& c : cases) {
        auto body = Body::initWithContent(BodyContent::data(bytes(c.data)), c.mime, std::nullopt);
        ASSERT_TRUE(body) << c.what;
        EXPECT_EQ(body->json().has_value(), c.json) << c.what;
        // An absent form counts as zero, which the empty form in the last case relies on: it has
        // no form reading rather than an empty list.
        EXPECT_EQ(body->form() ? body->form()->size() : 0u, c.formItems) << c.what;
        EXPECT_EQ(body->size(), static_cast<std::int64_t>(c.data.size())) << c.what;
    }
    auto form = Body::initWithContent(BodyContent::data(bytes("a=1&b&c=%41+")), "application/x-www-form-urlencoded",
                                      std::nullopt);
    ASSERT_TRUE(form->form());
    EXPECT_EQ((*form->form())[0]->value(), "1");
    EXPECT_EQ((*form->form())[1]->value(), std::nullopt);
    EXPECT_EQ((*form->form())[2]->value(), "A ") << "escapes decode, a plus sign is a space";
}

TEST(FlowHttpMessageBody, TextIsEncodedWithFallbacks) {
    const std::string zhong = "\u4e2d";
    auto gb = Body::initWithContent(BodyContent::string(zhong), std::nullopt, TextEncoding::gb18030);
    // This character takes two bytes in GB18030 and three in UTF-8, so the size shows which
    // encoding was used.
    EXPECT_EQ(gb->size(), 2);
    EXPECT_EQ(gb->string(), zhong);
    auto ascii = Body::initWithContent(BodyContent::string(zhong), std::nullopt, TextEncoding::ascii);
    EXPECT_EQ(ascii->size(), 3) << "falls back to UTF-8";

    auto notText = Body::initWithContent(BodyContent::data({0xff, 0xfe, 0x00}), std::nullopt, std::nullopt);
    // 0xff can't occur in UTF-8, so a body without a charset has no text here. Its bytes stay
    // available as data.
    EXPECT_EQ(notText->string(), std::nullopt);
    auto gbData = Body::initWithContent(BodyContent::data(gb->data()), std::nullopt, TextEncoding::gb18030);
    EXPECT_EQ(gbData->string(), zhong);
    auto asciiData = Body::initWithContent(BodyContent::data(bytes("caf\xc3\xa9")), std::nullopt, TextEncoding::ascii);
    // Writing text falls back to UTF-8, but reading does not: these bytes are well-formed UTF-8,
    // yet with ASCII given they have no text.
    EXPECT_EQ(asciiData->string(), std::nullopt) << "no second try";
}

TEST(FlowHttpMessageBody, JsonAndFormContents) {
    // The content itself decides here: made from a value, the body is JSON although its type says
    // plain text.
    auto json = Body::initWithContent(BodyContent::json({{"k", "\u4e2d"}, {"n", 1.5}}), "text/plain", std::nullopt);
    ASSERT_TRUE(json);
    EXPECT_EQ(FlowText::asText(json->data()), "{\"k\":\"\u4e2d\",\"n\":1.5}");
    EXPECT_EQ(json->string(), FlowText::asText(json->data()));
    EXPECT_FALSE(json->form());

    std::string error;
    // JSON has no way to write NaN. No body is made, and the reason is put in the error text.
    EXPECT_EQ(Body::initWithContent(BodyContent::json(std::nan("")), std::nullopt, std::nullopt, &error), nullptr);
    EXPECT_FALSE(error.empty());

    // Whatever the form writes, the form reader gives back.
    const BodyContent::QueryItems items = {item("a b", "c&d=e"), item("x=y", std::nullopt), item("", ""),
                                           item("\u00e9%+", "/?:@"), item("#", "#")};
    auto form = Body::initWithContent(BodyContent::form(items), "text/plain", std::nullopt);
    ASSERT_TRUE(form->form());
    EXPECT_FALSE(form->json());
    auto reread = Body::initWithContent(BodyContent::data(form->data()), "application/x-www-form-urlencoded",
                                        std::nullopt);
    ASSERT_TRUE(reread->form()) << FlowText::asText(form->data());
    // The lists hold pointers, and the items read back are new objects, so comparing the lists
    // directly would compare addresses. Wrapped as body contents, they are compared by what they
    // hold.
    EXPECT_TRUE(BodyContent::form(*reread->form()) == BodyContent::form(items)) << FlowText::asText(form->data());
}

TEST(FlowHttpMessageBody, DeepJsonIsNotParsed) {
    // Brackets nested this deep could exhaust the stack of a parser that calls itself for each
    // level. The body is made all the same, just without a JSON reading.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto body = Body::initWithContent(BodyContent::data(bytes(deep)), "application/json", std::nullopt);
    EXPECT_FALSE(body->json());
    auto shallow = Body::initWithContent(BodyContent::data(bytes("[[[1]]]")), "application/json", std::nullopt);
    EXPECT_TRUE(shallow->json());

    nlohmann::json value = 1;
    // The value is moved into each new array, which avoids copying the growing nest at every step.
    // At 600 levels it is past the depth limit, which holds for writing as well as for reading.
    for (int i = 0; i < 600; ++i) value = nlohmann::json::array({std::move(value)});
    EXPECT_FALSE(BodyContent::isSerializableJson(value));
    EXPECT_EQ(Body::initWithJson(value, std::nullopt), nullptr);
}

// The text a script's parser is handed is the body's own, as its JSON reading is made of it: only
// where the body may have a reading (its type, well-formed UTF-8 within the depth), a leading byte
// order mark left out, and the same whether or not the reading was made: our own parser refuses
// what a script's may take (a lone surrogate escaped), and a script got no view of such a body
// once another rule had asked for its reading.
TEST(FlowHttpMessageBody, JsonSourceIsTheTextTheReadingIsMadeOf) {
    struct Document {
        const char* name;
        std::string text;
        bool hasSource;
    };
    const std::vector<Document> documents = {
        {"an object", R"( {"b": 1, "a": [true]} )", true},
        {"a bare number", " 42 ", true},
        {"not JSON", R"({"a": 1,})", true},
        {"a lone surrogate escaped", R"({"a": "\ud800"})", true},
        {"ill-formed UTF-8", "[\"\xff\"]", false},
        {"too deep", std::string(600, '[') + std::string(600, ']'), false},
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document.name);
        const auto body = Body::initWithData(bytes(document.text), std::nullopt, "application/json");
        const auto source = body->jsonSource();
        ASSERT_EQ(source.has_value(), document.hasSource);
        if (source) {
            // The source is the text as it stands, with outer spaces and even the stray comma of
            // the third document. It promises a text to parse, not one that parses.
            EXPECT_EQ(*source, document.text);
            EXPECT_FALSE(body->isJsonReady()) << "no reading is made for it";
        }
        // The reading made changes nothing of it.
        (void)body->json();
        // Ready means that the reading has been tried, not that it succeeded: it also holds for
        // the documents the parser refuses.
        ASSERT_TRUE(body->isJsonReady());
        EXPECT_EQ(body->jsonSource(), source);
    }
    const auto marked = Body::initWithData(bytes("\xEF\xBB\xBF[1]"), std::nullopt, "application/json");
    // The three bytes of the mark are skipped, since a parser given them would stop before the
    // bracket.
    EXPECT_EQ(marked->jsonSource(), std::optional<std::string_view>("[1]"));
    EXPECT_TRUE(marked->json()) << "the reading skips the mark too";
    // Without a JSON type there is no source, even for bytes that would parse.
    EXPECT_FALSE(Body::initWithData(bytes("[1]"), std::nullopt, "text/html")->jsonSource());

    // A body written from a value or a text reads it back from its bytes, whatever its type says.
    const nlohmann::json value = {{"n", 2.0}, {"i", 2}, {"t", "\u4e2d"}};
    // The type is one that gives no JSON reading to plain bytes, so the reading must come from the
    // way the body was made.
    const auto written = Body::initWithContent(BodyContent::json(value), "text/javascript", std::nullopt);
    ASSERT_TRUE(written && written->json());
    EXPECT_EQ(*written->json(), value);
    EXPECT_EQ(written->jsonSource(), std::optional<std::string_view>(value.dump()));
    const std::string text = R"({"t":"\u4e2d","b":[1,2.5]})";
    const auto fromText = Body::initWithContent(BodyContent::jsonText(bytes(text)), "text/javascript", std::nullopt);
    ASSERT_TRUE(fromText && fromText->json());
    // The bytes must not go through a parsed value. That would sort the members, putting "b"
    // before "t", and write the character itself in place of its six-character escape.
    EXPECT_EQ(FlowText::asText(fromText->data()), text) << "the text as it was written, members in its order";
    EXPECT_EQ(fromText->string(), std::optional<std::string_view>(text));
    EXPECT_EQ(*fromText->json(), nlohmann::json::parse(text));
}

TEST(FlowHttpMessageBody, MarkersAndCopies) {
    const auto& streamed = Body::streamed();
    const auto& upgraded = Body::upgraded();
    EXPECT_NE(streamed, upgraded);
    EXPECT_EQ(streamed->size(), 0);
    EXPECT_EQ(upgraded->string(), "");
    EXPECT_TRUE(streamed->isStreamedMarker());
    // A copy has the same empty data but is another object, so it is no longer a marker. Code that
    // has to keep the meaning must pass on the marker itself.
    EXPECT_FALSE(Body::initCopying(*streamed)->isStreamedMarker()) << "markers are told by identity";

    auto body = Body::initWithContent(BodyContent::data(bytes("[1]")), "application/json", std::nullopt);
    body->setSavedPath(std::string("/tmp/x"));
    auto copy = Body::initCopying(*body);
    EXPECT_EQ(copy->data(), body->data());
    EXPECT_EQ(copy->json(), body->json());
    // The saved path belongs to the one body it was set on; data and readings go over to the copy,
    // but the path does not.
    EXPECT_EQ(copy->savedPath(), std::nullopt);
}

TEST(FlowHttpMessageBody, CopiesOnTwoThreadsReadTheJsonAtOnce) {
    // The proxy's body and the window's copy share their readings; either side may ask first.
    for (int round = 0; round < 50; ++round) {
        auto body = Body::initWithContent(BodyContent::data(bytes(R"({"n":[1,2,3],"s":"x"})")), "application/json",
                                          std::nullopt);
        auto copy = Body::initCopying(*body);
        // Both threads count down and wait here, so that neither asks before the other is ready
        // to.
        std::latch start(2);
        const nlohmann::json* seen = nullptr;
        std::thread other([&] {
            start.arrive_and_wait();
            // Keeps the address rather than a copy, so that the check below can tell one shared
            // value from two equal ones.
            seen = copy->json() ? &*copy->json() : nullptr;
        });
        start.arrive_and_wait();
        const auto& here = body->json();
        // The pointer is a plain variable written by the other thread; joining first makes that
        // write visible before it is read.
        other.join();
        ASSERT_TRUE(here);
        ASSERT_EQ(seen, &*here) << "one value, parsed once";
        EXPECT_EQ((*here)["n"][2], 3);
    }
}

// The readings are tried in the order form, JSON, text, bytes, and the first one present gives the
// content. The byte 0xff has none of the first three, so it ends as data.
TEST(FlowHttpMessageBody, BodyContentPrefersTheMostStructuredReading) {
    auto form = Body::initWithContent(BodyContent::data(bytes("a=1")), "application/x-www-form-urlencoded", std::nullopt);
    EXPECT_EQ(form->bodyContent().kind(), BodyContent::Kind::form);
    auto json = Body::initWithContent(BodyContent::data(bytes("\"s\"")), "application/json", std::nullopt);
    EXPECT_EQ(json->bodyContent().kind(), BodyContent::Kind::json);
    auto text = Body::initWithContent(BodyContent::data(bytes("plain")), "text/html", std::nullopt);
    EXPECT_EQ(text->bodyContent().kind(), BodyContent::Kind::string);
    auto binary = Body::initWithContent(BodyContent::data({0xff}), std::nullopt, std::nullopt);
    EXPECT_EQ(binary->bodyContent().kind(), BodyContent::Kind::data);

    EXPECT_TRUE(json->isUnchangedBy(json->bodyContent()));
    EXPECT_TRUE(json->isUnchangedBy(BodyContent::json("s")));
    EXPECT_FALSE(json->isUnchangedBy(BodyContent::json("t")));
    // The same characters given as text are a change, because this body reads as JSON: one content
    // is the JSON string, the other a text with quotes in it.
    EXPECT_FALSE(json->isUnchangedBy(BodyContent::string("\"s\"")));

    // A JSON text is compared as it is; other contents are compared first, so that a body that
    // differs is told so without its JSON parsed.
    auto spaced = Body::initWithContent(BodyContent::data(bytes("[1, 2]")), "application/json", std::nullopt);
    EXPECT_TRUE(spaced->isUnchangedBy(BodyContent::jsonText(bytes("[1, 2]"))));
    // Both texts hold the same list, but the missing space makes them differ: JSON given as text
    // is compared by its bytes and not by its value.
    EXPECT_FALSE(spaced->isUnchangedBy(BodyContent::jsonText(bytes("[1,2]"))));
    EXPECT_FALSE(spaced->isUnchangedBy(BodyContent::string("[1]")));
    EXPECT_FALSE(spaced->isUnchangedBy(BodyContent::data(bytes("[1]"))));
    // This check must stay ahead of the next one. There the text equals the body, so the answer
    // depends on whether the body has a JSON reading.
    EXPECT_FALSE(spaced->isJsonReady()) << "nothing was parsed";
    EXPECT_FALSE(spaced->isUnchangedBy(BodyContent::string("[1, 2]"))) << "a body with a JSON reading is not a text";
    EXPECT_FALSE(text->isUnchangedBy(BodyContent::jsonText(bytes("[1]"))));
    EXPECT_TRUE(text->isUnchangedBy(BodyContent::string("plain")));
    EXPECT_TRUE(binary->isUnchangedBy(BodyContent::data({0xff})));
}

// The return value tells where the new body went. Null means the message itself took it; otherwise
// the result is a copy with another Content-Type, and the caller has to use that copy in place of
// the message.
TEST(FlowHttpMessage, ReplaceBody) {
    auto json = Flow::HttpRequest::make("http://h/", "POST", {{"Content-Type", "application/json"}}, "HTTP/1.1");
    EXPECT_EQ(json->replaceBody(BodyContent::json({{"a", 1}})), nullptr);
    EXPECT_EQ(FlowText::asText(json->body()->data()), "{\"a\":1}");

    auto text = Flow::HttpRequest::make("http://h/", "POST", {{"Content-Type", "text/plain"}, {"X", "1"}}, "HTTP/1.1");
    text->setViewData({{"viewer", "json"}});
    auto copy = std::dynamic_pointer_cast<Flow::HttpRequest>(text->replaceBody(BodyContent::json({1, 2})));
    ASSERT_TRUE(copy);
    // The old Content-Type is taken out and the new one added at the end, so there are still two
    // headers and "X" now comes first.
    EXPECT_EQ(copy->headers().items.back().field, "Content-Type");
    EXPECT_EQ(copy->headers().items.back().value, "application/json; charset=utf-8");
    EXPECT_EQ(copy->headers().items.size(), 2u);
    // The viewer's state goes along with the copy, so replacing a body does not reset how it is
    // shown.
    EXPECT_EQ(copy->viewData(), text->viewData());
    EXPECT_EQ(FlowText::asText(copy->body()->data()), "[1,2]");
    EXPECT_EQ(text->body(), nullptr) << "the original is untouched";

    // This is replaced in place, so the message that had no body a few lines up has one from here
    // on.
    EXPECT_EQ(text->replaceBody(BodyContent::string("s")), nullptr);
    EXPECT_EQ(text->headers().items.front().value, "text/plain") << "text never changes the headers";

    auto form = Flow::HttpRequest::make("http://h/", "POST", {{"Content-Type", "text/json"}}, "HTTP/1.1");
    // Even a form without items needs a form type, so the empty list does not spare the copy.
    EXPECT_NE(form->replaceBody(BodyContent::form({})), nullptr) << "a JSON type is no form type";
}

// The views hear of what has arrived only through announceArrivedBody: a body another reader read
// first is still theirs to hear of, once.
TEST(FlowHttpMessage, AnArrivingBodyIsAnnouncedOnceWhoeverReadItFirst) {
    auto response = Flow::HttpResponse::make(200, {{"Content-Type", "text/plain"}}, "OK", "HTTP/1.1", nullptr);
    int announced = 0;
    QObject::connect(response.get(), &FlowHttpMessage::bodyChanged, [&] { ++announced; });
    auto arriving = std::make_shared<CoreTolvan::ArrivingBody>();
    // Adds to the kept bytes without telling the response, which has to find out for itself when
    // it is next asked.
    const auto arrive = [&](std::string_view piece) { arriving->append(bytes(piece)); };

    arrive("one");
    response->setArrivingBody(arriving);
    // Reading brings the body up to date but does not emit the signal, so the count stays at zero
    // until the announcement.
    EXPECT_EQ(FlowText::asText(response->bodyNow()->data()), "one") << "a viewer reads as the body begins to be kept";
    EXPECT_EQ(announced, 0);
    // Returns whether there was something to tell. Here it is true even though the bytes were
    // already read above, because the views had not heard of them.
    EXPECT_TRUE(response->announceArrivedBody());
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(response->announceArrivedBody()) << "nothing new";

    arrive(" two");
    EXPECT_EQ(FlowText::asText(response->bodyNow()->data()), "one two") << "an export reads between two looks";
    EXPECT_TRUE(response->announceArrivedBody());
    EXPECT_EQ(FlowText::asText(response->body()->data()), "one two");
    EXPECT_FALSE(response->announceArrivedBody());
    // Two pieces arrived and two signals were sent; neither the reads nor the repeated calls added
    // any.
    EXPECT_EQ(announced, 2);

    // A body set meanwhile was told of as it was set.
    response->setBody(Body::initWithDataContent(bytes("set"), response->mime(), std::nullopt));
    // Setting a body emits the signal at once, and the announcement after it finds nothing left to
    // tell.
    EXPECT_EQ(announced, 3);
    EXPECT_FALSE(response->announceArrivedBody());

    // Letting go is news of its own, though no bytes came with it: the body turns into a streamed
    // one that keeps the reason.
    arriving->letGo(CoreTolvan::ArrivingBody::LetGoReason::threshold);
    EXPECT_EQ(response->bodyNow()->streamedReason(), Body::StreamedReason::threshold) << "let go past the threshold";
    EXPECT_TRUE(response->announceArrivedBody()) << "let go, it shows as streamed";
    EXPECT_FALSE(response->announceArrivedBody());
    EXPECT_EQ(announced, 4);
}

TEST(FlowHttpResponse, MimeFromTheUrlAndStatusText) {
    auto flow = Flow::make(1, Flow::HttpRequest::make("http://h/logo.png", "GET", {}, "HTTP/1.1"), std::nullopt);
    flow->setResponse(Flow::HttpResponse::make(200, {}, "OK", "HTTP/1.1", nullptr));
    // The response has no Content-Type, so the type is taken from the ending of the request's
    // address. The flow links the two, which is why the response is read through it.
    EXPECT_EQ(flow->response()->mime(), "image/png");
    flow->setResponse(Flow::HttpResponse::make(200, {{"Content-Type", "text/html"}}, "OK", "HTTP/1.1", nullptr));
    // A type given by the header wins over the ending ".png".
    EXPECT_EQ(flow->response()->mime(), "text/html");
    auto unlisted = Flow::make(2, Flow::HttpRequest::make("http://h/logo.svg", "GET", {}, "HTTP/1.1"), std::nullopt);
    unlisted->setResponse(Flow::HttpResponse::make(200, {}, "OK", "HTTP/1.1", nullptr));
    // An ending that is not in the table gives no type at all, not a general one such as that for
    // plain bytes.
    EXPECT_EQ(unlisted->response()->mime(), std::nullopt);

    // Without a reason phrase the text is the bare code, with no space after it.
    EXPECT_EQ(Flow::HttpResponse::make(404, {}, "", "HTTP/1.1", nullptr)->statusText(), "404");
    EXPECT_EQ(Flow::HttpResponse::make(200, {}, "OK", "HTTP/1.1", nullptr)->statusText(), "200 OK");

    auto webSocket = FlowWebSocket::make();
    auto upgraded = Flow::HttpResponse::make(101, {}, "Switching Protocols", "HTTP/1.1", webSocket);
    auto copy = std::dynamic_pointer_cast<Flow::HttpResponse>(upgraded->copyWithHeaders({{"A", "b"}}));
    EXPECT_EQ(copy->webSocket(), webSocket);
    // Markers are told by identity, so this holds only if the copy was given the marker itself and
    // not a body copied from it.
    EXPECT_TRUE(copy->body()->isUpgradedMarker());
}
