// The inspector's sections over flows made from the model and over exchanges recorded through
// the real proxy: what each shows, when it hides, collapsing, tokens of saved filters, and the
// collapsed states kept in the session.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Controllers/Main/Single/Inspector/LabelledValueSections.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FilterSection.h"
#include "Quorvel/Controllers/Main/Single/Inspector/FlowInspectorViewController.h"
#include "Quorvel/Controllers/Main/Single/Inspector/LogSection.h"
#include "Quorvel/Controllers/Main/Single/Inspector/SelectableText.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowWebSocket.h"
#include "Quorvel/Core/PredicateFilter.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <future>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// Gathers the text of the lines that are not hidden, so one map comparison checks both which lines
// appear and what they say. A hidden line is absent from the map, while a shown line with an empty
// value stays in it as an empty string. isHidden() is the widget's own flag, not whether it is on
// screen, so it also serves for sections that were never shown.
template <typename Key>
std::map<Key, std::string> shownLines(InspectorSectionTable<Key>& table, std::initializer_list<Key> keys) {
    std::map<Key, std::string> lines;
    for (Key key : keys) {
        if (!table.line(key)->isHidden()) lines[key] = table.line(key)->valueLabel()->value().toStdString();
    }
    return lines;
}

// The stage in the error text follows how far the flow has got: no request body, then a request
// body, then a response without a body, then a response with one. The test moves one flow through
// these four states and sets the error again after each.
TEST(InspectorSections, ErrorSectionStagesAndStatus) {
    using Key = ErrorSection::Key;
    ErrorSection section;
    // Reads the table afresh on each call, so the checks below see the lines as the latest
    // setError left them.
    auto lines = [&] { return shownLines(*section.errorTable(), {Key::happenWhen, Key::description, Key::status}); };
    auto failed = flow(request());
    section.setFlow(failed);
    EXPECT_TRUE(section.isHidden()) << "no error";
    failed->setError(std::string("reset by peer"));
    EXPECT_FALSE(section.isHidden()) << "an error recorded while shown appears at once";
    EXPECT_EQ(lines(), (std::map<Key, std::string>{{Key::happenWhen, "Receving request from client"},
                                                   {Key::description, "reset by peer"}}));
    // An empty body is enough to move the stage on: what counts is that the request has a body,
    // not how long it is.
    setBody(*failed->request(), "");
    failed->setError(std::string("refused"));
    EXPECT_EQ(lines()[Key::happenWhen], "Establishing connection to server");
    auto gateway = response({}, 502);
    gateway->setReason("Bad Gateway");
    failed->setResponse(gateway);
    failed->setError(std::string("refused"));
    EXPECT_EQ(lines()[Key::happenWhen], "Receving response from client");
    EXPECT_EQ(lines()[Key::status], "502 Bad Gateway");
    // With an empty reason the status line is the bare code, "502", with no space left behind it.
    gateway->setReason("");
    setBody(*gateway, "x");
    failed->setError(std::string("late"));
    EXPECT_EQ(lines()[Key::happenWhen], "Closing the connection to server");
    EXPECT_EQ(lines()[Key::status], "502");
    section.setFlow(flow(request()));
    EXPECT_TRUE(section.isHidden());
}

TEST(InspectorSections, URLSectionLines) {
    using Key = URLSection::Key;
    const std::initializer_list<Key> all{Key::scheme,          Key::hostName, Key::port,  Key::pathName,
                                         Key::decodedPathName, Key::fileName, Key::search};
    struct {
        const char* url;
        std::map<Key, std::string> lines;
    } cases[] = {
        {"http://example.test:8080/a%20b/file.txt?q=1",
         {{Key::scheme, "http"}, {Key::hostName, "example.test"}, {Key::port, "8080"},
          {Key::pathName, "/a%20b/file.txt"}, {Key::decodedPathName, "/a b/file.txt"}, {Key::fileName, "file.txt"},
          {Key::search, "?q=1"}}},
        {"https://example.test/plain/", {{Key::scheme, "https"}, {Key::hostName, "example.test"},
                                         {Key::pathName, "/plain/"}, {Key::fileName, "plain"}}},
        {"http://", {{Key::scheme, "http"}, {Key::hostName, ""}}},
    };
    URLSection section;
    section.show();
    for (const auto& c : cases) {
        section.setFlow(flow(request(c.url)));
        EXPECT_FALSE(section.isHidden());
        EXPECT_EQ(shownLines(*section.errorTable(), all), c.lines) << c.url;
    }
    // A null flow hides the whole section, not just its lines.
    section.setFlow(nullptr);
    EXPECT_TRUE(section.isHidden());
    // A long URL wraps at any character and the line grows.
    auto* host = section.errorTable()->line(Key::pathName);
    section.setFlow(flow(request("http://example.test/" + std::string(300, 'x'))));
    // The height has to be asked for at the same width the section is given, because the wrapped
    // path makes it depend on the width.
    section.resize(260, section.heightForWidth(260));
    EXPECT_EQ(host->valueLabel()->wordWrapMode(), QTextOption::WrapAnywhere);
    // The path has no space to break at, so wrapping at words alone would leave it on one line.
    // More than three font heights proves that it really ran over several.
    EXPECT_GT(host->heightForWidth(260), 3 * host->valueLabel()->fontMetrics().height());
}

