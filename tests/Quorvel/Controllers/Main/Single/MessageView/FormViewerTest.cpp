// The form viewer in its three kinds: rows, support, write-back, validation and copy texts.

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"
#include "Quorvel/CodeGenerators/CurlCodeGenerator.h"
#include "Quorvel/CodeGenerators/PythonRequestsGenerator.h"
#include "Quorvel/Controllers/Main/Single/MessageView/OverrideAlertView.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdlib>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;
using Type = FormViewerController::FormType;

// Builds editor rows from UTF-8 literals, keeping order and repeated names, so a comparison with
// items() checks both.
std::vector<NameValueItem> rows(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<NameValueItem> made;
    for (const auto& [name, value] : pairs) made.push_back({QString::fromUtf8(name), QString::fromUtf8(value)});
    return made;
}

// What the user's typing leaves in the editor, handed to the viewer as the editor does.
void edit(FormViewerController& viewer, std::vector<NameValueItem> items) {
    viewer.editor()->setItems(std::move(items));
    viewer.itemsValueChanged(*viewer.editor());
}

// One request feeds all three viewers, each reading its own part. Query item "b" has no "=" and
// becomes a row with an empty value, "%20" is decoded, and the repeated X-Two header gives two
// rows.
TEST(FormViewer, TheThreeKindsShowTheirRowsAndDecideSupport) {
    auto req = request("http://example.test/p?a=1&b&c=x%20y&d=1+1",
                       Headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Two", "1"}, {"X-Two", "2"}},
                       "POST");
    setBody(*req, "f=1&g=two");
    auto flowed = flow(req);
    FormViewerController url(Type::url), body(Type::body), headers(Type::headers);
    for (auto* viewer : {&url, &body, &headers}) viewer->setMessage(req);
    EXPECT_TRUE(url.supported());
    EXPECT_EQ(url.editor()->items(), rows({{"a", "1"}, {"b", ""}, {"c", "x y"}, {"d", "1+1"}}))
        << "in a URL's query \"+\" stays \"+\"";
    EXPECT_TRUE(body.supported());
    EXPECT_EQ(body.editor()->items(), rows({{"f", "1"}, {"g", "two"}}));
    EXPECT_TRUE(headers.supported());
    EXPECT_EQ(headers.editor()->items(),
              rows({{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Two", "1"}, {"X-Two", "2"}}));
    EXPECT_EQ(headers.editor()->nameTitle(), QStringLiteral("Header Name"));
    EXPECT_EQ(url.editor()->newNamePlaceholder(), QStringLiteral("New Parameter"));

    auto bare = request("http://example.test/", Headers{{"Content-Type", "text/plain"}}, "POST");
    setBody(*bare, "plain");
    for (auto* viewer : {&url, &body}) viewer->setMessage(bare);
    EXPECT_FALSE(url.supported()) << "no query items";
    EXPECT_FALSE(body.supported()) << "not a form";
    // While a request is being composed both kinds are supported even with nothing to list, so
    // that rows can be added. The body is still plain text, so its viewer offers to override the
    // type before it shows a table.
    for (auto* viewer : {&url, &body}) viewer->setFlowEditing(composing());
    EXPECT_TRUE(url.supported());
    EXPECT_TRUE(body.supported());
    EXPECT_EQ(body.visibleTab(), FormViewerController::Tab::overrideAlert);
    EXPECT_FALSE(body.isRecommended());
    headers.setMessage(nullptr);
    EXPECT_FALSE(headers.supported());
}

TEST(FormViewer, EditedBodiesAndTheOverrideBar) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "text/plain"}}, "POST");
    setBody(*req, "plain words");
    auto flowed = flow(req);
    FormViewerController body(Type::body);
    body.resize(400, 200);
    body.show();
    body.setFlowEditing(breakOnRequest());
    body.setMessage(req);
    ASSERT_EQ(body.visibleTab(), FormViewerController::Tab::overrideAlert);
    saveGrab(&body, QStringLiteral("FormViewer.override"));
    // The click does not touch the request at hand: the flow gets a copy whose content type is the
    // form's. The viewer must then be given that copy, as is done below, before it shows the
    // editor.
    body.overrideAlertView()->overrideButton()->click();
    auto replaced = flowed->request();
    ASSERT_NE(replaced, req) << "a copy with the form type";
    EXPECT_EQ(replaced->headers().items.at(0).value, "application/x-www-form-urlencoded; charset=utf-8");
    body.setMessage(replaced);
    EXPECT_EQ(body.visibleTab(), FormViewerController::Tab::edit);

    edit(body, rows({{"k", "v w"}, {"e", ""}, {"p", "1+1"}}));
    EXPECT_EQ(flowed->request(), replaced) << "the form type already: in place";
    // Spaces are written as "+", so a real "+" has to go out as "%2B": "1+1" becomes "1%2B1". Left
    // bare, it would come back as "1 1". An empty value keeps its "=".
    EXPECT_EQ(text(*replaced), "k=v+w&e=&p=1%2B1");
    body.setMessage(flowed->request());
    EXPECT_EQ(body.editor()->items(), rows({{"k", "v w"}, {"e", ""}, {"p", "1+1"}})) << "read back as written";
}

