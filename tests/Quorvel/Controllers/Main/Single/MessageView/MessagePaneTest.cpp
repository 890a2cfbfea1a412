// The Body tab, the cookie tables, the WebSocket viewer and the message pane, with exchanges
// recorded through the real proxy.

#include "CoreTolvan/Proxy/ArrivingBody.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/BodyViewTabController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/HexViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/ImageViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineModel.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/TextViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageTableController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageViews.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/MessageViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/RequestCookieViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ResponseCookieViewerController.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Session/TolvanSession.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"
#include "Quorvel/Views/BorderlessSegmentedCell.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/HexView.h"
#include "Quorvel/Views/LargeTextView.h"
#include "Quorvel/Views/NameValueEditor.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/WebSocketRelayPeer.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <fstream>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using namespace std::chrono_literals;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;
using Side = MessageViewController::MessageType;

// The expected lists below hold pop-up titles, so a viewer that is offered under another title, or
// in another order, fails the comparison just as a missing one does.
std::vector<QString> offered(const BodyViewTabController& tab) {
    std::vector<QString> titles;
    for (BodyViewer viewer : tab.offeredViewers()) titles.push_back(popUpTitle(viewer));
    return titles;
}

// Encodes a plain 32 by 20 picture in memory. The size matters to
// ExchangesRecordedThroughTheProxy, which recognises the decoded picture by QSize(32, 20). The
// format is passed by name because a QBuffer has no file extension for QImage to go by.
std::string pngBytes() {
    QImage image(32, 20, QImage::Format_ARGB32);
    image.fill(QColor(20, 120, 220));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes.toStdString();
}

// The default viewer is the first one offered. A choice made by the user is stored with the
// message, under "bodyTab", and not with the tab, so one tab that is handed several messages in
// turn goes back to what was chosen for the message at hand.
TEST(BodyTab, OffersTheSupportedViewersAndRemembersTheChoice) {
    BodyViewTabController requestTab(BodyViewTabController::MessageType::request);
    BodyViewTabController responseTab(BodyViewTabController::MessageType::response);
    requestTab.resize(400, 300);
    requestTab.show();
    EXPECT_FALSE(requestTab.supported());
    // Asked of the viewer objects, not of the offered list: with no message set nothing is offered
    // yet, but the request tab already has its form viewer.
    EXPECT_EQ(requestTab.viewer(BodyViewer::form) != nullptr, true);
    EXPECT_EQ(responseTab.viewer(BodyViewer::form), nullptr) << "no form viewer for responses";

    auto json = response(Headers{{"Content-Type", "application/json"}});
    setBody(*json, R"({"a":1})");
    responseTab.setMessage(json);
    EXPECT_TRUE(responseTab.supported());
    // The JSON content type puts JSON in front of the two general viewers, which is why the next
    // check finds it selected without any choice having been made.
    EXPECT_EQ(offered(responseTab), (std::vector<QString>{"JSON", "Text", "Hex"}));
    EXPECT_EQ(responseTab.selectedViewer(), BodyViewer::json);

    // The user picks Hex: remembered in the message's view data and chosen again later.
    QTest::keyClick(responseTab.popUp(), Qt::Key_Down);
    // The first press went from JSON to Text, this one goes from Text to Hex. Keys are used
    // because a QComboBox emits activated for a user's action but not for setCurrentIndex, so a
    // choice set from code would not pass for the user's.
    QTest::keyClick(responseTab.popUp(), Qt::Key_Down);
    ASSERT_EQ(responseTab.popUp()->currentText(), QStringLiteral("Hex"));
    EXPECT_EQ(json->viewData().at("bodyTab"), "hex");
    // Same content type but no "bodyTab" of its own: Hex, picked for the message before, must not
    // carry over, so JSON is selected again.
    auto other = response(Headers{{"Content-Type", "application/json"}});
    setBody(*other, "[1]");
    responseTab.setMessage(other);
    EXPECT_EQ(responseTab.selectedViewer(), BodyViewer::json);
    responseTab.setMessage(json);
    EXPECT_EQ(responseTab.selectedViewer(), BodyViewer::hex);

    // A stored choice the body can no longer use: the default rule, the value stays.
    auto form = request("http://example.test/", Headers{{"Content-Type", "application/x-www-form-urlencoded"}}, "POST");
    setBody(*form, "a=1&b=2");
    // A form body is offered as Form, Text and Hex, so "image" names a viewer that exists but
    // cannot be used here. The tab falls back to Form, the first offered.
    form->setViewData({{"bodyTab", "image"}});
    requestTab.setMessage(form);
    EXPECT_EQ(offered(requestTab), (std::vector<QString>{"Form", "Text", "Hex"}));
    EXPECT_EQ(requestTab.selectedViewer(), BodyViewer::form);
    // Falling back must not write to the view data: only a user's pick may replace a stored
    // choice, otherwise showing a message once would lose it.
    EXPECT_EQ(form->viewData().at("bodyTab"), "image");

    // Nothing can show an empty body: the tab is unsupported.
    auto empty = response();
    setBody(*empty, "");
    responseTab.setMessage(empty);
    EXPECT_FALSE(responseTab.supported());
    EXPECT_TRUE(offered(responseTab).empty());
}

// A JSON array of `count` numbers, some 300 KB: large enough to be read off the main thread.
std::string largeJsonArray(int count) {
    // Numbers start at 1000000 so that each has seven digits for the counts used here. With 40000
    // of them the text is 40000 * 7 digits, 39999 commas and 2 brackets, 320001 bytes in all. A
    // count of 0 gives "[]".
    std::string made = "[";
    // The comma goes before each number but the first, so there is no trailing one to make the
    // JSON invalid: a count of 3 gives [1000000,1000001,1000002].
    for (int i = 0; i < count; ++i) made += (i ? "," : "") + std::to_string(1000000 + i);
    return made + "]";
}

// JSON joins the offered viewers only after the body has been read, which happens some time after
// setMessage returns. The checks therefore come in two kinds: those made at once, before any
// result can be there, and those that wait for it.
TEST(BodyTab, ALargeJsonBodyIsOfferedOnceReadWithoutTakingTheUsersChoice) {
    BodyViewTabController tab(BodyViewTabController::MessageType::response);
    tab.resize(400, 300);
    tab.show();
    // Fetched once and used for both messages: the tab keeps the same JSON viewer while its
    // message changes.
    auto* json = static_cast<JSONViewerController*>(tab.viewer(BodyViewer::json));
    auto chosenText = response(Headers{{"Content-Type", "application/json"}});
    setBody(*chosenText, largeJsonArray(40000));
    chosenText->setViewData({{"bodyTab", "text"}});
    auto noChoice = response(Headers{{"Content-Type", "application/json"}});
    // One number more than in the other body. The count of children in the outline, 40001 and not
    // 40000, later proves which of the two readings the viewer took.
    setBody(*noChoice, largeJsonArray(40001));

    // Two bodies in a row: the first one's reading, when it comes, does not decide for the second.
    tab.setMessage(chosenText);
    // Checked without waiting: Text needs no JSON reading, so the stored choice can be honoured
    // right away.
    EXPECT_EQ(tab.selectedViewer(), BodyViewer::text);
    // Set while the reading of the first body may still be under way, which is the situation this
    // test is after. A late result for the first message must neither select a viewer for this one
    // nor fill its outline.
    tab.setMessage(noChoice);
    ASSERT_TRUE(waitFor([&] { return tab.selectedViewer() == BodyViewer::json; }));
    EXPECT_EQ(offered(tab), (std::vector<QString>{"JSON", "Text", "Hex"}));
    // A separate wait, as the outline's tree may come later than the moment JSON is offered and
    // selected. Index 0 is the outermost array, so its child count is the number of elements.
    ASSERT_TRUE(waitFor([&] { return json->outlineController()->tree() != nullptr; }));
    EXPECT_EQ(json->outlineController()->tree()->childCount(0), 40001u);

    tab.setMessage(chosenText);
    // Waiting for the third title matters: before JSON is offered Text would be selected in any
    // case, and the check below would pass without showing that the arrival of JSON leaves the
    // choice alone.
    ASSERT_TRUE(waitFor([&] { return offered(tab).size() == 3; }));
    EXPECT_EQ(tab.selectedViewer(), BodyViewer::text) << "the user's choice stays once JSON is offered";
}