TEST(InspectorSections, ConnectionSectionReadsTheFirstFields) {
    using Key = ConnectionSection::Key;
    const std::initializer_list<Key> all{Key::clientAddress, Key::clientPort, Key::httpKeepAlive, Key::chunked,
                                         Key::compressed};
    ConnectionSection section;
    auto imported = flow(request());
    // A flow with no client address and no response shows "N/A" for address and port, and hides
    // the three lines that are read from a response's headers.
    section.setFlow(imported);
    EXPECT_EQ(shownLines(*section.table(), all),
              (std::map<Key, std::string>{{Key::clientAddress, "N/A"}, {Key::clientPort, "N/A"}}));
    // The first of two Connection fields decides: "Keep-Alive" before "close" gives "Yes". Case
    // does not matter, as "connection" and "CHUNKED" show, and a response with no Connection field
    // at all reads "No".
    struct {
        Headers headers;
        const char *keepAlive, *chunked, *compressed;
    } cases[] = {
        {{{"Connection", "Keep-Alive"}, {"Connection", "close"}}, "Yes", "No", "No"},
        {{{"connection", "close"}, {"Transfer-Encoding", "gzip, chunked"}}, "No", "No", "No"},
        {{{"Transfer-Encoding", "CHUNKED"}, {"Content-Encoding", "identity"}}, "No", "Yes", "Yes (identity)"},
    };
    for (const auto& c : cases) {
        // The response is replaced on the flow the section already holds, with no new setFlow, so
        // the section has to follow the flow's own changes.
        imported->setResponse(response(c.headers));
        auto lines = shownLines(*section.table(), all);
        EXPECT_EQ(lines[Key::httpKeepAlive], c.keepAlive);
        EXPECT_EQ(lines[Key::chunked], c.chunked);
        EXPECT_EQ(lines[Key::compressed], c.compressed);
    }
    // Unlike the URL section, this one keeps its lines when the flow goes away: all five from the
    // last case are still shown.
    section.setFlow(nullptr);
    EXPECT_EQ(shownLines(*section.table(), all).size(), 5u) << "no flow leaves the lines";
}

// The lines of what was not kept for want of memory come and go with the bodies and messages.
TEST(InspectorSections, ConnectionSectionSaysWhatWasNotKept) {
    using Key = ConnectionSection::Key;
    const std::initializer_list<Key> kept{Key::requestBody, Key::responseBody, Key::webSocketMessages};
    ConnectionSection section;
    auto recorded = flow(request());
    section.setFlow(recorded);
    // The body changes on a message whose flow is already in the section, so the line must appear
    // without another setFlow.
    recorded->request()->setBody(FlowHttpMessageBody::notKept());
    EXPECT_EQ(shownLines(*section.table(), kept),
              (std::map<Key, std::string>{{Key::requestBody, "Not kept for want of memory"}}));
    recorded->setResponse(response({}));
    recorded->response()->setBody(FlowHttpMessageBody::notKept());
    EXPECT_EQ(shownLines(*section.table(), kept).size(), 2u);
    // Replacing the request's body takes away its line alone; the response's line must stay.
    recorded->request()->setBody(FlowHttpMessageBody::streamed());
    EXPECT_EQ(shownLines(*section.table(), kept),
              (std::map<Key, std::string>{{Key::responseBody, "Not kept for want of memory"}}))
        << "a streamed body is another thing";

    auto webSocket = FlowWebSocket::make();
    // The new response takes the place of the one whose body was not kept, so that line goes too.
    // The socket has no count yet, which leaves none of the three lines.
    recorded->setResponse(Flow::HttpResponse::make(101, {}, "Switching Protocols", "HTTP/1.1", webSocket));
    EXPECT_TRUE(shownLines(*section.table(), kept).empty());
    // The count is set on the socket, not on the flow, and must still reach the section. The line
    // quotes the number, here 3.
    webSocket->setMessagesNotKept(3);
    EXPECT_EQ(shownLines(*section.table(), kept),
              (std::map<Key, std::string>{{Key::webSocketMessages, "3 not kept for want of memory"}}));
}