// In a URL-encoded form body "+" is a space: the form viewer, the HAR params and both generated
// requests read it so, and the generated curl and Python, run for real against an origin, send
// the form the client sent. Shown and generated, the body keeps its bytes.
TEST(FormBodies, PlusIsASpaceWhereverTheFormIsRead) {
    using Items = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // The optional value keeps two spellings apart: "empty=" has an empty value, "flag" has none.
    const struct {
        const char* body;
        Items items;
    } cases[] = {
        {"name=Ann&city=New+York", {{"name", "Ann"}, {"city", "New York"}}},
        {"sum=1%2B1&plus=%2B", {{"sum", "1+1"}, {"plus", "+"}}},
        {"q=a+b%20c", {{"q", "a b c"}}},
        {"empty=&flag", {{"empty", ""}, {"flag", std::nullopt}}},
        {"first+name=J%C3%B6+Doe&a%3Db=%26+", {{"first name", "J\xc3\xb6 Doe"}, {"a=b", "& "}}},
    };
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    TolvanTest::TemporaryFolder folder;
    // Generated code runs as the user would run it, straight to the origin.
    auto run = [&](const std::string& program, const std::string& code) {
        TolvanTest::writeFile(folder.path() / "snippet", code);
        // Proxy settings of the environment are cleared, so that the snippet reaches the origin
        // directly. The output is thrown away and the exit status alone tells whether the program
        // ran well.
        const std::string command = "env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY NO_PROXY='*' " + program +
                                    " '" + (folder.path() / "snippet").string() + "' >/dev/null 2>&1";
        return std::system(command.c_str());
    };
    // Waits until the origin has had that many requests in total, then parses the body of the
    // last. If none arrives, a marker row is returned, so an older request is not taken for the
    // new one.
    auto sentForm = [&](std::size_t count) -> Items {
        if (!origin.waitForRequests(count)) return {{"(nothing sent)", std::nullopt}};
        const auto parsed = FlowText::parseFormText(origin.requests().back().body);
        Items items;
        if (parsed)
            for (const auto& item : *parsed) items.emplace_back(item.name, item.value);
        return items;
    };

    // Counts over all cases, because the origin keeps its earlier requests. Each case sends two,
    // curl's and then Python's, so the second case waits for the third and fourth.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto req = request(origin.url("/submit"), Headers{{"Content-Type", "application/x-www-form-urlencoded"}}, "POST");
        setBody(*req, c.body);
        auto flowed = flow(req);

        FormViewerController viewer(Type::body);
        viewer.resize(420, 160);
        viewer.show();
        viewer.setMessage(req);
        ASSERT_TRUE(viewer.supported());
        // An editor row cannot say that a value is missing, so "flag" is expected with an empty
        // one.
        std::vector<NameValueItem> shown;
        for (const auto& [name, value] : c.items)
            shown.push_back({QString::fromStdString(name), QString::fromStdString(value.value_or(""))});
        EXPECT_EQ(viewer.editor()->items(), shown);
        if (&c == &cases[0]) saveGrab(&viewer, QStringLiteral("FormViewer.plusIsASpace"));

        const auto har = HTTPArchive::Log::Entry::Request::initWithRequest(*req);
        // All three levels are optional and are checked before the parameters are read.
        ASSERT_TRUE(har && har->postData && har->postData->params);
        Items params;
        for (const auto& param : *har->postData->params) params.emplace_back(param.name, param.value);
        // The HAR parameters, unlike the editor's rows, still tell a missing value from an empty
        // one, and the HAR text stays the undecoded body.
        EXPECT_EQ(params, c.items) << "HAR params";
        EXPECT_EQ(har->postData->text, std::string(c.body)) << "HAR text";

        // A replay sends every field; one without "=" goes with an empty value.
        Items replayed = c.items;
        for (auto& item : replayed) item.second = item.second.value_or("");
        const auto curl = CurlCodeGenerator().generate(*req);
        ASSERT_TRUE(curl);
        // std::get throws if the generator returned code of a kind other than plain text.
        const std::string curlText = std::get<GeneratedCode::Plain>(curl->code.value).text;
        ASSERT_EQ(run("sh", curlText), 0) << curlText;
        EXPECT_EQ(sentForm(++sent), replayed) << curlText;
        const auto python = PythonRequestsGenerator().generate(*req);
        ASSERT_TRUE(python);
        const std::string pythonText = std::get<GeneratedCode::Plain>(python->code.value).text;
        ASSERT_EQ(run("python3", pythonText), 0) << pythonText;
        EXPECT_EQ(sentForm(++sent), replayed) << pythonText;

        EXPECT_EQ(text(*flowed->request()), c.body) << "the body the user did not edit keeps its bytes";
    }
}

