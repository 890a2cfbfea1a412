// Answers that go to their clients as they come, through the real proxy core with a local origin
// and libcurl clients: an event stream reaches its client from its head on, event by event, plain
// (chunked or close-delimited) and intercepted, with and without a rule on whole responses; what
// passes is its flow's body when it ends or is cut short, as is what had arrived of an answer cut
// short while it was gathered; and a rule that a streamed answer passed by says so in the log.

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainerItem.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Session/TolvanSession.h"
#include "Quorvel/Session/TolvanSessionFlow.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"
#include "tests/Quorvel/App/CoreTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanTest::CurlResult;
using TolvanTest::OriginServer;
using TolvanTest::Reply;

namespace {

enum class Road { plainChunked, plainCloseDelimited, intercepted };

const char* nameOf(Road road) {
    switch (road) {
    case Road::plainChunked: return "plain, chunked";
    case Road::plainCloseDelimited: return "plain, close-delimited";
    case Road::intercepted: return "intercepted";
    }
    return "";
}

std::string event(int n) {
    return "id: " + std::to_string(n) + "\ndata: {\"token\": \"word " + std::to_string(n) + "\"}\n\n";
}

std::string streamHead(Road road) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n") +
           (road == Road::plainCloseDelimited ? "Connection: close\r\n" : "Transfer-Encoding: chunked\r\n") + "\r\n";
}

// A piece of the stream as the road frames it.
std::string framed(Road road, const std::string& piece) {
    if (road == Road::plainCloseDelimited) return piece;
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return size + piece + "\r\n";
}

std::string streamEnd(Road road) {
    return road == Road::plainCloseDelimited ? "" : "0\r\n\r\n";
}

Reply::End endOf(Road road) {
    return road == Road::plainCloseDelimited ? Reply::End::close : Reply::End::keepAlive;
}

std::string text(const std::shared_ptr<FlowHttpMessageBody>& body) {
    if (!body) return "<none>";
    return {body->data().begin(), body->data().end()};
}

std::vector<std::string> logTexts(const Flow& flow) {
    std::vector<std::string> texts;
    for (const auto& log : flow.logs()) texts.push_back(log.content);
    return texts;
}

const std::string ruleName = "Mark answers";
const std::string passedByEventStream =
    "[Rule Passed By] The rule \"Mark answers\" (Scripting) matched but did not act on the response, which went to "
    "the client as it came: it is an event stream, whose events go on as they come.";
const std::string passedByThreshold =
    "[Rule Passed By] The rule \"Mark answers\" (Scripting) matched but did not act on the response, which went to "
    "the client as it came: it was larger than the stream threshold.";
const std::string clientLeftText = "The client closed the connection before it received the whole response.";

class StreamedAnswers : public CoreTesting::CoreInAHome {
protected:
    void SetUp() override {
        CoreInAHome::SetUp();
        interceptWithTheTestRoot();
    }

    // With `withRule`, a scripting rule whose onResponse changes every whole response it is handed.
    void start(bool withRule) {
        startWith(withRule ? scriptRule("function onResponse(flow) { flow.response.body.text += ' [seen]'; }") : nullptr);
    }

    void startWith(std::shared_ptr<UserRuleContainerItem> rule) {
        makeCore();
        if (rule) core->userRuleContainer().setChildren({std::move(rule)});
        ASSERT_NE(startListening(), 0);
    }

    static std::shared_ptr<UserRuleContainerItem> scriptRule(const std::string& script) {
        return std::make_shared<UserRuleContainerItem>(ruleName, UserFlowRuleFilter::all(),
                                                       TypedUserFlowRuleContent::scripting(ScriptingRule::Content::compile(script)));
    }

    static std::shared_ptr<UserRuleContainerItem> headerRule() {
        return std::make_shared<UserRuleContainerItem>(
            ruleName, UserFlowRuleFilter::all(),
            TypedUserFlowRuleContent::headerModification(HeaderModificationRule::Content(
                {{"X-Added", "1"}}, HeaderModificationRule::Content::NameConflictBehaviour::override, HTTPMessageTypes{false, true})));
    }

