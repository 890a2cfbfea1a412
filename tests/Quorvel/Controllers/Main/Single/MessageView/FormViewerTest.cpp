// The form viewer in its three kinds: rows, support, write-back, validation and copy texts.

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/OverrideAlertView.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;
using Type = FormViewerController::FormType;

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

TEST(FormViewer, TheThreeKindsShowTheirRowsAndDecideSupport) {
    auto req = request("http://example.test/p?a=1&b&c=x%20y",
                       Headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Two", "1"}, {"X-Two", "2"}},
                       "POST");
    setBody(*req, "f=1&g=two");
    auto flowed = flow(req);
    FormViewerController url(Type::url), body(Type::body), headers(Type::headers);
    for (auto* viewer : {&url, &body, &headers}) viewer->setMessage(req);
    EXPECT_TRUE(url.supported());
    EXPECT_EQ(url.editor()->items(), rows({{"a", "1"}, {"b", ""}, {"c", "x y"}}));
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
    body.overrideAlertView()->overrideButton()->click();
    auto replaced = flowed->request();
    ASSERT_NE(replaced, req) << "a copy with the form type";
    EXPECT_EQ(replaced->headers().items.at(0).value, "application/x-www-form-urlencoded; charset=utf-8");
    body.setMessage(replaced);
    EXPECT_EQ(body.visibleTab(), FormViewerController::Tab::edit);

    edit(body, rows({{"k", "v w"}, {"e", ""}}));
    EXPECT_EQ(flowed->request(), replaced) << "the form type already: in place";
    EXPECT_EQ(text(*replaced), "k=v%20w&e=");
}

TEST(FormViewer, QueryEditsRebuildTheUrl) {
    auto req = request("http://example.test/p?a=1&b=2");
    auto flowed = flow(req);
    FormViewerController url(Type::url);
    url.setFlowEditing(composing());
    url.setMessage(req);
    edit(url, rows({{"a", "x y"}, {"n", ""}}));
    EXPECT_EQ(flowed->request()->urlString(), "http://example.test/p?a=x%20y&n=");
    EXPECT_EQ(url.editor()->items(), rows({{"a", "x y"}, {"n", ""}})) << "the rows being edited stay";
    edit(url, {});
    EXPECT_EQ(flowed->request()->urlString(), "http://example.test/p");
}

TEST(FormViewer, HeaderEditsCopyTheMessageAndKeepOrDecodeTheBody) {
    auto resp = response(Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-A", "1"}});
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
    EXPECT_EQ(first->body(), resp->body()) << "same MIME type and charset: the same body";
    EXPECT_EQ(first->headers().items.size(), 3u);
    EXPECT_EQ(first->viewData().at("bodyTab"), "hex");

    headers.setMessage(first);
    edit(headers, rows({{"Content-Type", "text/plain; charset=gb18030"}}));
    auto second = flowed->response();
    EXPECT_NE(second->body(), first->body());
    EXPECT_EQ(second->body()->data(), first->body()->data());
    EXPECT_EQ(text(*second), "z\xe4\xb8\xad");
}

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
    QMessageBox* alert = headers.findChild<QMessageBox*>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Invalid header names or values are not allowed."));
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    alert->accept();
    FormViewerController url(Type::url);
    EXPECT_TRUE(url.validateEditing());
}

TEST(FormViewer, CopyTexts) {
    FormViewerController headers(Type::headers), url(Type::url);
    const auto items = rows({{"A", "1"}, {"B", "x y"}});
    EXPECT_EQ(headers.copiedStringForItems(items), QStringLiteral("A: 1\r\nB: x y"));
    EXPECT_EQ(url.copiedStringForItems(items), QStringLiteral("A=1&B=x y"));
}

} // namespace