// The section stays hidden with no flow and with a flow that has no log lines; the first append to
// the selected flow brings it up.
TEST(InspectorSections, LogSectionJoinsTheLines) {
    LogSection section;
    EXPECT_TRUE(section.isHidden());
    auto logged = flow(request());
    section.setFlow(logged);
    EXPECT_TRUE(section.isHidden());
    logged->appendLogs(Flow::Log::makeLogs({"[URL Rewrite] one", "[Map Local] two\nlines"}));
    EXPECT_FALSE(section.isHidden());
    // Entries are joined with one line feed, and a line feed inside an entry is kept, so these two
    // entries fill three lines.
    EXPECT_EQ(section.logTextField()->value(), "[URL Rewrite] one\n[Map Local] two\nlines");
    logged->appendLogs(Flow::Log::makeLogs({"three"}));
    // The line feed in the expected ending shows that the new entry came after the older text and
    // did not replace it.
    EXPECT_TRUE(section.logTextField()->value().endsWith("\nthree"));
    EXPECT_TRUE(section.logTextField()->isReadOnly());
}

TEST(InspectorSections, CollapsingKeepsTheTitleOverTheSeparator) {
    LogSection section;
    auto logged = flow(request());
    logged->appendLogs(Flow::Log::makeLogs({"a line"}));
    section.setFlow(logged);
    section.resize(300, 200);
    section.show();
    auto* title = section.titleView();
    EXPECT_TRUE(title->toggleButton()->isHidden()) << "the button shows on hover only";
    // Hovering is played by sending the enter event straight to the title, so the test does not
    // depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(title, &enter);
    EXPECT_FALSE(title->toggleButton()->isHidden());
    EXPECT_EQ(title->toggleButton()->text(), "Hide");
    title->toggleButton()->click();
    EXPECT_TRUE(section.contentView()->isHidden());
    EXPECT_EQ(title->toggleButton()->text(), "Show");
    // Collapsed, the section asks for the title's height and one pixel more for the separator, so
    // nothing of the content's height may remain in the hint.
    EXPECT_EQ(section.sizeHint().height(), InspectorSectionView::titleHeight + 1);
    title->toggleButton()->click();
    EXPECT_FALSE(section.contentView()->isHidden());
    // This is a lower bound and not an exact height, because the height of the text depends on the
    // font.
    EXPECT_GT(section.sizeHint().height(), InspectorSectionView::titleHeight + 1 + 4 + 8);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(title, &leave);
    EXPECT_TRUE(title->toggleButton()->isHidden());
}

// Joins a listening core, used as the proxy, to an origin server with fixed answers. fetch() sends
// a request through the one to the other and returns the flow the core recorded. The fixture is
// built anew for each test, so each starts with its own core and origin.
class InspectorThroughProxy : public ::testing::Test {
protected:
    void SetUp() override { core = TolvanWindowTest::makeListeningCore(); }
    std::shared_ptr<Flow> fetch(const std::string& path) {
        // The count before the request tells the new flow from those of earlier fetches.
        const std::size_t before = core->store().flows().count();
        TolvanTest::CurlRequest get;
        get.url = origin.url(path);
        get.proxy = TolvanWindowTest::proxyAddress(*core);
        const auto result = TolvanTest::performCurl(get);
        EXPECT_EQ(result.code, 0) << result.error;
        std::shared_ptr<Flow> recorded;
        // Two things are waited for: the store must grow, and its last flow must reach the end of
        // its response. Without the second a test could read headers or a body still on their way.
        // Taking the last flow relies on requests being made one at a time.
        EXPECT_TRUE(waitFor([&] {
            if (core->store().flows().count() <= before) return false;
            recorded = core->store().flows().values().back();
            return recorded->status() == Flow::Status::responseEnd;
        }));
        return recorded;
    }