    std::shared_ptr<Flow> flowAt(const std::string& path) {
        for (const auto& flow : core->store().flows().values()) {
            if (flow->request()->urlString().ends_with(path)) return flow;
        }
        return nullptr;
    }

    // Pumps the main loop until the flow at `path` holds `condition`.
    std::shared_ptr<Flow> waitForFlow(const std::string& path, const std::function<bool(const Flow&)>& condition) {
        std::shared_ptr<Flow> found;
        loop->runUntil(
            [&] {
                found = flowAt(path);
                return found && condition(*found);
            },
            TolvanTest::eventTimeout);
        return found && condition(*found) ? found : nullptr;
    }

};

} // namespace

// The client has the head while the origin holds its events back, the first events while it
// holds the last one back, then the rest; its flow keeps the stream byte for byte. Before, the
// client had nothing until the stream ended, and the flow no body.
TEST_F(StreamedAnswers, AnEventStreamReachesItsClientAsItComesAndItsFlowKeepsItWhole) {
    for (const Road road : {Road::plainChunked, Road::plainCloseDelimited, Road::intercepted}) {
        for (const bool withRule : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(road)) + (withRule ? ", with an onResponse rule" : ", without rules"));
            start(withRule);
            std::atomic<bool> headSeen{false}, firstEventsSeen{false};
            // Whether the origin went on because the client had what came before, not at the gate's limit.
            std::atomic<bool> eventsAwaitedHead{false}, lastAwaitedFirst{false};
            auto once = [](const std::atomic<bool>& seen, std::atomic<bool>& opened) {
                return [seen = &seen, opened = &opened] { return *seen && (*opened = true); };
            };
            std::string bodyWhenHeadSeen, bodyWhenFirstEventsSeen; // the client's thread, read after it ends
            OriginServer origin(
                [&](const TolvanTest::ReceivedRequest&) {
                    Reply reply;
                    reply.steps.push_back({streamHead(road)});
                    reply.steps.push_back({framed(road, event(1)) + framed(road, event(2)), 0ms, once(headSeen, eventsAwaitedHead)});
                    reply.steps.push_back({framed(road, event(3)) + streamEnd(road), 0ms, once(firstEventsSeen, lastAwaitedFirst)});
                    reply.end = endOf(road);
                    return reply;
                },
                road == Road::intercepted);
            auto request = through(origin.url("/events"));
            request.watch = [&](const std::string& headers, const std::string& body) {
                if (!headSeen && headers.ends_with("\r\n\r\n") && headers.find("text/event-stream") != std::string::npos) {
                    bodyWhenHeadSeen = body;
                    headSeen = true;
                }
                if (!firstEventsSeen && body.find(event(2)) != std::string::npos) {
                    bodyWhenFirstEventsSeen = body;
                    firstEventsSeen = true;
                }
                return false;
            };
            auto pending = send(request);
            const auto result = await(pending);

            const std::string whole = event(1) + event(2) + event(3);
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.body, whole);
            ASSERT_TRUE(eventsAwaitedHead && lastAwaitedFirst);
            EXPECT_EQ(bodyWhenHeadSeen, "");
            EXPECT_EQ(bodyWhenFirstEventsSeen, event(1) + event(2));

            const auto flow = waitForFlow("/events", [](const Flow& f) { return f.hasEnded(); });
            ASSERT_TRUE(flow);
            EXPECT_EQ(text(flow->response()->body()), whole);
            EXPECT_FALSE(flow->response()->streaming());
            EXPECT_EQ(flow->error(), std::nullopt);
            EXPECT_EQ(logTexts(*flow), withRule ? std::vector<std::string>{passedByEventStream} : std::vector<std::string>{});
        }
    }
}

