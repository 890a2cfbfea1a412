// The filter bar in the main window, clicked as a user clicks it, over flows that crossed the
// proxy: plain HTTP, intercepted HTTPS and WebSocket, to an origin of many content types.

#include "Quorvel/Controllers/FilterBar/FilterBarController.h"
#include "Quorvel/Core/FileTypeFilter.h"
#include "Quorvel/Core/ProtocolFilter.h"
#include "tests/Quorvel/Controllers/Sidebar/SidebarTesting.h"

#include <QTest>

#include <future>
#include <QToolBar>
#include <QToolButton>

using namespace SidebarTesting;
using TolvanWindowTest::saveGrab;
using Key = FlowStore::FilterRegionKey;
using Urls = std::set<std::string>;

namespace {

// Clicks the filter bar's own buttons and compares three views of the result: which buttons are
// on, which filter regions the store holds, and which flows are listed. sendTraffic puts eleven
// known flows into the store, so a test can name the URLs or the count it expects after a click.
// Buttons are found through the controller's arrays by enum value, while the on-state is read back
// from the toolbar itself. Within a test each click acts on the state the one before it left, so
// the steps cannot be reordered or dropped singly.
class FilterBarTest : public WindowFixture {
protected:
    FilterBarController& bar() { return controller->filterBarController(); }
    // The enum's value is the index, so the controller's array has to keep its buttons in the
    // order of the enum's values; otherwise the tests would click a neighbour.
    QToolButton* protocolButton(FlowProtocol protocol) {
        return bar().protocolButtons()[static_cast<std::size_t>(protocol)];
    }
    QToolButton* fileTypeButton(FileType type) { return bar().fileTypeButtons()[static_cast<std::size_t>(type)]; }
    void click(QToolButton* button, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(button, Qt::LeftButton, modifiers);
    }
    // The titles of the buttons that are on, in bar order.
    std::vector<QString> checked() {
        std::vector<QString> titles;
        for (QAction* item : bar().toolbar()->actions()) {
            auto* button = qobject_cast<QToolButton*>(bar().toolbar()->widgetForAction(item));
            // A separator's widget is not a QToolButton: the cast gives null and the loop passes
            // over it.
            if (button && button->isChecked()) titles.push_back(button->text());
        }
        return titles;
    }
    // A key that is missing is how the tests read "this group does not filter".
    bool hasRegion(Key key) { return store().selectedFilters().count(key) != 0; }

    // Plain HTTP of every type, intercepted HTTPS JSON and CSS, and one WebSocket.
    void sendTraffic() {
        // Seven flows, all by plain HTTP. The ASSERT macros return from the function they stand
        // in, so this helper returns void.
        for (const char* path : {"/page.html", "/data.json", "/style.css", "/logo.png", "/feed.xml", "/clip.mp4", "/notes.txt"}) {
            ASSERT_EQ(get(origin.url(path)).status, 200) << path;
        }
        for (const char* path : {"/secure.json", "/secure.css", "/secure.html"}) {
            const auto result = getThroughTunnel(tlsOrigin.url(path));
            ASSERT_EQ(result.status, 200) << path << " " << result.error;
        }
        TolvanTest::WebSocketRelayPeer server(TolvanTest::webSocketRelayPeerScript(), {"server"});
        // Port 0 stands for a server that did not come up.
        const std::uint16_t port = server.waitForPort();
        ASSERT_NE(port, 0);
        TolvanTest::WebSocketRelayPeer client(TolvanTest::webSocketRelayPeerScript(),
                                              {"client", "ws://127.0.0.1:" + std::to_string(port) + "/socket", "--proxy",
                                               proxy().substr(proxy().rfind(':') + 1)});
        ASSERT_TRUE(client.waitFor("open"));
        client.send({{"close", 1000}, {"reason", "done"}});
        ASSERT_TRUE(client.waitFor("close"));
        // 7 plain, 3 through the tunnel and 1 WebSocket make 11; the counts in the tests below
        // rest on this sum.
        ASSERT_TRUE(waitForFlows(11));
        // The address is taken from the recorded flow, not built from the port, since the tests
        // compare it with what the list shows.
        for (const auto& flow : store().flows().values()) {
            if (flow->response() && flow->response()->webSocket()) webSocketUrl = flow->request()->urlString();
        }
        // rfind with position 0 is a test for a prefix. It also fails when no WebSocket flow was
        // found, as the string is then still empty.
        ASSERT_EQ(webSocketUrl.rfind("ws", 0), 0u) << webSocketUrl;
    }