    // Targets other than "/chunked" and "/gzip", such as "/a" and "/b", get the plain answer. The
    // chunked one carries a Connection field so that the keep-alive line has something to read.
    TolvanTest::OriginServer origin{[](const TolvanTest::ReceivedRequest& request) {
        if (request.target == "/chunked") {
            return TolvanTest::Reply::chunked(200, {"a", "b"}, {{"Connection", "keep-alive"}});
        }
        if (request.target == "/gzip") return TolvanTest::Reply::gzip(200, "zipped", {{"Content-Type", "text/plain"}});
        return TolvanTest::Reply::fixed(200, "plain", {{"Content-Type", "text/plain"}});
    }};
    // Empty until SetUp. Being declared after the origin, it is destroyed before it, so the proxy
    // is gone by the time the server it connects to goes down.
    std::unique_ptr<QuorvelCore> core;
};

TEST_F(InspectorThroughProxy, RecordedExchangesAndSavedFilterTokens) {
    FlowInspectorViewController inspector(*core);
    inspector.resize(320, 520);
    inspector.show();
    auto chunked = fetch("/chunked");
    inspector.setFlow(chunked);
    // The cast is unchecked, so the identifier and the section's type have to be changed together.
    auto* connection = static_cast<ConnectionSection*>(inspector.section("connection"));
    using Key = ConnectionSection::Key;
    auto lines = shownLines(*connection->table(), {Key::clientAddress, Key::httpKeepAlive, Key::chunked, Key::compressed});
    EXPECT_EQ(lines[Key::clientAddress], "127.0.0.1");
    EXPECT_EQ(lines[Key::httpKeepAlive], "Yes");
    EXPECT_EQ(lines[Key::chunked], "Yes");
    EXPECT_EQ(lines[Key::compressed], "No");
    auto zipped = fetch("/gzip");
    inspector.setFlow(zipped);
    lines = shownLines(*connection->table(), {Key::chunked, Key::compressed});
    EXPECT_EQ(lines[Key::compressed], "Yes (gzip)");

    // Tokens follow the saved filters: a match, a rename, a second filter, a removal.
    auto* filters = static_cast<FilterSection*>(inspector.section("filter"));
    EXPECT_EQ(filters->switchView()->visibleKey(), FilterSection::Tab::empty);
    auto& container = core->predicateFilterContainer();
    // The filter compares the request's path with "/gzip", which the flow now selected matches.
    auto gzipFilter = std::make_shared<PredicateFilterContainerItem>(
        "Zipped", std::make_shared<PredicateFilter>(
                      core->sharedStore(),
                      Predicate::andPredicate({Predicate::comparison(
                          Predicate::Expression::keyPath("request.url.path"), Predicate::OperatorType::equalTo,
                          Predicate::Expression::constant(PredicateValue::text("/gzip")))})));
    container.setChildren({gzipFilter});
    // The match is waited for, while the rename and the removal further down are checked at once
    // and so must have taken effect when their calls return.
    ASSERT_TRUE(waitFor([&] { return filters->switchView()->visibleKey() == FilterSection::Tab::filterList; }));
    ASSERT_EQ(filters->textView()->cells().size(), 1u);
    // Kept to compare with the width after the rename, when the cell is fetched from the text view
    // again.
    const qreal shortWidth = filters->textView()->cells()[0]->cellSize().width();
    gzipFilter->setName("Compressed bodies");
    ASSERT_EQ(filters->textView()->cells().size(), 1u);
    EXPECT_EQ(filters->textView()->cells()[0]->item()->name(), "Compressed bodies");
    // The token is measured again for its new name, so the capsule holds the whole text.
    EXPECT_GT(filters->textView()->cells()[0]->cellSize().width(), shortWidth + 40);
    saveGrab(&inspector, QStringLiteral("Inspector.recorded"));
    container.setChildren({});
    EXPECT_EQ(filters->switchView()->visibleKey(), FilterSection::Tab::empty);

    // A double-click on a token sends the filter command with the token.
    container.setChildren({gzipFilter});
    // Accepts a single command and keeps the item of the cell that sent it. For a sender of
    // another type the cast gives null and the item stays empty, which the final comparison would
    // catch.
    struct Receiver : CommandTarget {
        std::shared_ptr<PredicateFilterContainerItem> item;
        bool canPerform(const QString& command) const override { return command == "handleFilterCellAction:"; }
        void perform(const QString&, const CommandSender& sender) override {
            if (auto* cell = qobject_cast<PredicateFilterItemTextAttachmentCell*>(sender.object)) item = cell->item();
        }
    } receiver;
    // The router is shared by the whole process and is given the address of a local, so the
    // receiver must be removed before the test returns. The checks in between are EXPECT and not
    // ASSERT, because a failed ASSERT would return past the removal.
    CommandRouter::shared().addApplicationTarget(&receiver);
    // Pending events run first, so that the click position comes from the token just put back.
    TolvanWindowTest::processEvents();
    const QPoint token = filters->textView()->cellFrames(filters->textView()->width())[0].center().toPoint();
    QTest::mouseClick(filters->textView(), Qt::LeftButton, Qt::NoModifier, token);
    EXPECT_EQ(receiver.item, nullptr) << "a single click does nothing";
    QTest::mouseDClick(filters->textView(), Qt::LeftButton, Qt::NoModifier, token);
    EXPECT_EQ(receiver.item, gzipFilter);
    CommandRouter::shared().removeApplicationTarget(&receiver);
}