// A stream that goes on with an event every 100 ms: while it runs its flow is receiving and reads
// what has arrived; once the client leaves, or the proxy stops, that is its body beside why it
// ended. Before, the flow kept no body at all.
TEST_F(StreamedAnswers, AStreamCutShortKeepsWhatHadArrivedBesideWhyItEnded) {
    enum class Cut { clientLeaves, proxyStops };
    struct Case {
        Road road;
        Cut cut;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Road::plainChunked, Cut::clientLeaves, clientLeftText},
        {Road::intercepted, Cut::clientLeaves, clientLeftText},
        {Road::plainCloseDelimited, Cut::proxyStops, FlowStore::canceledText},
    };
    constexpr int eventCount = 1200; // two minutes of them: longer than any test runs
    std::string everyEvent;
    for (int n = 1; n <= eventCount; ++n) everyEvent += event(n);
    const std::string firstEvents = event(1) + event(2) + event(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.road)) + (c.cut == Cut::clientLeaves ? ", the client leaves" : ", the proxy stops"));
        start(false);
        OriginServer origin(
            [&](const TolvanTest::ReceivedRequest&) {
                Reply reply;
                reply.steps.push_back({streamHead(c.road) + framed(c.road, event(1))});
                for (int n = 2; n <= eventCount; ++n) reply.steps.push_back({framed(c.road, event(n)), 100ms});
                reply.end = Reply::End::hold;
                return reply;
            },
            c.road == Road::intercepted);
        std::atomic<bool> leave{false};
        auto request = through(origin.url("/live"));
        request.giveUpWhen = [&] { return leave.load(); };
        auto pending = send(request);

        const auto running = waitForFlow("/live", [&](const Flow& f) {
            return f.response() && f.response()->body() && text(f.response()->body()).starts_with(firstEvents);
        });
        ASSERT_TRUE(running);
        EXPECT_EQ(running->status(), Flow::Status::responseHeaders);
        EXPECT_FALSE(running->hasEnded());
        // Saved meanwhile, it comes back with what had arrived, as unfinished.
        const auto saved = Flow::initFromSessionFlow(TolvanSessionFlow::initFromFlow(*running));
        EXPECT_TRUE(text(saved->response()->body()).starts_with(firstEvents));
        EXPECT_EQ(saved->error(), std::string(TolvanSessionFlow::unfinishedText));

        if (c.cut == Cut::clientLeaves) {
            leave = true;
        } else {
            core->stopProxy();
        }
        await(pending);
        const auto flow = waitForFlow("/live", [](const Flow& f) { return f.error().has_value(); });
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->error(), c.error);
        const std::string kept = text(flow->response()->body());
        EXPECT_TRUE(kept.starts_with(firstEvents) && everyEvent.starts_with(kept)) << kept.size() << " bytes kept";
        EXPECT_EQ(flow->status(), Flow::Status::responseEnd);
    }
}

// An answer that never comes whole, held whole for a rule or streamed as it comes: what had
// arrived is its flow's body beside the failure, whoever cut it short. A streamed one's client
// has the head and what came, then the connection ends short of the length. Before, none was kept.
TEST_F(StreamedAnswers, AnAnswerCutShortKeepsWhatHadArrived) {
    enum class Cut { clientLeaves, originCloses, proxyStops };
    struct Case {
        bool held;
        Cut cut;
        const char* name;
    };
    const std::string part(30000, 'a');
    // A client that leaves a streamed answer while its server is silent is not told from one that
    // only ended its sending side: nothing can be written to find out.
    for (const auto& c : {Case{true, Cut::clientLeaves, "held, the client leaves"},
                          Case{true, Cut::originCloses, "held, the origin closes"},
                          Case{true, Cut::proxyStops, "held, the proxy stops"},
                          Case{false, Cut::originCloses, "streamed, the origin closes"},
                          Case{false, Cut::proxyStops, "streamed, the proxy stops"}}) {
        SCOPED_TRACE(c.name);
        start(c.held);
        OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
            return Reply::raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 50000\r\n\r\n" + part,
                              c.cut == Cut::originCloses ? Reply::End::close : Reply::End::hold);
        });
        std::atomic<bool> leave{false};
        auto request = through(origin.url("/partial"));
        request.giveUpWhen = [&] { return leave.load(); };
        auto pending = send(request);

        std::shared_ptr<Flow> flow;
        if (c.cut == Cut::originCloses) {
            const auto result = await(pending);
            if (c.held) {
                EXPECT_EQ(result.status, 502);
            } else {
                EXPECT_EQ(result.status, 200);
                EXPECT_EQ(result.body, part);
                EXPECT_NE(result.code, 0) << "the client took a short answer for a whole one";
            }
        } else {
            ASSERT_TRUE(waitForFlow("/partial", [&](const Flow& f) {
                return f.response() && f.response()->countOfTransmittedBodyBytes() >= static_cast<std::int64_t>(part.size());
            }));
            if (c.cut == Cut::clientLeaves) {
                leave = true;
            } else {
                core->stopProxy();
            }
            await(pending);
        }
        flow = waitForFlow("/partial", [](const Flow& f) { return f.error().has_value(); });
        ASSERT_TRUE(flow);
        EXPECT_EQ(text(flow->response()->body()), part);
        if (c.cut == Cut::clientLeaves) {
            EXPECT_EQ(flow->error(), clientLeftText);
        } else if (c.cut == Cut::proxyStops) {
            EXPECT_EQ(flow->error(), FlowStore::canceledText);
        }
    }
}