    // Empty until sendTraffic has run.
    std::string webSocketUrl;
};

} // namespace

TEST_F(FilterBarTest, TheBarStartsAtAllUnderTheToolbarWithItsButtonsInOrder) {
    QToolBar* strip = bar().toolbar();
    EXPECT_EQ(controller->window()->toolBarArea(strip), Qt::TopToolBarArea);
    // A break before the strip makes it start a row of its own below the main toolbar.
    EXPECT_TRUE(controller->window()->toolBarBreak(strip));
    EXPECT_FALSE(strip->isMovable());
    std::vector<QString> order;
    for (QAction* item : strip->actions()) {
        auto* button = qobject_cast<QToolButton*>(strip->widgetForAction(item));
        // A separator is written as "|", so the place where the two groups meet is checked along
        // with the titles; its null button is not touched.
        order.push_back(item->isSeparator() ? QStringLiteral("|") : button->text());
    }
    EXPECT_EQ(order, (std::vector<QString>{"All", "Plain HTTP", "HTTPS", "WebSocket", "|", "HTML", "Image", "JS", "CSS",
                                           "JSON", "XML", "Media"}));
    EXPECT_EQ(checked(), std::vector<QString>{"All"});
    for (QToolButton* button : bar().fileTypeButtons()) EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(hasRegion(Key::filterBarProtocol));
    EXPECT_FALSE(hasRegion(Key::filterBarFileType));
    EXPECT_FALSE(hasRegion(Key::filterBarIsImported));
    saveGrab(controller->window(), QStringLiteral("window"));
}

// Choices within a group widen the list and the two groups narrow each other, which the steps show
// by the URLs left after each click.
TEST_F(FilterBarTest, PlainClicksReplaceAGroupsChoiceAndCtrlClicksAddAndRemove) {
    sendTraffic();
    const auto secure = [&](const char* path) { return tlsOrigin.url(path); };
    const auto plain = [&](const char* path) { return origin.url(path); };

    click(protocolButton(FlowProtocol::https));
    EXPECT_EQ(bar().selection(), FilterBarController::Selection(FilterBarController::NotAll{{FlowProtocol::https}, {}, {}}));
    EXPECT_EQ(checked(), std::vector<QString>{"HTTPS"});
    // The listed URLs alone would not tell which filter picked them, so the region's one filter is
    // also checked for its class.
    ASSERT_EQ(store().selectedFilters().at(Key::filterBarProtocol).size(), 1u);
    EXPECT_NE(dynamic_cast<ProtocolFilter*>(store().selectedFilters().at(Key::filterBarProtocol)[0].get()), nullptr);
    EXPECT_FALSE(hasRegion(Key::filterBarFileType));
    EXPECT_EQ(listedSet(), (Urls{secure("/secure.json"), secure("/secure.css"), secure("/secure.html")}));

    // The other group keeps its choice: HTTPS stays on, and the three secure flows shrink to the
    // JSON one.
    click(fileTypeButton(FileType::json));
    EXPECT_EQ(checked(), (std::vector<QString>{"HTTPS", "JSON"}));
    EXPECT_EQ(listedSet(), (Urls{secure("/secure.json")}));
    click(fileTypeButton(FileType::css));
    EXPECT_EQ(checked(), (std::vector<QString>{"HTTPS", "CSS"}));
    EXPECT_EQ(listedSet(), (Urls{secure("/secure.css")}));

    // Now HTTP or HTTPS, and CSS: /secure.css and /style.css pass, while /page.html has the right
    // protocol and the wrong type.
    click(protocolButton(FlowProtocol::http), Qt::ControlModifier);
    EXPECT_EQ(checked(), (std::vector<QString>{"Plain HTTP", "HTTPS", "CSS"}));
    EXPECT_EQ(listedSet(), (Urls{secure("/secure.css"), plain("/style.css")}));
    saveGrab(bar().toolbar(), QStringLiteral("http-https-css"));

    // A plain click on the only chosen file type changes nothing; a Ctrl-click takes it away.
    click(fileTypeButton(FileType::css));
    EXPECT_EQ(checked(), (std::vector<QString>{"Plain HTTP", "HTTPS", "CSS"}));
    click(fileTypeButton(FileType::css), Qt::ControlModifier);
    EXPECT_EQ(checked(), (std::vector<QString>{"Plain HTTP", "HTTPS"}));
    EXPECT_FALSE(hasRegion(Key::filterBarFileType));
    // Both protocols and no file type: 7 + 3 = 10 of the 11 flows.
    EXPECT_EQ(listed().size(), 10u) << "everything but the WebSocket";
    click(protocolButton(FlowProtocol::http), Qt::ControlModifier);
    click(protocolButton(FlowProtocol::https), Qt::ControlModifier);
    EXPECT_EQ(checked(), std::vector<QString>{"All"}) << "nothing left chosen is All";
    EXPECT_FALSE(hasRegion(Key::filterBarProtocol));
    EXPECT_EQ(listed().size(), 11u);
}