TEST(BodyTab, ValidationGoesToTheSelectedViewer) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "application/x-www-form-urlencoded"}}, "POST");
    setBody(*req, "a=1");
    // Held in a local so that the flow stays alive while the tab works on its request.
    auto flowed = flow(req);
    BodyViewTabController tab(BodyViewTabController::MessageType::request);
    // The editing state is given before the message, so the tab already knows it is composing when
    // it works out which viewers to offer.
    tab.setFlowEditing(composing());
    tab.setMessage(req);
    EXPECT_EQ(tab.selectedViewer(), BodyViewer::form);
    // "a=1" is a complete form pair, so the form viewer, being the selected one, has nothing to
    // object to.
    EXPECT_TRUE(tab.validateEditing());
    EXPECT_EQ(offered(tab), (std::vector<QString>{"Form", "Text", "Hex"})) << "no JSON or image while edited";
}

// Covers the parser alone first, then the viewer on whole messages: which header field it reads,
// when copying is possible and what lands on the clipboard.
TEST(RequestCookies, ParsingTableAndCopy) {
    // The separator is exactly "; ". Without the space "a=1;b=2" stays one pair, whose value is
    // "1;b=2", and with two spaces the second one becomes part of the name " b". A piece is split
    // at its first "=", so "t=a=b" gives "t" and "a=b"; name or value may be empty. A piece with
    // no "=" is left out, like the "c" in the first case.
    struct {
        const char* value;
        // An empty list here does not stand for an empty result: the loop below then expects
        // parseCookies to return no value at all, which is how a viewer can tell that it has
        // nothing to show.
        std::vector<HttpRequestCookieItem> items; // empty: none
    } cases[] = {
        {"a=1; b=2; c", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2", {{"a", "1;b=2"}}},
        {"a=1;  b=2", {{"a", "1"}, {" b", "2"}}},
        {"=x", {{"", "x"}}},
        {"a=", {{"a", ""}}},
        {"t=a=b", {{"t", "a=b"}}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = RequestCookieViewerController::parseCookies(QString::fromUtf8(c.value));
        if (c.items.empty()) {
            EXPECT_FALSE(parsed) << c.value;
        } else {
            // ASSERT and not EXPECT, since the next line dereferences the result, which must not
            // happen when there is none.
            ASSERT_TRUE(parsed) << c.value;
            EXPECT_EQ(*parsed, c.items) << c.value;
        }
    }

    RequestCookieViewerController viewer;
    viewer.resize(300, 200);
    viewer.show();
    // The field is found whatever the case of its name and wherever it stands: "cOOKIE" comes
    // after another header and before a second Cookie field. Its three pairs are shown, z=9 is
    // not.
    viewer.setMessage(request("http://example.test/", Headers{{"X", "1"}, {"cOOKIE", "a=1; b=2; c=3"}, {"Cookie", "z=9"}}));
    ASSERT_TRUE(viewer.supported());
    EXPECT_EQ(viewer.cookieItems().size(), 3u) << "only the first Cookie field counts";
    // Nothing is selected yet, and copying works on the selected rows.
    EXPECT_FALSE(viewer.canPerform(QStringLiteral("copy:")));
    viewer.activateWindow();
    // Qt fires shortcuts only in the active window, so the test does not go on to Ctrl+C until the
    // window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&viewer));
    QTableView* table = viewer.tableView();
    // visualRect gives viewport coordinates, which is why the clicks below are sent to the table's
    // viewport and not to the table itself. Sent to the table they would be off by the height of
    // its header.
    auto rowCentre = [&](int row) { return table->visualRect(table->model()->index(row, 0)).center(); };
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rowCentre(0));
    // Control adds the row to the selection instead of replacing it, so rows 0 and 1 are copied
    // and row 2, c=3, is left out.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(1));
    ASSERT_TRUE(viewer.canPerform(QStringLiteral("copy:")));
    // Emptied first, so that text left by something else cannot pass for the copy. The copied rows
    // are joined by "; ", the form they have in the header.
    QApplication::clipboard()->clear();
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("a=1; b=2"));
    saveGrab(&viewer, QStringLiteral("RequestCookies"));

    // The search stops at the first Cookie field even when that field yields nothing: the second
    // one would parse, but is not tried.
    viewer.setMessage(request("http://example.test/", Headers{{"Cookie", "plain"}, {"Cookie", "a=1"}}));
    EXPECT_FALSE(viewer.supported()) << "the first field has no pair";
    viewer.setMessage(response(Headers{{"Cookie", "a=1"}}));
    EXPECT_FALSE(viewer.supported()) << "a response";
}