// A rule on whole responses that a streamed answer passed by: the client has the answer as the
// origin sent it, and the flow's log names the rule and why. Before, nothing said so. An event
// stream is kept; an answer over the threshold, from its length or as it grows, is not.
// A stream that grows past the threshold while it runs: its flow, read while the stream was
// within it, lets go of its copy of what had arrived and shows the body streamed, as it will end.
// Before, it went on showing that copy, up to the threshold's size, for as long as the stream ran.
TEST_F(StreamedAnswers, AStreamPastTheThresholdShowsItStreamedWhileItRuns) {
    settings->setValue(DefaultsKeys::proxyStreamMB, 0.01); // 10,485 bytes
    start(false);
    const Road road = Road::plainChunked;
    const std::string large(20000, 'x');
    std::atomic<bool> firstRead{false}, streamedSeen{false};
    OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
        Reply reply;
        reply.steps.push_back({streamHead(road) + framed(road, event(1))});
        reply.steps.push_back({framed(road, large), 0ms, [&] { return firstRead.load(); }});
        reply.steps.push_back({framed(road, event(2)) + streamEnd(road), 0ms, [&] { return streamedSeen.load(); }});
        reply.end = endOf(road);
        return reply;
    });
    auto pending = send(through(origin.url("/events")));
    const auto receiving = [](const Flow& f) { return f.response() && f.response()->isReceivingBody(); };
    auto flow = waitForFlow("/events", [&](const Flow& f) { return receiving(f) && text(f.response()->body()) == event(1); });
    ASSERT_TRUE(flow);
    firstRead = true;
    std::string lastRead;
    flow = waitForFlow("/events", [&](const Flow& f) {
        if (!receiving(f)) return false;
        const auto& body = f.response()->body();
        lastRead = text(body);
        return body && body->isStreamedMarker();
    });
    EXPECT_TRUE(flow) << "while it ran, its flow read " << lastRead.size() << " bytes";
    streamedSeen = true;
    const auto result = await(pending);
    EXPECT_EQ(result.body, event(1) + large + event(2));
    flow = waitForFlow("/events", [](const Flow& f) { return f.hasEnded(); });
    ASSERT_TRUE(flow);
    EXPECT_TRUE(flow->response()->body()->isStreamedMarker());
}