// The origin's answer to "/held" waits for release(): the flow stays selected while it is on
// its way, and curl runs on a thread of its own.
class HeldExchange {
public:
    // Returns once the flow is recorded but still unanswered. It waits for a count of exactly one,
    // so the core's store must be empty beforehand. The handler it installs replaces the fixture's
    // and answers 201 whatever the target.
    explicit HeldExchange(QuorvelCore& core, TolvanTest::OriginServer& origin) {
        origin.setHandler([this](const TolvanTest::ReceivedRequest&) {
            // The limit keeps a test that fails to release from blocking the origin without end;
            // after 30 seconds the answer goes out anyway.
            released_.wait_for(std::chrono::seconds(30));
            return TolvanTest::Reply::fixed(201, "made", {{"Content-Type", "text/plain"}});
        });
        TolvanTest::CurlRequest get;
        get.url = origin.url("/held");
        get.proxy = TolvanWindowTest::proxyAddress(core);
        // The request is captured by copy because the thread outlives this constructor. Running
        // curl elsewhere leaves the test's own thread free to wait for the flow.
        client_ = std::async(std::launch::async, [get] { return TolvanTest::performCurl(get); });
        EXPECT_TRUE(waitFor([&] { return core.store().flows().count() == 1; }));
        flow = core.store().flows().values().back();
    }
    // A future from std::async blocks in its destructor until its task has ended. Releasing first
    // lets curl finish, also when a failed ASSERT leaves the test early; otherwise teardown would
    // sit out the handler's wait.
    ~HeldExchange() { release(); }

    void release() {
        // Setting a promise twice throws, and release() runs twice when a test calls it before the
        // destructor does, hence the flag.
        if (!releasedOnce_) release_.set_value();
        releasedOnce_ = true;
    }
    // Blocks until curl has ended, so call it after release(), and once only: get() empties the
    // future.
    TolvanTest::CurlResult result() { return client_.get(); }

    std::shared_ptr<Flow> flow;

private:
    std::promise<void> release_;
    // Initialised from the promise above it, so the order of these two members matters.
    std::shared_future<void> released_ = release_.get_future().share();
    bool releasedOnce_ = false;
    std::future<TolvanTest::CurlResult> client_;
};

TEST_F(InspectorThroughProxy, TokenAppearsWhenTheResponseMakesTheSelectedFlowMatch) {
    FlowInspectorViewController inspector(*core);
    inspector.resize(320, 520);
    inspector.show();
    // The filter looks at the response's status, so it cannot match before the origin answers with
    // 201.
    auto created = std::make_shared<PredicateFilterContainerItem>(
        "Created", std::make_shared<PredicateFilter>(
                       core->sharedStore(),
                       Predicate::andPredicate({Predicate::comparison(
                           Predicate::Expression::keyPath("response.statusCode"), Predicate::OperatorType::equalTo,
                           Predicate::Expression::constant(PredicateValue::integer(201)))})));
    core->predicateFilterContainer().setChildren({created});
    auto* filters = static_cast<FilterSection*>(inspector.section("filter"));

    HeldExchange exchange(*core, origin);
    ASSERT_TRUE(exchange.flow);
    inspector.setFlow(exchange.flow);
    EXPECT_EQ(filters->switchView()->visibleKey(), FilterSection::Tab::empty) << "no response yet";
    exchange.release();
    // The flow is not selected again after the release; its own update has to make the section
    // match the filters anew.
    ASSERT_TRUE(waitFor([&] { return filters->switchView()->visibleKey() == FilterSection::Tab::filterList; }))
        << "the update that brought the response did not show the token";
    ASSERT_EQ(filters->textView()->cells().size(), 1u);
    EXPECT_EQ(filters->textView()->cells()[0]->item(), created);
    EXPECT_EQ(exchange.result().status, 201);
    saveGrab(&inspector, QStringLiteral("Inspector.tokenAfterResponse"));
}