// Set-Cookie fields are completed and filtered by the URL of the flow the response belongs to, so
// the response has to be part of a flow before the viewer gets it.
TEST(ResponseCookies, ParsedAgainstTheRequestUrl) {
    // Four fields, one for each way a domain can come about: id and theme name none and get the
    // request's host, evil names a foreign one, wide names a parent of the host. The lower-case
    // "set-cookie" has to count like the others.
    auto resp = response(Headers{{"Set-Cookie", "id=7; Path=/app; Expires=Wed, 21 Oct 2037 07:28:00 GMT; HttpOnly"},
                                 {"set-cookie", "theme=dark"},
                                 {"Set-Cookie", "evil=1; Domain=other.test"},
                                 {"Set-Cookie", "wide=1; Domain=example.test"}});
    auto flowed = flow(request("http://www.example.test/app/page"), resp);
    ResponseCookieViewerController viewer;
    viewer.resize(600, 200);
    viewer.show();
    viewer.setMessage(resp);
    ASSERT_TRUE(viewer.supported());
    const auto& cookies = viewer.cookieItems();
    // The indices used below rely on this count, hence ASSERT. With evil gone, wide moves up from
    // place 3 to place 2.
    ASSERT_EQ(cookies.size(), 3) << "the cookie for another domain is dropped";
    EXPECT_EQ(cookies[0].name(), "id");
    EXPECT_EQ(cookies[0].path(), QStringLiteral("/app"));
    EXPECT_EQ(cookies[0].domain(), QStringLiteral("www.example.test"));
    EXPECT_TRUE(cookies[0].isHttpOnly());
    EXPECT_FALSE(ResponseCookieViewerController::expiresText(cookies[0]).isEmpty());
    EXPECT_TRUE(ResponseCookieViewerController::expiresText(cookies[1]).isEmpty()) << "a session cookie";
    EXPECT_EQ(cookies[1].name(), "theme");
    EXPECT_EQ(cookies[2].domain(), QStringLiteral(".example.test"));
    saveGrab(&viewer, QStringLiteral("ResponseCookies"));

    viewer.setMessage(response(Headers{{"Content-Type", "text/plain"}}));
    EXPECT_FALSE(viewer.supported());
    // The field name alone is not enough: Set-Cookie in a request is not read.
    viewer.setMessage(request("http://example.test/", Headers{{"Set-Cookie", "a=1"}}));
    EXPECT_FALSE(viewer.supported()) << "a request";
    // A response whose flow's URL is not valid: only cookies without a domain.
    auto odd = response(Headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2; Domain=example.test"}});
    // "not a url" gives no host to hold a Domain against, so b=2 is dropped, while a=1 makes no
    // claim about a domain and stays.
    auto oddFlow = flow(request("not a url"), odd);
    viewer.setMessage(odd);
    ASSERT_TRUE(viewer.supported());
    EXPECT_EQ(viewer.cookieItems().size(), 1);
}

// A Max-Age counts from the moment the response arrived: the expiry stays the same each time
// the table is shown, however long after.
TEST(ResponseCookies, MaxAgeCountsFromTheResponse) {
    // A fixed moment in the past, far from the time of the test run: an expiry counted from the
    // current time would miss the expected values by years.
    const QDateTime arrived = QDateTime::fromSecsSinceEpoch(1614834367, Qt::UTC); // 2021-03-04 05:06:07
    const QDateTime expires2037(QDate(2037, 10, 21), QTime(7, 28), Qt::UTC);
    // The upper bound of an expiry. Cases n, o and q, whose Max-Age reaches past it, are expected
    // to land exactly here.
    const QDateTime latest(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    // Max-Age wins over Expires in either order (b, c), and of several the last valid one counts,
    // whatever the case of its name: d gives 20 seconds, not 10. A value that is no whole number
    // is ignored, so Expires stands if there is one (e, i) and otherwise the cookie has no expiry
    // (h, j, k). Zero and negative values give the epoch, an expiry long past (f, m, p). Spaces
    // around the number do not matter (l).
    const struct {
        const char* field;
        // An invalid QDateTime is what QNetworkCookie returns as the expiry of a session cookie,
        // so it can be compared like the real dates.
        QDateTime expiry; // invalid: none
    } cases[] = {
        {"a=1; Max-Age=3600", arrived.addSecs(3600)},
        {"b=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=60", arrived.addSecs(60)},
        {"c=1; Max-Age=60; Expires=Wed, 21 Oct 2037 07:28:00 GMT", arrived.addSecs(60)},
        {"d=1; max-age=10; Max-Age=20", arrived.addSecs(20)},
        {"e=1; Max-Age=soon; Expires=Wed, 21 Oct 2037 07:28:00 GMT", expires2037},
        {"f=1; Max-Age=0", QDateTime::fromSecsSinceEpoch(0, Qt::UTC)},
        {"g=1", QDateTime()},
        // RFC 6265 5.2.2: the first character a digit or "-", else the attribute is ignored.
        {"h=1; Max-Age=+5", QDateTime()},
        {"i=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=+5", expires2037},
        {"j=1; Max-Age=-", QDateTime()},
        {"k=1; Max-Age=1e3; Max-Age=0x10", QDateTime()},
        {"l=1; Max-Age= 30 ", arrived.addSecs(30)},
        {"m=1; Max-Age=-5", QDateTime::fromSecsSinceEpoch(0, Qt::UTC)},
        // Beyond what fits: clamped, never a session cookie.
        {"n=1; Max-Age=99999999999999999", latest},
        {"o=1; Max-Age=300000000000", latest},
        {"p=1; Max-Age=-99999999999999999999999", QDateTime::fromSecsSinceEpoch(0, Qt::UTC)},
        {"q=1; Max-Age=99999999999999999999999; Expires=Wed, 21 Oct 2037 07:28:00 GMT", latest},
    };
    Headers headers;
    // One response carries all the cases. Their names differ, a to q, so that no cookie replaces
    // another, and their order is the order of the rows checked below.
    for (const auto& c : cases) headers.items.push_back({"Set-Cookie", c.field});
    auto resp = response(headers);
    // Must be set before the viewer gets the response, as it is the moment from which Max-Age is
    // counted.
    resp->setHeadDate(std::chrono::system_clock::from_time_t(arrived.toSecsSinceEpoch()));
    auto flowed = flow(request("http://example.test/"), resp);
    ResponseCookieViewerController viewer;
    viewer.resize(700, 220);
    viewer.show();
    // Two rounds, with a different response shown between them, make the viewer work out the same
    // cookies twice. If the count began at the time of showing, the second round would give later
    // dates.
    for (int showing = 0; showing < 2; ++showing) {
        viewer.setMessage(resp);
        // The expired cookies f, m and p are listed too. The loop below indexes both lists with
        // the same number, so the sizes must agree first.
        ASSERT_EQ(viewer.cookieItems().size(), static_cast<qsizetype>(std::size(cases)));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const QNetworkCookie& cookie = viewer.cookieItems()[static_cast<qsizetype>(i)];
            EXPECT_EQ(cookie.expirationDate(), cases[i].expiry) << cases[i].field;
            // Column 4 holds the expiry. It is compared with what expiresText makes of the same
            // cookie, so the check does not depend on how dates are written in the current locale.
            EXPECT_EQ(viewer.tableView()->model()->index(static_cast<int>(i), 4).data().toString(),
                      ResponseCookieViewerController::expiresText(cookie))
                << cases[i].field;
        }
        // Replaces the table's content with a single row, so that the next setMessage(resp) is a
        // real change of message and not the same one set again.
        viewer.setMessage(response(Headers{{"Set-Cookie", "other=1; Max-Age=5"}}));
    }
    // The loop ended on the other response, so the one with all the cases is set once more for the
    // picture.
    viewer.setMessage(resp);
    saveGrab(&viewer, QStringLiteral("ResponseCookies.maxAge"));

    // A response with only its end date (an import without timings) counts from that.
    auto imported = response(Headers{{"Set-Cookie", "a=1; Max-Age=3600"}});
    // No head date is set here, so the end date has to serve: 05:06:07 plus 3600 seconds gives
    // 06:06:07 on the same day.
    imported->setEndDate(std::chrono::system_clock::from_time_t(arrived.toSecsSinceEpoch()));
    auto importedFlow = flow(request("http://example.test/"), imported);
    viewer.setMessage(imported);
    ASSERT_EQ(viewer.cookieItems().size(), 1);
    EXPECT_EQ(viewer.cookieItems()[0].expirationDate(), arrived.addSecs(3600));
}

// The tests keep their own pointer to the FlowWebSocket handed in here. What they append or set on
// it later reaches a viewer that already shows this response.
std::shared_ptr<FlowHttpResponse> webSocketResponse(std::shared_ptr<FlowWebSocket> webSocket) {
    return FlowHttpResponse::make(101, Headers{{"Upgrade", "websocket"}}, "Switching Protocols", "HTTP/1.1",
                                  std::move(webSocket));
}

// The default date is evaluated anew at each call, so a message made without a date carries the
// moment of that call.
std::shared_ptr<const FlowWebSocket::Message> wsMessage(FlowWebSocket::Message::Content content, FlowWebSocket::Sender sender,
                                                        FlowDate date = std::chrono::system_clock::now()) {
    return std::make_shared<const FlowWebSocket::Message>(FlowWebSocket::Message{std::move(content), sender, date});
}

// Follows one connection through its life. The viewer gets the response while the connection is
// still empty; messages, close messages and an error then arrive one by one, and the checks after
// them read the viewer without waiting, so it has to update within the call that made the change.
TEST(WebSocketViewer, StatesMessagesAndContent) {
    auto webSocket = FlowWebSocket::make();
    auto resp = webSocketResponse(webSocket);
    auto flowed = flow(request("http://example.test/socket"), resp);
    WebSocketViewerController viewer;
    viewer.resize(700, 300);
    viewer.show();
    viewer.setMessage(response());
    EXPECT_FALSE(viewer.supported());
    viewer.setMessage(resp);
    EXPECT_TRUE(viewer.supported());
    EXPECT_EQ(viewer.stateText()->text(), QStringLiteral("Connected"));
    // Tab 0 is the page for a connection without messages, tab 1 the one with the list.
    EXPECT_EQ(viewer.visibleTab(), 0);

    webSocket->appendMessage(wsMessage(FlowWebSocket::Message::Content::text("line one\r\nline two"),
                                       FlowWebSocket::Sender::client));
    EXPECT_EQ(viewer.visibleTab(), 1);
    // Three days back falls on another calendar day at whatever hour the test runs, which the
    // check of the date text below needs. The bytes begin with a zero, so the content must not be
    // taken for a zero-terminated string.
    webSocket->appendMessage(wsMessage(FlowWebSocket::Message::Content::binary({0, 1, 2, 0xff}), FlowWebSocket::Sender::server,
                                       std::chrono::system_clock::now() - std::chrono::hours(72)));
    auto* table = viewer.messageTableController();
    EXPECT_EQ(table->model()->rowCount(), 2);
    // A preview takes one line: the carriage return and the line feed each become a space, hence
    // the two spaces between "one" and "line".
    EXPECT_EQ(WebSocketMessageView::preview(webSocket->messages()[0]->content), QStringLiteral("line one  line two"));
    EXPECT_EQ(WebSocketMessageView::preview(webSocket->messages()[1]->content), QStringLiteral("[Binary Content]"));
    EXPECT_EQ(WebSocketMessageView::senderColor(FlowWebSocket::Sender::client), QColor::fromRgbF(0.31f, 0.55f, 0.27f));
    // Eight characters are the length of a time such as 05:06:07. The older message needs its day
    // as well, so its text must be longer.
    EXPECT_EQ(WebSocketMessageView::dateText(webSocket->messages()[0]->date).size(), 8) << "today: the time alone";
    EXPECT_GT(WebSocketMessageView::dateText(webSocket->messages()[1]->date).size(), 8);

    // Selecting a row in the list is what fills the content view: row 0 is the text message, row 1
    // the binary one.
    table->messageTable()->setCurrentIndex(table->model()->index(0, 0));
    auto* content = viewer.messageViewerController();
    EXPECT_EQ(content->shown(), WebSocketMessageViewerController::Shown::text);
    // Unlike the preview, the content keeps its line break exactly as it was sent.
    EXPECT_EQ(content->textView()->utf8Text(), "line one\r\nline two");
    table->messageTable()->setCurrentIndex(table->model()->index(1, 0));
    EXPECT_EQ(content->shown(), WebSocketMessageViewerController::Shown::hex);
    EXPECT_EQ(content->hexView()->bytes().size(), 4u);
    saveGrab(&viewer, QStringLiteral("WebSocketViewer.messages"));
    // clearSelection leaves the current index where it was, at row 1. The content view therefore
    // has to go by the selection, not by the current index, to become empty here.
    table->messageTable()->selectionModel()->clearSelection();
    EXPECT_EQ(content->shown(), WebSocketMessageViewerController::Shown::empty);

    // A close message with an empty reason: the state text ends after the code, with no "Reason:"
    // part.
    webSocket->setCloseMessage(std::make_shared<const FlowWebSocket::CloseMessage>(
        FlowWebSocket::CloseMessage{std::chrono::system_clock::now(), {1001, std::string()}, FlowWebSocket::Sender::server}));
    EXPECT_EQ(viewer.stateText()->text(), QStringLiteral("Closed by server with code: 1001"));
    // Replaces the close message set before. With the reason "Bye" the text gains " Reason: " and
    // the reason followed by a full stop.
    webSocket->setCloseMessage(std::make_shared<const FlowWebSocket::CloseMessage>(
        FlowWebSocket::CloseMessage{std::chrono::system_clock::now(), {1000, std::string("Bye")}, FlowWebSocket::Sender::client}));
    EXPECT_EQ(viewer.stateText()->text(), QStringLiteral("Closed by client with code: 1000 Reason: Bye."));
    EXPECT_EQ(viewer.state(), WebSocketViewerController::State::closed);
    // The close message is still set at this point, so the error of the flow takes precedence over
    // it in the state text.
    flowed->setError(std::string("Broken pipe"));
    EXPECT_EQ(viewer.stateText()->text(), QStringLiteral("Error"));
}

// Code 1000 with an empty reason, for tests in which only the fact that the connection is closed
// matters.
std::shared_ptr<const FlowWebSocket::CloseMessage> normalClose(FlowWebSocket::Sender sender) {
    return std::make_shared<const FlowWebSocket::CloseMessage>(
        FlowWebSocket::CloseMessage{std::chrono::system_clock::now(), {1000, std::string()}, sender});
}

// Messages relayed without being kept are counted in the view: in place of the list when none
// was kept, below it when some were; an empty list says whether more may come.
TEST(WebSocketViewer, SaysHowManyMessagesWereNotKept) {
    // The expected texts group their digits the English way, "1,200", so they hold only under this
    // locale. The object is named so that it lives until the end of the test; a temporary would be
    // gone after this line.
    const TolvanWindowTest::DefaultLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    auto webSocket = FlowWebSocket::make();
    auto resp = webSocketResponse(webSocket);
    auto flowed = flow(request("http://example.test/socket"), resp);
    WebSocketViewerController viewer;
    viewer.resize(700, 300);
    viewer.show();
    viewer.setMessage(resp);
    EXPECT_EQ(viewer.emptyLabel()->text(), QStringLiteral("No messages yet"));

    // The number is the total so far, not an addition: setting 1 further down makes the text read
    // "1 message".
    webSocket->setMessagesNotKept(1200);
    EXPECT_EQ(viewer.visibleTab(), 0);
    EXPECT_EQ(viewer.emptyLabel()->text(), QStringLiteral("1,200 messages not kept for want of memory"));
    // The count stands in one place at a time. While the empty page carries it, the label below
    // the list stays hidden.
    EXPECT_FALSE(viewer.notKeptLabel()->isVisible());
    webSocket->setCloseMessage(normalClose(FlowWebSocket::Sender::server));
    // Closing does not turn the text into "No messages", since messages did come; the count
    // remains the better answer.
    EXPECT_EQ(viewer.emptyLabel()->text(), QStringLiteral("1,200 messages not kept for want of memory"));
    saveGrab(&viewer, QStringLiteral("WebSocketViewer.noneKept"));

    // Some kept: the list, and the count below it.
    webSocket->appendMessage(wsMessage(FlowWebSocket::Message::Content::text("kept"), FlowWebSocket::Sender::client));
    // One kept message is enough to change from the empty page to the list, which also moves the
    // count to the label below.
    EXPECT_EQ(viewer.visibleTab(), 1);
    EXPECT_TRUE(viewer.notKeptLabel()->isVisible());
    EXPECT_EQ(viewer.notKeptLabel()->text(), QStringLiteral("1,200 messages not kept for want of memory"));
    // Also checks the singular, which has its own wording.
    webSocket->setMessagesNotKept(1);
    EXPECT_EQ(viewer.notKeptLabel()->text(), QStringLiteral("1 message not kept for want of memory"));
    saveGrab(&viewer, QStringLiteral("WebSocketViewer.someKept"));

    // Another connection, closed without a message: none came, and none will.
    auto quiet = FlowWebSocket::make();
    auto quietResponse = webSocketResponse(quiet);
    // Given an id of its own, as this is a second flow next to the one made above.
    auto quietFlow = flow(request("http://example.test/quiet"), quietResponse, 2);
    quiet->setCloseMessage(normalClose(FlowWebSocket::Sender::client));
    viewer.setMessage(quietResponse);
    EXPECT_EQ(viewer.visibleTab(), 0);
    // "No messages yet" is for an open connection, where some may still come. This one was closed
    // before it was shown, so the last word is missing.
    EXPECT_EQ(viewer.emptyLabel()->text(), QStringLiteral("No messages"));
    // The label was visible for the connection shown before; it must not stay behind when the
    // message changes.
    EXPECT_FALSE(viewer.notKeptLabel()->isVisible());
}

// The list follows new messages as long as it is at its end. Scrolling away switches that off, and
// scrolling back to the end switches it on again, with no need for the toggle button.
TEST(WebSocketViewer, StickingToTheNewestMessage) {
    auto webSocket = FlowWebSocket::make();
    auto resp = webSocketResponse(webSocket);
    auto flowed = flow(request("http://example.test/socket"), resp);
    WebSocketViewerController viewer;
    // Only 160 pixels high, so that 40 messages do not fit. Without a scroll range value and
    // maximum would both be 0, and the checks of the position would hold whatever the list did.
    viewer.resize(600, 160);
    viewer.show();
    viewer.setMessage(resp);
    auto* table = viewer.messageTableController();
    auto* list = table->messageTable();
    auto add = [&](int count) {
        for (int i = 0; i < count; ++i)
            webSocket->appendMessage(wsMessage(FlowWebSocket::Message::Content::text("m" + std::to_string(i)),
                                               FlowWebSocket::Sender::server));
        // Lets work that Qt has put off, such as layout and scrolling, take place now. The check
        // that the position is still 0 after add(5) needs this: a scroll that was still to come
        // would go unnoticed.
        TolvanWindowTest::processEvents();
    };
    add(40);
    ASSERT_TRUE(waitFor([&] { return list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum(); }));
    EXPECT_TRUE(table->stickToNewest());
    list->verticalScrollBar()->setValue(0); // the user scrolls up
    EXPECT_FALSE(table->stickToNewest());
    // The button shows the state too, so scrolling by hand has to uncheck it.
    EXPECT_FALSE(viewer.nowToggler()->isChecked());
    add(5);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    EXPECT_TRUE(table->stickToNewest());
    add(5);
    ASSERT_TRUE(waitFor([&] { return list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum(); }));
}

// A segment's number is its place in supportedTabs(). This goes through a real click because a
// click is what makes the pane remember a tab for the message; selectNextTabItem and
// selectPreviousTabItem do not.
void clickSegment(MessageViewController& pane, int segment) {
    QTest::mouseClick(pane.tabSegControl(), Qt::LeftButton, {}, pane.tabSegControl()->segmentRect(segment).center());
}

class MessagePane : public ::testing::Test {
protected:
    // ExchangesRecordedThroughTheProxy writes this setting to the standard settings, which other
    // tests read too. Removing it here, and not at the end of that test, also works when an ASSERT
    // has made the test return early.
    void TearDown() override { Settings::standard()->remove(DefaultsKeys::jsonViewAutoExpansion.name); }
};

// Two memories are at play: the tabs a message supports, worked out anew for each message and
// again when its body changes, and the tab last clicked, kept with the message itself.
TEST_F(MessagePane, TabsFollowSupportAndRememberTheChoicePerMessage) {
    MessageViewController pane(Side::request, SingleMainControllerRole::mainView);
    pane.resize(600, 300);
    pane.show();
    EXPECT_TRUE(pane.supportedTabs().empty()) << "no flow";
    EXPECT_FALSE(pane.selectedTab());
    EXPECT_EQ(pane.messageTypeText()->text(), QStringLiteral("Request"));

    auto req = request("http://example.test/search?q=1", Headers{{"Cookie", "a=1"}, {"Content-Type", "application/json"}},
                       "POST");
    // The request is built so that each tab finds something: a body, a query in the URL and a
    // cookie. The plain request used further down has none of these.
    setBody(*req, R"({"x":1})");
    auto first = flow(req, nullptr, 1);
    pane.setFlow(first);
    EXPECT_EQ(pane.supportedTabs(),
              (std::vector<QString>{"Body", "URL Query", "Headers", "Cookie", "Code", "Raw"}));
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Body"));
    EXPECT_EQ(pane.tabSegControl()->labels().size(), 6);

    // Segment 2 is Headers, counting from Body at 0. This click is what rememberedTab still
    // reports after the steps below.
    clickSegment(pane, 2);
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Headers"));
    pane.selectNextTabItem();
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Cookie"));
    // Three steps back from Cookie: Headers, URL Query, Body. The fourth, after the check, finds
    // nothing before Body and wraps to Raw.
    pane.selectPreviousTabItem();
    pane.selectPreviousTabItem();
    pane.selectPreviousTabItem();
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Body"));
    pane.selectPreviousTabItem();
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Raw")) << "wraps from the first to the last";
    EXPECT_EQ(MessageViewController::rememberedTab(*req, Side::request), QStringLiteral("Headers"))
        << "previous and next do not change the memory";

    // Another message without memory, whose supported set differs: its first supported tab.
    auto plain = request("http://example.test/", Headers{{"Content-Type", "text/plain"}});
    auto second = flow(plain, nullptr, 2);
    pane.setFlow(second);
    EXPECT_EQ(pane.supportedTabs(), (std::vector<QString>{"Headers"}));
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Headers"));
    // The body is set while the pane already shows the flow. The Body tab becomes supported, and
    // as this message has no remembered tab the pane moves to the first supported one, away from
    // Headers.
    setBody(*plain, "words");
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Body"));

    pane.setFlow(first);
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Headers")) << "remembered for that message";

    // The code tab shows the generator pop-up in the option area; the Raw tab shows none.
    clickSegment(pane, 4);
    ASSERT_EQ(pane.selectedTab(), QStringLiteral("Code"));
    // findChild also finds hidden children. So when the Raw tab is selected below, the pop-up has
    // to be taken out of the container, not just hidden, for the search to return null.
    auto* popUp = pane.optionViewContainer()->findChild<QComboBox*>();
    ASSERT_NE(popUp, nullptr);
    EXPECT_TRUE(popUp->isVisible());
    EXPECT_EQ(popUp->itemText(1), QStringLiteral("Python Requests"));
    saveGrab(&pane, QStringLiteral("MessagePane.code"));
    clickSegment(pane, 5);
    EXPECT_EQ(pane.optionViewContainer()->findChild<QComboBox*>(), nullptr);
}

// Messages share the marker bodies (not kept, streamed, upgraded): whichever tab is shown, a pane
// shows the flow it was given, never the one before with the same marker.
TEST_F(MessagePane, EveryTabFollowsTheFlowWhateverItsBodyIs) {
    using Body = std::shared_ptr<FlowHttpMessageBody>;
    struct Case {
        const char* what;
        Side side;
        QString tab;
        Body body; // none: the WebSocket response's own upgraded marker
        bool streaming = false; // as a flow streams; one read from a file has the body's marker alone
    };
    // The marker functions return shared objects, so both flows of a case hold the same pointer.
    // The checks further down rely on this as well when they compare c.body with a marker to tell
    // which notice to expect.
    const Case cases[] = {
        {"request Raw, not kept", Side::request, QStringLiteral("Raw"), FlowHttpMessageBody::notKept()},
        {"request Code, not kept", Side::request, QStringLiteral("Code"), FlowHttpMessageBody::notKept()},
        {"request Headers, not kept", Side::request, QStringLiteral("Headers"), FlowHttpMessageBody::notKept()},
        {"response Raw, not kept", Side::response, QStringLiteral("Raw"), FlowHttpMessageBody::notKept()},
        {"response Body, not kept", Side::response, QStringLiteral("Body"), FlowHttpMessageBody::notKept()},
        {"response Raw, streamed", Side::response, QStringLiteral("Raw"), FlowHttpMessageBody::streamed(), true},
        {"response Body, streamed, read from a file", Side::response, QStringLiteral("Body"), FlowHttpMessageBody::streamed()},
        {"response Raw, upgraded", Side::response, QStringLiteral("Raw"), nullptr},
    };
    // Each flow's own mark, in its URL and in a header of each message.
    const auto makeFlow = [](const Case& c, const std::string& mark, std::int64_t id) {
        auto req = request("http://" + mark + ".test/" + mark, Headers{{"X-Mark", mark}}, "POST");
        // The marker under test goes to the side the pane shows. In the response cases the request
        // gets the not-kept marker.
        req->setBody(c.side == Side::request ? c.body : FlowHttpMessageBody::notKept());
        std::shared_ptr<FlowHttpResponse> resp;
        if (c.body) {
            resp = response(Headers{{"X-Mark", mark}, {"Content-Length", "2097152"}});
        } else {
            resp = FlowHttpResponse::make(101, Headers{{"X-Mark", mark}, {"Upgrade", "websocket"}}, "Switching Protocols",
                                          "HTTP/1.1", FlowWebSocket::make());
        }
        auto made = flow(req, resp, id);
        // Set after the flow has been made. The upgraded case is left out, as its response already
        // has the body that comes with its WebSocket.
        if (c.body && c.side == Side::response) resp->setBody(c.body);
        if (c.streaming) resp->setStreaming(true);
        return made;
    };
    // Viewers of different kinds hold their text in different places, so this picks the way by
    // type: qobject_cast gives null for a viewer of another class, and the next one is tried.
    const auto shownText = [](MessageViewController& pane, const QString& tab) -> std::string {
        MessageViewerController* viewer = pane.viewer(tab);
        if (auto* code = qobject_cast<CodeViewController*>(viewer)) return code->codeView()->utf8Text();
        if (auto* form = qobject_cast<FormViewerController*>(viewer)) {
            std::string text;
            for (const auto& [name, value] : form->editor()->items()) text += (name + ": " + value + "\n").toStdString();
            return text;
        }
        if (auto* body = qobject_cast<BodyViewTabController*>(viewer)) {
            auto* hex = static_cast<HexViewerController*>(body->viewer(BodyViewer::hex));
            // The notice about a missing body reads the same for both flows and has no mark in it.
            // The X-Mark header of the pane's current message is added, so that a pane still
            // holding the first message is noticed here too.
            return hex->noticeTitle()->text().toStdString() + "\n" + hex->noticeDetail()->text().toStdString() + "\n" +
                   (pane.message() ? pane.message()->headers().firstValue("X-Mark").value_or("") : "");
        }
        // Contains neither mark, so a viewer of a kind not handled here fails the search for
        // "first" instead of passing unnoticed.
        return "(no text)";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageViewController pane(c.side, SingleMainControllerRole::mainView);
        pane.resize(700, 300);
        pane.show();
        // An ASSERT inside a lambda returns from the lambda alone. A tab that is not offered is
        // thus recorded as a failure, and the loop goes on with the checks and the next case.
        const auto select = [&](const QString& tab) {
            const auto& tabs = pane.supportedTabs();
            const auto found = std::find(tabs.begin(), tabs.end(), tab);
            ASSERT_NE(found, tabs.end()) << tab.toStdString() << " is not offered";
            // A click is made only if needed; the tab's place in the list is its segment number.
            if (pane.selectedTab() != tab) clickSegment(pane, static_cast<int>(found - tabs.begin()));
            ASSERT_EQ(pane.selectedTab(), tab);
        };
        pane.setFlow(makeFlow(c, "first", 1));
        select(c.tab);
        EXPECT_NE(shownText(pane, c.tab).find("first"), std::string::npos) << shownText(pane, c.tab);
        pane.setFlow(makeFlow(c, "second", 2));
        // Selected again because the second flow is another message with no remembered tab, so the
        // pane may have gone to its first supported one.
        select(c.tab);
        const std::string shown = shownText(pane, c.tab);
        EXPECT_NE(shown.find("second"), std::string::npos) << shown;
        // The decisive check: finding "second" is not enough, since text of the first flow could
        // have been left standing next to it.
        EXPECT_EQ(shown.find("first"), std::string::npos) << shown;
        // Headers is excepted because that tab shows no body and so no notice. The first letter is
        // left out of the searched text so that both "Not kept" and "not kept" match.
        if (c.body == FlowHttpMessageBody::notKept() && c.tab != QStringLiteral("Headers")) {
            EXPECT_NE(shown.find("ot kept for want of memory"), std::string::npos) << shown;
        }
        if (c.body == FlowHttpMessageBody::streamed() && c.tab == QStringLiteral("Body")) {
            EXPECT_TRUE(shown.starts_with("Streamed Body\n")) << shown;
        }
        saveGrab(&pane, QStringLiteral("MessagePane.follows.%1.%2").arg(c.side == Side::request ? "request" : "response", c.tab));
    }
}

// A flow restored from a session, its bodies not kept when it was recorded, seen at a start with
// memory to spare: its Body tab says what happened when it was recorded, not that memory is short.
TEST_F(MessagePane, ABodyNotKeptSaysWhatHappenedWhenItsFlowWasRecorded) {
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath(QStringLiteral("restored.tlvs")).toStdString();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before initFromFile reads it.
    std::ofstream(file) << R"({"version":"1.0","flows":[{"id":7,"request":{"method":"POST",)"
                           R"("path":"http://restored.test/upload","message":{"httpVersion":"HTTP/1.1","headers":[],)"
                           R"("bodyNotKept":true}},"response":{"status":200,"reason":"OK","message":{)"
                           R"("httpVersion":"HTTP/1.1","headers":[],"bodyNotKept":true}}}]})";
    const TolvanSession session = TolvanSession::initFromFile(file);
    // Checked before front() is called on the list, which must exist and not be empty.
    ASSERT_TRUE(session.flows && session.flows->size() == 1);
    const std::shared_ptr<Flow> restored = Flow::initFromSessionFlow(session.flows->front());
    // The file marks both bodies as not kept, so the same flow is shown once from each side, each
    // time in a new pane.
    for (const Side side : {Side::request, Side::response}) {
        SCOPED_TRACE(side == Side::request ? "request" : "response");
        MessageViewController pane(side, SingleMainControllerRole::mainView);
        pane.resize(700, 300);
        pane.show();
        pane.setFlow(restored);
        const auto& tabs = pane.supportedTabs();
        const auto found = std::find(tabs.begin(), tabs.end(), QStringLiteral("Body"));
        ASSERT_NE(found, tabs.end());
        if (pane.selectedTab() != QStringLiteral("Body")) clickSegment(pane, static_cast<int>(found - tabs.begin()));
        auto* body = qobject_cast<BodyViewTabController*>(pane.viewer(QStringLiteral("Body")));
        ASSERT_NE(body, nullptr);
        auto* hex = static_cast<HexViewerController*>(body->viewer(BodyViewer::hex));
        EXPECT_EQ(hex->noticeTitle()->text(), QStringLiteral("Body Not Kept"));
        // The sentence is in the past tense and speaks of the recording, so it stays true when the
        // session is opened where memory is plentiful.
        EXPECT_EQ(hex->noticeDetail()->text(),
                  QStringLiteral("Not kept for want of memory: memory was short when Tolvan recorded this flow."));
        saveGrab(&pane, QStringLiteral("MessagePane.restoredNotKept.%1").arg(side == Side::request ? "request" : "response"));
    }
}

// The Body tab follows a body that still arrives, also what another reader read before the pane
// looked.
TEST_F(MessagePane, TheBodyTabFollowsAnArrivingBodyWhoeverReadItFirst) {
    struct Case {
        const char* what;
        bool keptOnceBytesCame; // the hex viewer reads them as the body begins to be kept
        bool copiedBetweenLooks; // the raw response is copied after more came
    };
    const Case cases[] = {
        {"kept once bytes had come", true, false},
        {"copied between two looks", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageViewController pane(Side::response, SingleMainControllerRole::mainView);
        pane.resize(700, 300);
        pane.show();
        auto resp = response(Headers{{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}});
        pane.setFlow(flow(request(), resp));
        auto* body = qobject_cast<BodyViewTabController*>(pane.viewer(QStringLiteral("Body")));
        ASSERT_NE(body, nullptr);
        auto* textViewer = static_cast<TextViewerController*>(body->viewer(BodyViewer::text));
        // Gives a marker text unless the text viewer is visible and in its large-text mode, so the
        // waits below also cover the time until the pane has switched to it, without reading a
        // view that is not in use.
        const auto shownText = [&] {
            if (!textViewer->isVisible() || !textViewer->isShowingLargeText()) return std::string("(not shown)");
            return std::string(textViewer->largeTextView()->text());
        };

        // As the store takes the body up: kept, then streamed on.
        auto arriving = std::make_shared<CoreTolvan::ArrivingBody>();
        const auto arrive = [&](std::string_view piece) { arriving->append(bytes(piece)); };
        const auto keep = [&] {
            resp->setArrivingBody(arriving);
            resp->setStreaming(true);
        };
        // In the first case bytes are already there when the response gets the body, so they come
        // with the first look. In the second the pane meets an empty body and learns of the bytes
        // later.
        if (c.keptOnceBytesCame) {
            arrive("first words\n");
            keep();
        } else {
            keep();
            arrive("first words\n");
        }
        EXPECT_TRUE(waitFor([&] { return shownText() == "first words\n"; })) << shownText();

        arrive("more words\n");
        // Reads the body through another reader at a moment when the pane may not have seen "more
        // words" yet. Copying must not use up what the pane still has to show.
        if (c.copiedBetweenLooks) {
            const auto copied = TCPExporter::responseText(*resp);
            const std::string text(copied.begin(), copied.end());
            // The blank line ends the head. The body follows it directly, as plain text, although
            // the headers name a chunked transfer.
            EXPECT_NE(text.find("\r\n\r\nfirst words\nmore words\n"), std::string::npos) << text;
        }
        // The view must hold both pieces: a pane that replaced its text by the latest piece, or
        // skipped the one read by the copy, would never get here.
        EXPECT_TRUE(waitFor([&] { return shownText() == "first words\nmore words\n"; })) << shownText();
        // Nothing has ended the body, so the pane must still be waiting for more.
        EXPECT_TRUE(pane.isFollowingArrivals());
        saveGrab(&pane, QStringLiteral("MessagePane.followsArrivals.%1").arg(c.keptOnceBytesCame ? "kept" : "copied"));
    }
}

TEST_F(MessagePane, ComposerAndResponseTabs) {
    MessageViewController composer(Side::request, SingleMainControllerRole::composer);
    // The composer role creates three viewers, those a request can be edited with; there is no
    // Cookie, Code or Raw tab.
    EXPECT_EQ(composer.contentViewControllers().size(), 3u);
    auto composed = flow(request("http://", {}, "GET"));
    // Set before the flow is handed to the pane. The request has no headers, no query and no body,
    // yet all three tabs are supported, because in a flow being composed they are there to be
    // filled.
    composed->setEditing(composing());
    composer.setFlow(composed);
    EXPECT_EQ(composer.supportedTabs(), (std::vector<QString>{"Body", "URL Query", "Headers"}));

    MessageViewController responsePane(Side::response, SingleMainControllerRole::mainView);
    auto webSocket = FlowWebSocket::make();
    auto upgraded = flow(request("http://example.test/socket"), webSocketResponse(webSocket));
    responsePane.setFlow(upgraded);
    ASSERT_FALSE(responsePane.supportedTabs().empty());
    // WebSocket comes before the other tabs of an upgraded response, and so is also the one
    // selected by default.
    EXPECT_EQ(responsePane.supportedTabs().front(), QStringLiteral("WebSocket"));
    EXPECT_EQ(responsePane.selectedTab(), QStringLiteral("WebSocket"));

    // No supported tab at all: no segment, no option view.
    responsePane.setFlow(flow(request()));
    // The flow has a request but no response, and this pane shows the response side.
    EXPECT_TRUE(responsePane.supportedTabs().empty());
    EXPECT_EQ(responsePane.tabSegControl()->segmentCount(), 0);
    EXPECT_FALSE(responsePane.selectedTab());
}

// An invalid entry in the headers has to stop the edit from going on even when the user is looking
// at another tab, so the pane must ask more than the selected viewer.
TEST_F(MessagePane, ValidationAsksTheHeadersTabWhileAnotherIsSelected) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "text/plain"}}, "POST");
    setBody(*req, "body");
    auto flowed = flow(req);
    flowed->setEditing(breakOnRequest());
    MessageViewController pane(Side::request, SingleMainControllerRole::mainView);
    pane.show();
    pane.setFlow(flowed);
    EXPECT_TRUE(pane.validateEditing());
    auto* headers = static_cast<FormViewerController*>(pane.viewer(QStringLiteral("Headers")));
    // A value with an empty name cannot be sent as a header field. The rows are changed directly
    // in the editor, which leaves Body selected.
    headers->editor()->setItems({{QStringLiteral(""), QStringLiteral("value")}});
    // Makes sure the refusal below comes from a tab in the background; with Headers selected it
    // would prove nothing.
    ASSERT_EQ(pane.selectedTab(), QStringLiteral("Body"));
    EXPECT_FALSE(pane.validateEditing());
    // The refusal may put up a message box below the pane. It is closed here so that it is not
    // left open when the test ends.
    if (auto* alert = pane.findChild<QMessageBox*>()) alert->accept();
}