// Answers that arrive over time (a log follower, streamed completions, a slow download) reach
// their clients as they come whatever their framing, unless a rule needs them whole: the origin
// holds its last piece until the client has the first. A rule on requests, or one that changes
// only the response head, holds nothing, and the header rule acts on every such head; an
// onResponse rule holds the answer, and the flow's log says so and for which rule. Before, every
// answer below the stream threshold was held until it ended, with or without rules.
TEST_F(StreamedAnswers, AnswersThatArriveOverTimePassAsTheyComeUnlessARuleNeedsThemWhole) {
    enum class Rule { none, onRequest, header, onResponse };
    struct Answer {
        const char* name;
        std::string path;
        std::string type;
        enum class Framing { chunked, close, length } framing;
        bool tls;
    };
    const std::string first = "{\"line\": 1}\n", rest = "{\"line\": 2}\n{\"line\": 3}\n";
    const std::vector<Answer> answers = {
        {"NDJSON, chunked", "/completions", "application/x-ndjson", Answer::Framing::chunked, false},
        {"NDJSON, chunked, intercepted", "/completions", "application/x-ndjson", Answer::Framing::chunked, true},
        {"a log, chunked", "/log", "text/plain", Answer::Framing::chunked, false},
        {"a log, until close", "/log", "text/plain", Answer::Framing::close, false},
        {"a download with a length", "/file.bin", "application/octet-stream", Answer::Framing::length, false},
        {"a download with a length, intercepted", "/file.bin", "application/octet-stream", Answer::Framing::length, true},
        {"an event stream", "/events", "text/event-stream", Answer::Framing::chunked, false},
    };
    const std::string heldLine =
        "[Held Whole] The rule \"Mark answers\" (Scripting) needs the whole response: it goes to the client once all of "
        "it has arrived.";
    for (const Rule rule : {Rule::none, Rule::onRequest, Rule::header, Rule::onResponse}) {
        switch (rule) {
        case Rule::none: startWith(nullptr); break;
        case Rule::onRequest: startWith(scriptRule("function onRequest(flow) { flow.request.headers.set('Authorization', 'Bearer t'); }")); break;
        case Rule::header: startWith(headerRule()); break;
        case Rule::onResponse: startWith(scriptRule("function onResponse(flow) { flow.log(String(flow.response.statusCode)); }")); break;
        }
        for (const auto& answer : answers) {
            const bool held = rule == Rule::onResponse && answer.type != "text/event-stream";
            SCOPED_TRACE(std::string(answer.name) + ", rule " + std::to_string(static_cast<int>(rule)));
            // The origin holds the rest until the client has the first piece, or, held, until the
            // flow's log says the client waits for the whole answer.
            std::atomic<bool> firstSeen{false}, heldSaid{false}, openedByClient{false};
            OriginServer origin(
                [&](const TolvanTest::ReceivedRequest&) {
                    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + answer.type + "\r\n";
                    auto piece = [&](const std::string& bytes) {
                        return answer.framing == Answer::Framing::chunked ? framed(Road::plainChunked, bytes) : bytes;
                    };
                    switch (answer.framing) {
                    case Answer::Framing::chunked: head += "Transfer-Encoding: chunked\r\n\r\n"; break;
                    case Answer::Framing::close: head += "Connection: close\r\n\r\n"; break;
                    case Answer::Framing::length:
                        head += "Content-Length: " + std::to_string(first.size() + rest.size()) + "\r\n\r\n";
                        break;
                    }
                    Reply reply;
                    reply.steps.push_back({head + piece(first)});
                    reply.steps.push_back({piece(rest) + (answer.framing == Answer::Framing::chunked ? streamEnd(Road::plainChunked) : ""),
                                           0ms, [&] { return (firstSeen && (openedByClient = true)) || heldSaid; }});
                    reply.end = answer.framing == Answer::Framing::close ? Reply::End::close : Reply::End::keepAlive;
                    return reply;
                },
                answer.tls);
            auto request = through(origin.url(answer.path));
            request.watch = [&](const std::string&, const std::string& body) {
                if (body == first) firstSeen = true;
                return false;
            };
            auto pending = send(request);
            ASSERT_TRUE(loop->runUntil(
                [&] {
                    if (const auto running = flowAt(answer.path); running && !heldSaid) {
                        const auto logs = logTexts(*running);
                        heldSaid = std::find(logs.begin(), logs.end(), heldLine) != logs.end();
                    }
                    return pending.wait_for(0ms) == std::future_status::ready;
                },
                TolvanTest::eventTimeout));
            const auto result = pending.get();
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.body, first + rest);
            EXPECT_EQ(openedByClient.load(), !held) << "the first piece " << (held ? "reached" : "did not reach")
                                                    << " the client while the origin held the rest";
            EXPECT_EQ(heldSaid.load(), held);
            EXPECT_EQ(result.header("X-Added"), rule == Rule::header ? std::optional<std::string>("1") : std::nullopt);
            if (answer.framing == Answer::Framing::length) {
                EXPECT_EQ(result.header("Content-Length"), std::to_string(first.size() + rest.size()));
            }

            const auto flow = waitForFlow(answer.path, [](const Flow& f) { return f.hasEnded(); });
            ASSERT_TRUE(flow);
            EXPECT_EQ(text(flow->response()->body()), first + rest);
            EXPECT_EQ(flow->error(), std::nullopt);
            const auto logs = logTexts(*flow);
            EXPECT_EQ(std::count(logs.begin(), logs.end(), heldLine), held ? 1 : 0);
            if (rule == Rule::header) {
                EXPECT_EQ(flow->response()->headers().firstValue("X-Added"), std::optional<std::string>("1"));
                EXPECT_TRUE(core->userRuleContainer().children().front()->flowIds().contains(flow->id()));
            }
            core->store().clearFlows();
        }
    }
}