TEST_F(InspectorThroughProxy, LogLinesOfAScriptAppearWhileTheFlowPasses) {
    // The rule applies to all flows, and each of its two hooks logs one line: one as the request
    // passes, one as the response does.
    auto script = std::make_shared<UserRuleContainer::Item>(
        "Logger", UserFlowRuleFilter::all(),
        TypedUserFlowRuleContent::scripting(ScriptingRule::Content::compile(
            "function onRequest(flow) { flow.log('asked with ' + flow.request.method); }\n"
            "function onResponse(flow) { flow.log('answered ' + flow.response.statusCode); }")));
    // The rule must be in place before the exchange starts, or the request would pass with no line
    // logged.
    core->userRuleContainer().setChildren({script});
    FlowInspectorViewController inspector(*core);
    inspector.resize(320, 520);
    inspector.show();
    auto* logs = static_cast<LogSection*>(inspector.section("log"));

    HeldExchange exchange(*core, origin);
    ASSERT_TRUE(exchange.flow);
    inspector.setFlow(exchange.flow);
    const std::string asked = "asked with GET";
    ASSERT_TRUE(waitFor([&] { return !logs->isHidden(); })) << "the request's line never showed";
    EXPECT_EQ(logs->logTextField()->value().toStdString(), asked);
    // Without this check the first line could have shown up only after the whole exchange was
    // over.
    EXPECT_NE(exchange.flow->status(), Flow::Status::responseEnd) << "the response is still held";
    saveGrab(&inspector, QStringLiteral("Inspector.liveLogRequest"));

    exchange.release();
    ASSERT_TRUE(waitFor([&] { return logs->logTextField()->value().toStdString() == asked + "\nanswered 201"; }))
        << logs->logTextField()->value().toStdString();
    EXPECT_EQ(exchange.result().status, 201);
    saveGrab(&inspector, QStringLiteral("Inspector.liveLogResponse"));
}

TEST_F(InspectorThroughProxy, HiddenInspectorHoldsBackFlowsAndCollapsedStatesGoToTheSession) {
    // Set before the inspector is made, which takes the collapsed states over as it is built.
    // "url" names a section and "stale" names none.
    core->flowlessSession().inspectorCollapsed = std::map<std::string, bool>{{"url", true}, {"stale", true}};
    auto inspector = std::make_unique<FlowInspectorViewController>(*core);
    EXPECT_TRUE(inspector->section("url")->titleView()->shouldHideContent());
    // A section missing from the session's map starts open.
    EXPECT_FALSE(inspector->section("log")->titleView()->shouldHideContent());
    auto first = fetch("/a");
    inspector->setFlow(first);
    EXPECT_EQ(inspector->section("url")->flow(), nullptr) << "not shown yet";
    inspector->resize(300, 400);
    inspector->show();
    EXPECT_EQ(inspector->section("url")->flow(), first);
    // While hidden, the inspector remembers the flow it is given but leaves the sections on the
    // old one; show() then hands the new one on.
    inspector->hide();
    auto second = fetch("/b");
    inspector->setFlow(second);
    EXPECT_EQ(inspector->section("connection")->flow(), first);
    inspector->show();
    EXPECT_EQ(inspector->section("connection")->flow(), second);

    inspector->section("log")->titleView()->setShouldHideContent(true);
    inspector->section("url")->titleView()->setShouldHideContent(false);
    // This call makes the inspector write its states to the session. The result names the five
    // sections, open ones included, and "stale" is gone, so the map is replaced and not merged.
    core->notifyObserversSessionNeedUpdate();
    EXPECT_EQ(core->flowlessSession().inspectorCollapsed,
              (std::map<std::string, bool>{
                  {"error", false}, {"url", false}, {"connection", false}, {"filter", false}, {"log", true}}));
}

} // namespace