// The request's Raw tab shows, and copies, the request line with its target as it went to the
// server: path and query as written, escapes kept.
TEST_F(MessagePane, TheRawTabShowsAndCopiesTheRequestTargetAsItWent) {
    auto core = TolvanWindowTest::makeListeningCore();
    // The origin sends back the target it received, so the body curl gets shows whether the proxy
    // passed the target on unchanged.
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "target " + request.target, {{"Content-Type", "text/plain"}});
    });
    // Targets that decoding and encoding again would change: %26 and %3D are "&" and "=" inside a
    // value, %C3%BC is a two-byte UTF-8 letter, "+" could turn into %20, and the name list occurs
    // twice. The second has an escape in its path.
    const std::vector<std::string> targets{"/api/echo?q=a+b%26c%3D%C3%BC&list=1&list=2", "/a%20b"};
    for (const auto& target : targets) {
        TolvanTest::CurlRequest fetch;
        fetch.url = origin.url(target);
        fetch.proxy = TolvanWindowTest::proxyAddress(*core);
        const auto result = TolvanTest::performCurl(fetch);
        ASSERT_EQ(result.body, "target " + target) << "the origin got the target as written";
    }
    const auto& store = core->store();
    // curl returning does not mean that the store has finished recording, so wait until both flows
    // are there and have reached the end of their response.
    ASSERT_TRUE(waitFor([&] {
        const auto flows = store.flows().values();
        return flows.size() == targets.size() &&
               std::all_of(flows.begin(), flows.end(), [](const auto& f) { return f->status() == Flow::Status::responseEnd; });
    }, 30s));

    MessageViewController pane(Side::request, SingleMainControllerRole::mainView);
    pane.resize(700, 260);
    pane.show();
    pane.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pane));
    auto* raw = static_cast<CodeViewController*>(pane.viewer(QStringLiteral("Raw")));
    // flows[i] is taken to belong to targets[i]: the requests were made one after the other, so
    // the store holds them in that order.
    const auto flows = store.flows().values();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        pane.setFlow(flows[i]);
        const auto& tabs = pane.supportedTabs();
        const auto rawTab = std::find(tabs.begin(), tabs.end(), QStringLiteral("Raw"));
        ASSERT_NE(rawTab, tabs.end());
        clickSegment(pane, static_cast<int>(rawTab - tabs.begin()));
        ASSERT_EQ(pane.selectedTab(), QStringLiteral("Raw"));
        // A client sends a proxy the full URL in its request line; the line expected here has the
        // path and query alone, as the origin receives it.
        const std::string line = "GET " + targets[i] + " HTTP/1.1\r\n";
        ASSERT_TRUE(waitFor([&] { return raw->codeView()->utf8Text().starts_with(line); })) << raw->codeView()->utf8Text();
        saveGrab(&pane, QStringLiteral("MessagePane.raw%1").arg(i));

        // Cleared in each round, so that a copy that did not happen cannot pass on the text of an
        // earlier one.
        QApplication::clipboard()->clear();
        raw->codeView()->setFocus();
        QTest::keyClick(raw->codeView(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(raw->codeView(), Qt::Key_C, Qt::ControlModifier);
        // The expected line includes its CR and LF, so the copied text must keep the line ends as
        // well.
        EXPECT_TRUE(QApplication::clipboard()->text().toStdString().starts_with(line)) << "copied as shown";
    }
    core->stopProxy();
}