// An HTTP/1.0 client knows no chunked framing: a streamed answer reaches it as the origin sent
// its body, ended by the close. Before, the chunk-size lines were in its body.
TEST_F(StreamedAnswers, AnHTTP10ClientGetsAStreamedAnswerUnchunked) {
    startWith(nullptr);
    const std::string body = event(1) + event(2);
    OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
        return Reply::chunked(200, {event(1), event(2)}, {{"Content-Type", "text/event-stream"}});
    });
    auto pending = std::async(std::launch::async, [&] {
        TolvanTest::RawClient client(port);
        client.send("GET " + origin.url("/events") + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        return client.readUntilClosed();
    });
    ASSERT_TRUE(loop->runUntil([&] { return pending.wait_for(0ms) == std::future_status::ready; }, TolvanTest::eventTimeout));
    const std::string answer = pending.get();
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    const std::string head = answer.substr(0, split);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(answer.substr(split + 4), body);
}

TEST_F(StreamedAnswers, ARuleThatAStreamedAnswerPassedBySaysSoInTheFlowsLog) {
    settings->setValue(DefaultsKeys::proxyStreamMB, 0.01); // 10,485 bytes
    const std::string large(20000, 'x');
    struct Case {
        const char* name;
        std::string path;
        Reply reply;
        std::string body;       // what the client and the flow have, but for the marker
        bool keptWhole;         // else the flow has the streamed marker
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"an event stream", "/events", Reply::chunked(200, {event(1), event(2)}, {{"Content-Type", "text/event-stream"}}),
         event(1) + event(2), true, {passedByEventStream}},
        {"an answer announced over the threshold", "/large", Reply::fixed(200, large, {{"Content-Type", "text/plain"}}), large,
         false, {passedByThreshold}},
        {"an answer growing over the threshold", "/growing",
         Reply::chunked(200, {large.substr(0, 8000), large.substr(8000)}, {{"Content-Type", "text/plain"}}), large, false,
         {passedByThreshold}},
        {"an event stream growing over the threshold", "/long-events",
         Reply::chunked(200, {event(1), large}, {{"Content-Type", "text/event-stream"}}), event(1) + large, false,
         {passedByEventStream}},
    };
    start(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OriginServer origin([&](const TolvanTest::ReceivedRequest&) { return c.reply; });
        auto pending = send(through(origin.url(c.path)));
        const auto result = await(pending);
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, c.body);
        const auto flow = waitForFlow(c.path, [](const Flow& f) { return f.hasEnded(); });
        ASSERT_TRUE(flow);
        EXPECT_EQ(logTexts(*flow), c.lines);
        if (c.keptWhole) {
            EXPECT_EQ(text(flow->response()->body()), c.body);
        } else {
            EXPECT_TRUE(flow->response()->body()->isStreamedMarker());
        }
    }
    // An answer held whole passes the rule as ever.
    OriginServer origin([](const TolvanTest::ReceivedRequest&) { return Reply::fixed(200, "small", {{"Content-Type", "text/plain"}}); });
    auto pending = send(through(origin.url("/small")));
    EXPECT_EQ(await(pending).body, "small [seen]");
}

