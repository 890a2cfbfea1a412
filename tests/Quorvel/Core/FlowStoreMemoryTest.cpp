// What the store keeps while memory runs short, with a headroom the test sets: the exchange has
// its whole bodies while it passes and rules act on them, and afterwards neither copy of the
// flow keeps a body it was told not to.

#include "FlowStoreTestSupport.h"

#include <atomic>
#include <thread>

using namespace FlowStoreTesting;
using CoreTolvan::RequestData;
using CoreTolvan::RequestInterception;
using CoreTolvan::ResponseData;
using CoreTolvan::ResponseInterception;
using CoreTolvan::SharedBytes;

namespace {

constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// A program that may hold 1000 MiB in all: bodies are not kept below 400 MiB free,
// flows not recorded below 250.
class FlowStoreMemory : public FlowStoreFixture {
protected:
    void SetUp() override {
        FlowStoreFixture::SetUp();
        store = FlowStore::make(queue, [this] {
            const std::uintmax_t room = headroom.load();
            return RecordingMemory::Reading{room, 1000 * MiB - room};
        });
        store->setRecording(true);
        store->addObserver(&observer);
    }

    // The headroom from now on; the store reads it before the next exchange.
    void setHeadroom(std::uintmax_t mebibytes) {
        headroom = mebibytes * MiB;
        std::this_thread::sleep_for(RecordingMemory::readingInterval);
    }

    // One whole exchange, the bodies given as the engine gives them; answers the flow's id and
    // the engine's answers (which hold what the client is sent).
    struct Exchange {
        std::int64_t id = 0;
        std::vector<RequestInterception> requestAnswers;
        std::vector<ResponseInterception> responseAnswers;
        std::function<void()> continueHeld; // set while a rule holds the response
    };
    Exchange exchange(SharedBytes requestBody, SharedBytes responseBody) {
        Exchange done;
        auto id = sendHead(requestHead("http://origin.test/upload", "POST", {{"Content-Type", "text/plain"}}));
        EXPECT_TRUE(id);
        done.id = id.value_or(0);
        onProxy([&] {
            store->didReceiveRequest(RequestData{lastHead, std::move(requestBody)}, done.id,
                                     [&done](RequestInterception answer) { done.requestAnswers.push_back(std::move(answer)); });
        });
        sendResponseHead(done.id, responseHead(200, "OK", {{"Content-Type", "text/plain"}}));
        onProxy([&] {
            store->didReceiveResponse(ResponseData{lastResponseHead, std::move(responseBody)}, done.id,
                                      [&done](ResponseInterception answer) { done.responseAnswers.push_back(std::move(answer)); });
        });
        pump();
        return done;
    }