// Exchanges recorded through the real proxy, each shown in a pane as a user would see it.
TEST_F(MessagePane, ExchangesRecordedThroughTheProxy) {
    // With the outline opened to its full depth its row count is known in advance, which the check
    // for 8 rows below depends on. TearDown removes the setting.
    Settings::standard()->setValue(DefaultsKeys::jsonViewAutoExpansion, JsonViewAutoExpansion::recursively);
    auto core = TolvanWindowTest::makeListeningCore();
    const std::string proxy = TolvanWindowTest::proxyAddress(*core);
    const std::string png = pngBytes();
    // The handler refers to png, declared above, which therefore outlives the origin. A target
    // that names neither /json nor /png gets the gzip reply.
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest& request) {
        if (request.target.find("/json") != std::string::npos)
            return TolvanTest::Reply::fixed(200, R"({"name":"tolvan","list":[1,2,3],"nested":{"ok":true}})",
                                            {{"Content-Type", "application/json"}, {"Set-Cookie", "session=abc; Path=/"}});
        if (request.target.find("/png") != std::string::npos)
            return TolvanTest::Reply::fixed(200, png, {{"Content-Type", "image/png"}});
        return TolvanTest::Reply::gzip(200, "compressed words, sent gzip", {{"Content-Type", "text/plain"}});
    });
    for (const char* path : {"/json", "/png", "/gzip"}) {
        TolvanTest::CurlRequest fetch;
        fetch.url = origin.url(path);
        fetch.proxy = proxy;
        // With the client's Accept-Encoding the proxy records the body decoded.
        fetch.headers = {"Accept-Encoding: gzip"};
        ASSERT_EQ(TolvanTest::performCurl(fetch).status, 200) << path;
    }
    TolvanTest::WebSocketRelayPeer server(TolvanTest::webSocketRelayPeerScript(), {"server"});
    // The client needs this port for its URL, so the server has to be listening first. A port of 0
    // means that it did not start.
    const std::uint16_t serverPort = server.waitForPort();
    ASSERT_NE(serverPort, 0);
    // std::get throws if the proxy is in another state, so the test ends here instead of going on
    // with no port.
    const auto listening = std::get<QuorvelCore::ProxyStatus::Listening>(core->proxyStatus().value);
    TolvanTest::WebSocketRelayPeer client(
        TolvanTest::webSocketRelayPeerScript(),
        {"client", "ws://127.0.0.1:" + std::to_string(serverPort) + "/socket", "--proxy", std::to_string(listening.port)});
    ASSERT_TRUE(client.waitFor("open"));
    // This message arrives before the client has sent anything. With the client's own and the one
    // waited for after it, at least three messages have been relayed, the number checked at the
    // end.
    ASSERT_TRUE(client.waitFor("message"));
    client.send({{"send", "hello from the client"}});
    ASSERT_TRUE(client.waitFor("message"));
    // The code and reason given here return in the state text checked at the end, "Closed by
    // client with code: 1000 Reason: done."
    client.send({{"close", 1000}, {"reason", "done"}});
    ASSERT_TRUE(client.waitFor("close"));

    auto& store = core->store();
    // Flows are found by the end of their URL, since the ports in front of it differ from run to
    // run. The first match is returned, or null if the flow is not there yet.
    auto flowEnding = [&](const std::string& suffix) -> std::shared_ptr<Flow> {
        for (const auto& flow : store.flows().values()) {
            const std::string& url = flow->request()->urlString();
            // The length is compared first because the sizes are unsigned: for a URL shorter than
            // the suffix the subtraction would wrap around to a huge position.
            if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0)
                return flow;
        }
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] {
        auto socket = flowEnding("/socket");
        for (const char* path : {"/json", "/png", "/gzip"}) {
            auto flow = flowEnding(path);
            if (!flow || flow->status() != Flow::Status::responseEnd) return false;
        }
        // A WebSocket flow ends in a status of its own, not in responseEnd, so it is checked apart
        // from the three others.
        return socket && socket->status() == Flow::Status::webSocketClose;
    }, 30s));

    MessageViewController pane(Side::response, SingleMainControllerRole::mainView);
    pane.resize(700, 360);
    pane.show();
    // Fetched once: the pane keeps its viewers while the flows change, so this pointer serves for
    // the JSON, the picture and the text.
    auto* body = static_cast<BodyViewTabController*>(pane.viewer(QStringLiteral("Body")));

    pane.setFlow(flowEnding("/json"));
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("Body"));
    EXPECT_EQ(body->selectedViewer(), BodyViewer::json);
    auto* json = static_cast<JSONViewerController*>(body->viewer(BodyViewer::json));
    // Eight rows: the outer object, name, list, the three numbers in list, nested and its ok. With
    // a collapsed outline there would be fewer.
    ASSERT_TRUE(waitFor([&] { return json->outlineController()->model()->rowCount() == 8; }));
    EXPECT_NE(std::find(pane.supportedTabs().begin(), pane.supportedTabs().end(), QStringLiteral("Cookie")),
              pane.supportedTabs().end());
    saveGrab(&pane, QStringLiteral("MessagePane.json"));

    pane.setFlow(flowEnding("/png"));
    EXPECT_EQ(body->selectedViewer(), BodyViewer::image);
    auto* image = static_cast<ImageViewController*>(body->viewer(BodyViewer::image));
    // The picture may appear after setFlow has returned, hence the wait; its size is the one given
    // in pngBytes.
    ASSERT_TRUE(waitFor([&] { return image->imageView()->image().size() == QSize(32, 20); }));
    saveGrab(&pane, QStringLiteral("MessagePane.png"));

    pane.setFlow(flowEnding("/gzip"));
    EXPECT_EQ(body->selectedViewer(), BodyViewer::text);
    auto* text = static_cast<TextViewerController*>(body->viewer(BodyViewer::text));
    // The origin sent this body compressed. The viewer has the plain words, and has them at once,
    // without a wait.
    EXPECT_EQ(text->codeView()->utf8Text(), "compressed words, sent gzip");
    saveGrab(&pane, QStringLiteral("MessagePane.gzip"));

    pane.setFlow(flowEnding("/socket"));
    EXPECT_EQ(pane.selectedTab(), QStringLiteral("WebSocket"));
    auto* socket = static_cast<WebSocketViewerController*>(pane.viewer(QStringLiteral("WebSocket")));
    EXPECT_GE(socket->messageTableController()->model()->rowCount(), 3);
    EXPECT_EQ(socket->stateText()->text(), QStringLiteral("Closed by client with code: 1000 Reason: done."));
    saveGrab(&pane, QStringLiteral("MessagePane.webSocket"));
    core->stopProxy();
}

} // namespace