// A stream ends on the proxy queue while the window thread is busy (an export holds it, and the
// end of the stream waits behind it to reach its flow): a session or HAR saved then holds all that
// had arrived, whether or not the flow's body had been read while the stream ran. Before, a flow
// never read was saved with no body at all, and one read before with what had come by then.
TEST_F(StreamedAnswers, AnExportMadeBeforeItsFlowHearsThatItsStreamEndedKeepsAllThatArrived) {
    const Road road = Road::intercepted;
    const std::string first = event(1) + event(2);
    const std::string whole = first + event(3);
    for (const bool readWhileRunning : {false, true}) {
        SCOPED_TRACE(readWhileRunning ? "read while it ran" : "never read while it ran");
        start(false);
        std::atomic<bool> goOn{false};
        OriginServer origin(
            [&](const TolvanTest::ReceivedRequest&) {
                Reply reply;
                reply.steps.push_back({streamHead(road) + framed(road, event(1)) + framed(road, event(2))});
                reply.steps.push_back({framed(road, event(3)) + streamEnd(road), 0ms, [&] { return goOn.load(); }});
                reply.end = endOf(road);
                return reply;
            },
            true);
        auto pending = send(through(origin.url("/events")));
        const auto arrived = [](const Flow& f) -> std::size_t {
            const auto& response = f.response();
            return response && response->arrivingBody() ? response->arrivingBody()->size() : 0;
        };
        const auto running = waitForFlow("/events", [&](const Flow& f) { return arrived(f) >= first.size(); });
        ASSERT_TRUE(running);
        if (readWhileRunning) {
            EXPECT_EQ(text(running->response()->body()), first);
        }

        // The stream ends on the proxy queue; the main loop, which would tell the flow, does not run.
        goOn = true;
        EXPECT_EQ(pending.get().body, whole);
        core->proxyDelegateQueue().sync([] {});
        ASSERT_TRUE(running->response()->isReceivingBody()) << "the flow has been told of the end already";

        QTemporaryDir folder;
        const std::filesystem::path sessionFile = folder.filePath(QStringLiteral("running.tlvs")).toStdString();
        const std::filesystem::path archiveFile = folder.filePath(QStringLiteral("running.har")).toStdString();
        const auto everyFlow = [&] { return core->store().flows().values(); };
        TolvanSessionExporter().write(sessionFile, everyFlow);
        HARExporter(settings).write(archiveFile, everyFlow);

        const auto saved = TolvanSession::initFromFile(sessionFile);
        ASSERT_TRUE(saved.flows);
        const auto savedFlow = std::find_if(saved.flows->begin(), saved.flows->end(),
                                            [](const TolvanSession::Flow& f) { return f.request.path.ends_with("/events"); });
        ASSERT_NE(savedFlow, saved.flows->end());
        ASSERT_TRUE(savedFlow->response);
        const auto& savedBody = savedFlow->response->message.body;
        ASSERT_TRUE(savedBody) << "the session holds no body";
        EXPECT_EQ(std::string(savedBody->data.begin(), savedBody->data.end()), whole);
        const auto archived = HTTPArchive::flowsFromFile(archiveFile);
        const auto archivedFlow = std::find_if(archived.begin(), archived.end(), [](const std::shared_ptr<Flow>& f) {
            return f->request()->urlString().ends_with("/events");
        });
        ASSERT_NE(archivedFlow, archived.end());
        ASSERT_TRUE((*archivedFlow)->response());
        EXPECT_EQ(text((*archivedFlow)->response()->body()), whole);

        // Told at last, the flow ends with the same body.
        const auto ended = waitForFlow("/events", [](const Flow& f) { return f.hasEnded(); });
        ASSERT_TRUE(ended);
        EXPECT_EQ(text(ended->response()->body()), whole);
        EXPECT_EQ(ended->error(), std::nullopt);
    }
}