TEST(FormViewer, QueryEditsRebuildTheUrl) {
    auto req = request("http://example.test/p?a=1&b=2");
    auto flowed = flow(req);
    FormViewerController url(Type::url);
    url.setFlowEditing(composing());
    url.setMessage(req);
    edit(url, rows({{"a", "x y"}, {"n", ""}}));
    // In a URL a space is written as "%20", not as the "+" of a form body, and an empty value
    // keeps its "=".
    EXPECT_EQ(flowed->request()->urlString(), "http://example.test/p?a=x%20y&n=");
    EXPECT_EQ(url.editor()->items(), rows({{"a", "x y"}, {"n", ""}})) << "the rows being edited stay";
    edit(url, {});
    // Removing the last row takes the "?" away as well.
    EXPECT_EQ(flowed->request()->urlString(), "http://example.test/p");
}

TEST(FormViewer, HeaderEditsCopyTheMessageAndKeepOrDecodeTheBody) {
    auto resp = response(Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-A", "1"}});
    // The bytes D6 D0 are not valid UTF-8, though the header claims that charset, so the body has
    // no text at first. In GB18030 they are one Chinese character.
    resp->setBodyContent(BodyContent::data({'z', 0xd6, 0xd0}));
    resp->setViewData({{"bodyTab", "hex"}});
    auto flowed = flow(request(), resp);
    FormViewerController headers(Type::headers);
    headers.setFlowEditing(breakOnResponse());
    headers.setMessage(resp);
    ASSERT_FALSE(resp->body()->string()) << "not UTF-8";

    edit(headers, rows({{"Content-Type", "text/plain; charset=utf-8"}, {"X-A", "1"}, {"X-A", "2"}}));
    auto first = flowed->response();
    ASSERT_NE(first, resp);
    // Compares the body objects and not their contents: an edit that leaves type and charset alone
    // must carry the same body over to the copy. The view data goes along too, so the chosen tab
    // is kept.
    EXPECT_EQ(first->body(), resp->body()) << "same MIME type and charset: the same body";
    EXPECT_EQ(first->headers().items.size(), 3u);
    EXPECT_EQ(first->viewData().at("bodyTab"), "hex");

    // The viewer needs the flow's new response before the next edit, since each header edit here
    // puts a copy in place of the old message.
    headers.setMessage(first);
    edit(headers, rows({{"Content-Type", "text/plain; charset=gb18030"}}));
    auto second = flowed->response();
    EXPECT_NE(second->body(), first->body());
    // The new charset gives a new body over unchanged bytes; only the reading differs. D6 D0 now
    // decodes to the character whose UTF-8 form is E4 B8 AD.
    EXPECT_EQ(second->body()->data(), first->body()->data());
    EXPECT_EQ(text(*second), "z\xe4\xb8\xad");
}

// headerProblem() returns nothing for a sound list, or else a message and a second text that can
// name the header. An empty value is allowed, but a name of spaces alone counts as empty. Line
// breaks in a value are refused, since they would end the header line and start another.
TEST(FormViewer, HeaderValidation) {
    struct {
        const char* what;
        std::vector<NameValueItem> items;
        const char* message; // none for a sound list
        const char* informative;
    } cases[] = {
        {"sound", rows({{"X-A", "1"}, {"Accept", ""}}), nullptr, nullptr},
        {"only spaces", rows({{"X-A", "1"}, {"   ", "v"}}), "Empty header names are not allowed.",
         "Make sure every header has a name."},
        {"surrounding spaces", rows({{" X-A ", "1"}}), "Invalid header names or values are not allowed.",
         "Check the header \" X-A \"."},
        {"a separator", rows({{"X:A", "1"}}), "Invalid header names or values are not allowed.",
         "Check the header \"X:A\"."},
        {"a control", rows({{"X\tA", "1"}}), "Invalid header names or values are not allowed.",
         "Check the header \"X\tA\"."},
        {"a line feed in the value", rows({{"X-A", "1\nInjected: yes"}}),
         "Invalid header names or values are not allowed.", "Check the header \"X-A\"."},
        {"a carriage return", rows({{"X-A", "1\r"}}), "Invalid header names or values are not allowed.",
         "Check the header \"X-A\"."},
    };
    for (const auto& c : cases) {
        const auto problem = FormViewerController::headerProblem(c.items);
        if (!c.message) {
            EXPECT_FALSE(problem) << c.what;
            continue;
        }
        ASSERT_TRUE(problem) << c.what;
        EXPECT_EQ(problem->first, QString::fromUtf8(c.message)) << c.what;
        EXPECT_EQ(problem->second, QString::fromUtf8(c.informative)) << c.what;
    }
    auto withNul = rows({{"X-A", "a"}});
    // The null character is appended here because rows() takes C strings, which would end at it.
    withNul[0].value.append(QChar(0));
    EXPECT_TRUE(FormViewerController::headerProblem(withNul));

    // Through the viewer: a sheet on its window, and the answer is false.
    auto req = request();
    auto flowed = flow(req);
    FormViewerController headers(Type::headers);
    headers.show();
    headers.setFlowEditing(composing());
    headers.setMessage(req);
    EXPECT_TRUE(headers.validateEditing());
    edit(headers, rows({{"Bad Name", "1"}}));
    EXPECT_FALSE(headers.validateEditing());
    // validateEditing() has already returned while its message box is still open, so the test can
    // find the box as a child of the viewer, read it and close it.
    QMessageBox* alert = headers.findChild<QMessageBox*>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Invalid header names or values are not allowed."));
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    alert->accept();
    // The URL viewer has no message and no rows here, and its validation passes.
    FormViewerController url(Type::url);
    EXPECT_TRUE(url.validateEditing());
}

TEST(FormViewer, CopyTexts) {
    FormViewerController headers(Type::headers), url(Type::url);
    const auto items = rows({{"A", "1"}, {"B", "x y"}});
    // Headers are copied as header lines with CRLF between them and none after the last.
    EXPECT_EQ(headers.copiedStringForItems(items), QStringLiteral("A: 1\r\nB: x y"));
    // Query items are joined with "&" but not percent-encoded: the space in "x y" stays a space.
    EXPECT_EQ(url.copiedStringForItems(items), QStringLiteral("A=1&B=x y"));
}

} // namespace