    std::atomic<std::uintmax_t> headroom{900 * MiB};
};

TEST_F(FlowStoreMemory, BelowTheMarginNewBodiesPassWholeAndAreNotKeptBySideOfTheFlow) {
    // A rule that reads and changes the response body, one that only looks, and one that holds
    // the response as a breakpoint does.
    auto changing = std::make_shared<LambdaRule>();
    changing->response = [](const std::shared_ptr<Flow>&, const ResponseData& data) {
        return [body = text(data.body.bytes())](FlowRule::ResponseContinuation continuation) {
            continuation(RuleResponseInterception::modify(std::nullopt, BodyContent::string(body + " (changed)")), {});
        };
    };
    auto onlooker = std::make_shared<LambdaRule>();
    onlooker->request = [](const std::shared_ptr<Flow>&, const RequestData&) { return FlowRule::RequestInterceptor{}; };
    struct Case {
        const char* what;
        FlowRules rules;
        bool held;
        std::string sent; // what the client gets
    } cases[] = {
        {"without rules", {}, false, "answer"},
        {"with a rule that only looks", {onlooker}, false, "answer"},
        {"with a rule that changes the body", {changing}, false, "answer (changed)"},
        {"held by a breakpoint, continued", {holdingResponseRule()}, true, "answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setRules(c.rules);
        setHeadroom(900);
        SharedBytes keptUpload(bytesOf("upload kept"));
        SharedBytes keptAnswer(bytesOf("answer"));
        auto kept = exchange(keptUpload, keptAnswer);
        if (c.held) {
            continueResponse(*windowFlow(kept.id), continueResponseAnswer(*windowFlow(kept.id)));
            pump();
        }

        setHeadroom(300);
        SharedBytes upload(bytesOf("upload"));
        SharedBytes answer(bytesOf("answer"));
        const std::weak_ptr<const SharedBytes::Bytes> uploadBytes = upload.shared();
        const std::weak_ptr<const SharedBytes::Bytes> answerBytes = answer.shared();
        auto passed = exchange(std::move(upload), std::move(answer));
        auto flow = windowFlow(passed.id);
        ASSERT_TRUE(flow && flow->response());
        if (c.held) {
            // While it is held the body is there to be seen and edited.
            EXPECT_EQ(text(flow->response()->body()->data()), "answer");
            continueResponse(*flow, continueResponseAnswer(*flow));
            pump();
        }

        // The engine went on with the whole bodies.
        ASSERT_EQ(passed.requestAnswers.size(), 1u);
        EXPECT_EQ(text(std::get<RequestInterception::Proceed>(passed.requestAnswers[0].value).requestData.body), "upload");
        ASSERT_EQ(passed.responseAnswers.size(), 1u);
        EXPECT_EQ(text(std::get<ResponseInterception::Proceed>(passed.responseAnswers[0].value).responseData.body), c.sent);

        // Listed, finished, its bodies marked as not kept; the flow before keeps its own.
        EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
        EXPECT_EQ(flow->error(), std::nullopt);
        EXPECT_TRUE(flow->request()->body()->isNotKeptMarker());
        EXPECT_TRUE(flow->response()->body()->isNotKeptMarker());
        EXPECT_EQ(text(windowFlow(kept.id)->request()->body()->data()), "upload kept");
        EXPECT_EQ(text(windowFlow(kept.id)->response()->body()->data()), c.sent);
        EXPECT_FALSE(store->isProcessing(passed.id));

        // Once the client has its answer (the engine lets go of it), nothing holds the bytes.
        passed.requestAnswers.clear();
        passed.responseAnswers.clear();
        pump();
        EXPECT_TRUE(uploadBytes.expired());
        EXPECT_TRUE(answerBytes.expired());
    }

    // Memory free again: bodies are kept by themselves.
    setRules({});
    setHeadroom(800);
    auto again = exchange(SharedBytes(bytesOf("up")), SharedBytes(bytesOf("down")));
    EXPECT_EQ(text(windowFlow(again.id)->response()->body()->data()), "down");
}

// Below the second margin new exchanges pass unrecorded and are counted; a rule that holds one
// could never be continued from the window, so it lets it go on. Memory freed, by a Clear or
// elsewhere, brings recording back without any traffic.
TEST_F(FlowStoreMemory, BelowTheSecondMarginExchangesPassUnrecordedAndAreCounted) {
    int announcements = 0;
    QObject::connect(store.get(), &FlowStore::memoryShortageChanged, [&] { ++announcements; });
    auto first = exchange(SharedBytes(bytesOf("up")), SharedBytes(bytesOf("down")));
    EXPECT_TRUE(store->keepsBodies());

    setHeadroom(100);
    setRules({holdingRequestRule(), holdingResponseRule()});
    std::vector<Exchange> passed;
    for (int i = 0; i < 3; ++i) passed.push_back(exchange(SharedBytes(bytesOf("up")), SharedBytes(bytesOf("down"))));
    for (const auto& one : passed) {
        ASSERT_EQ(one.requestAnswers.size(), 1u) << "not held for good";
        EXPECT_EQ(text(std::get<RequestInterception::Proceed>(one.requestAnswers[0].value).requestData.body), "up");
        ASSERT_EQ(one.responseAnswers.size(), 1u);
        EXPECT_EQ(text(std::get<ResponseInterception::Proceed>(one.responseAnswers[0].value).responseData.body), "down");
        EXPECT_FALSE(windowFlow(one.id));
        EXPECT_FALSE(store->isProcessing(one.id));
    }
    EXPECT_EQ(store->flows().keys(), std::vector<std::int64_t>{first.id});
    EXPECT_FALSE(store->keepsBodies());
    EXPECT_EQ(store->unrecordedFlows(), 3);
    EXPECT_LE(announcements, 4) << "the level once, the count once per batch";

    // Between the margins: flows again, without bodies; the count stays for the notice.
    setRules({});
    setHeadroom(360);
    auto headOnly = exchange(SharedBytes(bytesOf("up")), SharedBytes(bytesOf("down")));
    ASSERT_TRUE(windowFlow(headOnly.id));
    EXPECT_TRUE(windowFlow(headOnly.id)->response()->body()->isNotKeptMarker());
    EXPECT_EQ(store->unrecordedFlows(), 3);

    // A Clear gives memory back: read at once, no exchange needed.
    headroom = 900 * MiB;
    store->clearFlows();
    EXPECT_TRUE(loop->runUntil([&] { return store->keepsBodies(); }, std::chrono::seconds(10)));
    EXPECT_EQ(store->unrecordedFlows(), 3) << "the stretch that ended, as it ended";

    // Short again, then memory freed elsewhere: seen within a second or so, without traffic.
    setHeadroom(300);
    exchange(SharedBytes(bytesOf("up")), SharedBytes(bytesOf("down")));
    EXPECT_FALSE(store->keepsBodies());
    EXPECT_EQ(store->unrecordedFlows(), 0) << "a new stretch counts anew";
    headroom = 900 * MiB;
    EXPECT_TRUE(loop->runUntil([&] { return store->keepsBodies(); }, std::chrono::seconds(20)));
}

// A WebSocket's messages are its bodies: below the margin they pass without either copy keeping
// them, and the flow counts them; those kept before stay.
TEST_F(FlowStoreMemory, WebSocketMessagesBelowTheMarginPassUnkeptAndCounted) {
    std::shared_ptr<Flow> proxySide;
    setRules({capturingRule(proxySide)});
    const std::int64_t id = upgradedFlow("ws://origin.test/feed");
    using Content = CoreTolvan::ProxyServerDelegate::WebSocketMessageContent;
    using Sender = CoreTolvan::ProxyServerDelegate::WebSocketSender;
    auto send = [&](Content content) {
        const Content sent = content;
        onProxy([&] { store->didReceiveWebSocketMessage(Sender::server, content, id); });
        EXPECT_TRUE(content.value == sent.value) << "relayed as it came";
    };
    send(Content::text("tick"));
    setHeadroom(300);
    send(Content::text("tick"));
    send(Content::binary({1, 2}));
    pump();

    const auto window = windowFlow(id)->response()->webSocket();
    EXPECT_EQ(window->messages().size(), 1u);
    EXPECT_EQ(window->messagesNotKept(), 2);
    EXPECT_EQ(proxySide->response()->webSocket()->messages().size(), 1u) << "nor does the proxy side keep them";
    EXPECT_EQ(windowFlow(id)->status(), Flow::Status::webSocket);
}

// The engine asks for room before it holds a body whole and streams one that does not fit: the
// room is what is left above the flows' margin (250 MiB of 1000 here); the flow's log says why,
// and a request streamed so is marked as not kept on both sides (so it is never sent again),
// while its response passes the rules as any other.
TEST_F(FlowStoreMemory, ABodyThatDoesNotFitIsStreamedAndItsFlowSaysWhy) {
    auto onlooker = std::make_shared<LambdaRule>();
    std::shared_ptr<Flow> proxySide;
    onlooker->response = [&proxySide](const std::shared_ptr<Flow>& flow, const ResponseData&) {
        proxySide = flow;
        return FlowRule::ResponseInterceptor{};
    };
    setRules({onlooker});
    setHeadroom(600);
    EXPECT_EQ(onProxy([&] { return store->roomForWholeBody(0); }), 350 * MiB);

    using Shortfall = CoreTolvan::ProxyServerDelegate::BodyShortfall;
    auto upload = sendHead(requestHead("http://origin.test/upload", "POST"));
    ASSERT_TRUE(upload);
    onProxy([&] { store->didStreamForWantOfMemory(*upload, Shortfall{false, 500'000'000, true, 350 * MiB}); });
    sendResponseHead(*upload, responseHead(200, "OK"));
    onProxy([&] {
        store->didReceiveResponse(ResponseData{lastResponseHead, SharedBytes(bytesOf("stored"))}, *upload,
                                  [](ResponseInterception) {});
    });
    auto download = sendHead(requestHead("http://origin.test/download"));
    ASSERT_TRUE(download);
    sendResponseHead(*download, responseHead(200, "OK"));
    onProxy([&] {
        store->didStreamForWantOfMemory(*download, Shortfall{true, 16'500'000, false, 2'000'000});
        store->didStartStreamingResponse(*download, FlowStore::StreamReason::wantOfMemory);
        store->didFinishStreamingResponse(*download);
    });
    pump();

    const auto uploaded = windowFlow(*upload);
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->logs().size(), 1u);
    EXPECT_EQ(uploaded->logs()[0].content,
              "[Streamed for Want of Memory] The request body of 500 MB did not fit in the 367 MB Tolvan could spare "
              "for it: it went to the server as it came, no rule acted on it, and it was not kept.");
    EXPECT_TRUE(uploaded->request()->body()->isNotKeptMarker());
    EXPECT_TRUE(uploaded->request()->startDate());
    ASSERT_TRUE(proxySide) << "the response rules ran";
    EXPECT_TRUE(proxySide->request()->body()->isNotKeptMarker());
    EXPECT_EQ(text(uploaded->response()->body()->data()), "stored");

    const auto downloaded = windowFlow(*download);
    ASSERT_TRUE(downloaded);
    ASSERT_EQ(downloaded->logs().size(), 1u);
    EXPECT_EQ(downloaded->logs()[0].content,
              "[Streamed for Want of Memory] The response body, past 16 MB, did not fit in the 2 MB Tolvan could "
              "spare for it: it went to the client as it came, no rule acted on it, and it was not kept.");
    EXPECT_EQ(downloaded->response()->body()->streamedReason(), FlowHttpMessageBody::StreamedReason::wantOfMemory)
        << "streamed from its head on for want of memory, it ends streamed for it";
}

// A body held whole grows by more than the piece that came (a chunked one doubles what it holds):
// the line names what that step asked for, rounded up, where it is more than the body's size, so
// that "past 134 MB" never reads as fitting in the 221 MB spared.
TEST(FlowStoreMemoryLine, TheLineNamesWhatHoldingTheBodyAskedFor) {
    using Shortfall = CoreTolvan::ProxyServerDelegate::BodyShortfall;
    const std::string tail = " Tolvan could spare for it: it went to the client as it came, no rule acted on it, and it "
                             "was not kept.";
    const struct {
        Shortfall shortfall;
        std::string line;
    } cases[] = {
        {{true, 134'217'728, false, 221'000'000, 268'435'456},
         "[Streamed for Want of Memory] The response body, past 134 MB, needed 269 MB to be held whole, more than "
         "the 221 MB" + tail},
        {{true, 221'400'000, false, 221'300'000, 221'500'000},
         "[Streamed for Want of Memory] The response body, past 221 MB, needed 222 MB to be held whole, more than "
         "the 221 MB" + tail},
        {{true, 8'000'000, true, 4'000'000, 8'000'000},
         "[Streamed for Want of Memory] The response body of 8 MB did not fit in the 4 MB" + tail},
        {{true, 16'500'000, false, 2'000'000, 0},
         "[Streamed for Want of Memory] The response body, past 16 MB, did not fit in the 2 MB" + tail},
        {{true, 700'000, false, 300'000, 900'000},
         "[Streamed for Want of Memory] The response body, past less than 1 MB, needed 1 MB to be held whole, more "
         "than the less than 1 MB" + tail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FlowStore::streamedForWantOfMemoryLine(c.shortfall), c.line);
    }
}