// The choice of a file type and its effect are separate here: the button stays on while its region
// is gone from the store.
TEST_F(FilterBarTest, WebSocketAloneSetsTheFileTypesAsideUntilAnotherProtocolJoins) {
    sendTraffic();
    click(fileTypeButton(FileType::html));
    EXPECT_EQ(listedSet(), (Urls{origin.url("/page.html"), tlsOrigin.url("/secure.html")}));
    click(protocolButton(FlowProtocol::webSocket));
    EXPECT_EQ(checked(), (std::vector<QString>{"WebSocket", "HTML"})) << "the file type stays chosen";
    for (QToolButton* button : bar().fileTypeButtons()) EXPECT_FALSE(button->isEnabled());
    // Were the region still there, the WebSocket flow would also have to pass as HTML to be
    // listed.
    EXPECT_FALSE(hasRegion(Key::filterBarFileType));
    EXPECT_EQ(listed(), std::vector<std::string>{webSocketUrl});
    saveGrab(bar().toolbar(), QStringLiteral("websocket-only"));

    // HTML applies again without a click of its own, and it now keeps the WebSocket flow out
    // although its protocol is still chosen.
    click(protocolButton(FlowProtocol::https), Qt::ControlModifier);
    for (QToolButton* button : bar().fileTypeButtons()) EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(hasRegion(Key::filterBarFileType));
    EXPECT_EQ(listedSet(), (Urls{tlsOrigin.url("/secure.html")}));

    // All clears every region from any state.
    click(bar().allFilterButton());
    EXPECT_EQ(checked(), std::vector<QString>{"All"});
    EXPECT_FALSE(hasRegion(Key::filterBarProtocol));
    EXPECT_FALSE(hasRegion(Key::filterBarFileType));
    EXPECT_EQ(listed().size(), 11u);
    // A click on All while at All leaves it on.
    click(bar().allFilterButton());
    EXPECT_EQ(checked(), std::vector<QString>{"All"});
}

TEST_F(FilterBarTest, AFlowJoinsAFileTypeWhenItsResponseHeadArrives) {
    click(fileTypeButton(FileType::json));
    // get() returns only with the answer, so it runs on another thread while this one looks at the
    // flow that is still waiting.
    auto pending = std::async(std::launch::async, [&] { return get(origin.url("/slow.json")); });
    // The store is asked, not the list: the JSON filter keeps the flow out of the list at this
    // point.
    ASSERT_TRUE(waitFor([&] { return store().flows().count() == 1; }));
    EXPECT_FALSE(store().flows().values().front()->response());
    EXPECT_TRUE(listed().empty()) << "no response head yet: no file type";
    EXPECT_EQ(pending.get().status, 200);
    ASSERT_TRUE(waitFor([&] { return listed().size() == 1; }));
    EXPECT_EQ(listed().front(), origin.url("/slow.json"));
}

// /c.txt is fetched too but expected under none of the types clicked, so plain text must not slip
// into one of them.
TEST_F(FilterBarTest, TheMimeTableDecidesTheFileType) {
    for (const char* path : {"/a.html", "/b.svg", "/c.txt", "/d.mp4", "/e.js", "/f.xml"}) ASSERT_EQ(get(origin.url(path)).status, 200);
    ASSERT_TRUE(waitForFlows(6));
    struct Case {
        FileType type;
        Urls urls;
    };
    // The empty CSS case shows that a type without flows lists nothing, rather than falling back
    // to everything.
    const Case cases[] = {
        {FileType::html, {origin.url("/a.html")}}, {FileType::image, {origin.url("/b.svg")}},
        {FileType::media, {origin.url("/d.mp4")}}, {FileType::js, {origin.url("/e.js")}},
        {FileType::xml, {origin.url("/f.xml")}},   {FileType::css, {}},
    };
    for (const auto& c : cases) {
        // A plain click replaces the type chosen by the case before, so no step back to All is
        // needed.
        click(fileTypeButton(c.type));
        EXPECT_EQ(listedSet(), c.urls) << rawValue(c.type);
    }
}
