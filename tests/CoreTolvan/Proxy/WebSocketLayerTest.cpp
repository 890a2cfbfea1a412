// WebSocket upgrades through the real proxy. At least one end of every case is a WebSocket
// implementation that is not ours (npm "ws", see tests/peers/websocket_relay_peer.js): a ws server
// upstream and, mostly, a ws client that reaches the proxy through a CONNECT tunnel, plain (ws) or
// intercepted (wss). Raw clients of ours are used where exact bytes matter.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/DroppingListener.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/WebSocketFlowRecorder.h"
#include "tests/Support/WebSocketRelayPeer.h"

#include "CoreTolvan/Proxy/WebSocketClient.h"
#include "CoreTolvan/Proxy/WebSocketCodec.h"
#include "CoreTolvan/Proxy/WebSocketLayer.h"
#include "CoreTolvan/Proxy/WebSocketURLRequest.h"
#include "CoreTolvan/TLS/X509Certificate.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/socket.h>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Sender = ProxyServerDelegate::WebSocketSender;

namespace {

// Files the Node peers read: the proxy's root for clients, the origin's certificate and key.
struct PeerFiles {
    PeerFiles() {
        char pattern[] = "/tmp/tolvan-ws-XXXXXX";
        folder = mkdtemp(pattern);
        const auto root = testRootCA().cert->pemData();
        write(rootPath(), std::string(root.begin(), root.end()));
        const auto& identity = selfSignedIdentity();
        write(certPath(), identity.certificatePEM);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        write(keyPath(), std::string(data, static_cast<std::size_t>(length)));
        BIO_free(bio);
    }
    ~PeerFiles() { std::system(("rm -rf '" + folder + "'").c_str()); }

    std::string rootPath() const { return folder + "/root.pem"; }
    std::string certPath() const { return folder + "/cert.pem"; }
    std::string keyPath() const { return folder + "/key.pem"; }

    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string folder;
};

std::string masked(std::function<void(WebSocketCodec&)> send) {
    WebSocketCodec codec({WebSocketCodec::Role::client});
    send(codec);
    const auto out = codec.takeOutput();
    return {out.begin(), out.end()};
}

std::string messageText(const WebSocketFlowRecorder::Record& r) {
    if (!r.message) return {};
    if (auto* text = std::get_if<std::string>(&r.message->value)) return "text:" + *text;
    const auto& data = std::get<std::vector<std::uint8_t>>(r.message->value);
    return "binary:" + std::string(data.begin(), data.end());
}

class WebSocketRelay : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.server->setDelegate(recorder);
        proxy.callbacks->intercept = true;
        ASSERT_TRUE(proxy.start());
    }

    std::unique_ptr<WebSocketRelayPeer> startServer(bool tls) {
        std::vector<std::string> arguments = {"server"};
        if (tls) arguments.insert(arguments.end(), {"--tls", files.certPath(), files.keyPath()});
        auto server = std::make_unique<WebSocketRelayPeer>(webSocketRelayPeerScript(), arguments);
        serverPort = server->waitForPort();
        EXPECT_NE(serverPort, 0);
        return server;
    }

    // A ws client that goes through the proxy's CONNECT tunnel.
    std::unique_ptr<WebSocketRelayPeer> startClient(const std::string& url, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"client", url, "--proxy", std::to_string(proxy.port()), "--ca",
                                              files.rootPath()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return std::make_unique<WebSocketRelayPeer>(webSocketRelayPeerScript(), arguments);
    }

    std::string url(bool tls, const std::string& path) const {
        return std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(serverPort) + path;
    }

    std::vector<std::string> messages(Sender sender) const {
        std::vector<std::string> out;
        for (const auto& r : recorder->records("message")) {
            if (r.sender == sender) out.push_back(messageText(r));
        }
        return out;
    }

    PeerFiles files;
    ProxyHarness proxy;
    std::shared_ptr<WebSocketFlowRecorder> recorder = std::make_shared<WebSocketFlowRecorder>(&proxy.queue);
    std::uint16_t serverPort = 0;
};

void expectMessage(WebSocketRelayPeer& peer, const Json& expected) {
    auto event = peer.waitFor("message");
    ASSERT_TRUE(event) << "no message";
    for (const auto& [key, value] : expected.items()) EXPECT_EQ((*event)[key], value) << event->dump();
}

} // namespace

TEST_F(WebSocketRelay, EverythingPassesThroughUnchangedAndIsReportedOverWsAndWss) {
    struct Case {
        bool tls;
        bool serverCloses;
    };
    for (const auto& c : {Case{false, false}, Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.tls ? "wss" : "ws") + (c.serverCloses ? ", server closes" : ", client closes"));
        recorder = std::make_shared<WebSocketFlowRecorder>(&proxy.queue);
        proxy.server->setDelegate(recorder);
        auto server = startServer(c.tls);
        auto client = startClient(url(c.tls, "/chat?x=1"), {"--protocols", "chat,superchat"});

        auto open = client->waitFor("open");
        ASSERT_TRUE(open) << "the client did not open";
        EXPECT_EQ((*open)["protocol"], "chat") << "the server's choice reaches the client";
        EXPECT_EQ((*open)["extensions"], "") << "no compression is negotiated through the relay";
        auto connection = server->waitFor("connection");
        ASSERT_TRUE(connection);
        EXPECT_EQ((*connection)["url"], "/chat?x=1");
        if (c.tls) {
            auto sni = server->skipped().front();
            EXPECT_EQ(sni["event"], "sni");
            EXPECT_EQ(sni["name"], "localhost");
        }
        expectMessage(*client, {{"text", "welcome"}});

        const std::string large = webSocketLargePayload(3 * 1024 * 1024 + 7);
        client->send({{"send", "hello"}});
        expectMessage(*client, {{"text", "hello"}, {"binary", false}});
        client->send({{"sendBinary", "AAEC/w=="}});
        expectMessage(*client, {{"base64", "AAEC/w=="}, {"binary", true}});
        client->send({{"fragment", "fragmented in threes"}, {"size", 3}});
        expectMessage(*client, {{"text", "fragmented in threes"}});
        client->send({{"sendLarge", large.size()}, {"binary", true}});
        expectMessage(*client, {{"length", large.size()}, {"sha256", webSocketSha256(large)}, {"binary", true}});
        client->send({{"send", "cmd:fragment binary 4 abcdefghij"}});
        expectMessage(*client, {{"base64", "YWJjZGVmZ2hpag=="}, {"binary", true}});
        // The server's ping between the fragments was answered upstream and not passed on.
        expectMessage(*client, {{"text", "pong:between"}});
        // A client ping is answered by the proxy and never reaches the server.
        client->send({{"ping", "are you there"}});
        auto pong = client->waitFor("pong");
        ASSERT_TRUE(pong);
        EXPECT_EQ((*pong)["data"], "are you there");

        if (c.serverCloses) {
            client->send({{"send", "cmd:close 4000 server says bye"}});
        } else {
            client->send({{"close", 4001}, {"reason", "client says bye"}});
        }
        auto clientClose = client->waitFor("close");
        auto serverClose = server->waitFor("close");
        ASSERT_TRUE(clientClose && serverClose);
        EXPECT_EQ((*clientClose)["code"], c.serverCloses ? 4000 : 4001);
        EXPECT_EQ((*serverClose)["code"], c.serverCloses ? 4000 : 4001);
        if (c.serverCloses) {
            EXPECT_EQ((*clientClose)["reason"], "server says bye");
        } else {
            EXPECT_EQ((*serverClose)["reason"], "client says bye");
        }
        for (const auto& event : server->skipped()) EXPECT_NE(event["event"], "ping") << "a client ping was relayed";

        ASSERT_TRUE(recorder->waitFor("close", c.serverCloses ? 2 : 1)) << [&] {
            std::string kinds;
            for (const auto& r : recorder->records()) kinds += r.kind + (r.error ? "(" + r.error->description + ")" : "") + " ";
            return kinds;
        }();
        const auto closes = recorder->records("close");
        if (c.serverCloses) {
            ASSERT_EQ(closes.size(), 2u);
            EXPECT_EQ(closes[0].sender, Sender::server);
            EXPECT_EQ(closes[0].close->code, 4000);
            EXPECT_EQ(closes[0].close->reason, "server says bye");
            EXPECT_EQ(closes[1].sender, Sender::client);
            EXPECT_EQ(closes[1].close->code, 4000);
        } else {
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].sender, Sender::client);
            EXPECT_EQ(closes[0].close->code, 4001);
            EXPECT_EQ(closes[0].close->reason, "client says bye");
        }
        std::vector<std::string> fromClient = {"text:hello", "binary:" + std::string("\x00\x01\x02\xff", 4),
                                               "text:fragmented in threes", "binary:" + large,
                                               "text:cmd:fragment binary 4 abcdefghij"};
        if (c.serverCloses) fromClient.push_back("text:cmd:close 4000 server says bye");
        EXPECT_EQ(messages(Sender::client), fromClient);
        EXPECT_EQ(messages(Sender::server),
                  (std::vector<std::string>{"text:welcome", "text:hello", "binary:" + std::string("\x00\x01\x02\xff", 4),
                                            "text:fragmented in threes", "binary:" + large, "binary:abcdefghij",
                                            "text:pong:between"}));

        const auto request = recorder->records("request");
        ASSERT_EQ(request.size(), 1u);
        EXPECT_EQ(request[0].request->head.url, c.tls ? url(true, "/chat?x=1") : url(false, "/chat?x=1"));
        const auto head = recorder->records("responseHead");
        ASSERT_EQ(head.size(), 1u);
        EXPECT_TRUE(head[0].isWebSocket);
        EXPECT_EQ(head[0].responseHead->statusCode, 101u);
        EXPECT_EQ(head[0].responseHead->reasonPhrase, "Switching protocols");
        EXPECT_EQ(head[0].responseHead->httpVersion.description(), "HTTP/1.1");
        EXPECT_EQ(head[0].responseHead->headers.firstValue("Sec-WebSocket-Protocol"), "chat");
        EXPECT_TRUE(recorder->records("fail").empty());
        for (const auto& r : recorder->records()) EXPECT_TRUE(r.onProxyQueue) << r.kind;
        EXPECT_TRUE(proxy.waitForNoClientSockets(20s));
    }
}

TEST_F(WebSocketRelay, WhatARuleMakesOfAMessageIsWhatTheOtherSideGets) {
    recorder->onMessage = [](Sender sender, ProxyServerDelegate::WebSocketMessageContent& content) {
        if (sender != Sender::client) return;
        if (content.isText() && std::get<std::string>(content.value) == "change me") {
            content = ProxyServerDelegate::WebSocketMessageContent::text("changed by a rule");
        } else if (!content.isText()) {
            content = ProxyServerDelegate::WebSocketMessageContent::binary({'r', 'u', 'l', 'e'});
        }
    };
    auto server = startServer(false);
    auto client = startClient(url(false, "/"));
    ASSERT_TRUE(client->waitFor("open"));
    expectMessage(*client, {{"text", "welcome"}});
    client->send({{"send", "change me"}});
    expectMessage(*client, {{"text", "changed by a rule"}, {"binary", false}});
    client->send({{"sendBinary", "eHl6"}});
    expectMessage(*client, {{"base64", "cnVsZQ=="}, {"binary", true}});
}

TEST_F(WebSocketRelay, AnUpstreamThatCannotBeReachedGetsTheBadGatewayAnswer) {
    std::uint16_t deadPort = 0;
    {
        // A port nobody listens on any more.
        EchoServer gone;
        deadPort = gone.port();
    }
    auto client = startClient("ws://127.0.0.1:" + std::to_string(deadPort) + "/chat");
    auto answer = client->waitFor("unexpected-response");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], 502);
    EXPECT_EQ((*answer)["message"], "Bad gateway");
    EXPECT_EQ((*answer)["body"], "Unable to connect to the WebSocket server.");
    EXPECT_EQ((*answer)["headers"], Json::array({"Proxy-Connection", "close", "Connection", "close", "Content-Length", "42"}));
    ASSERT_TRUE(recorder->waitFor("fail"));
    const auto fail = recorder->records("fail").front();
    EXPECT_EQ(fail.error->description, "Failed to connect to 127.0.0.1 port " + std::to_string(deadPort) + ": Connection refused");
    EXPECT_TRUE(fail.onProxyQueue);
    EXPECT_TRUE(recorder->records("responseHead").empty());
}

// The names under "localhost" are the loopback, as they are for the HTTP road; the system
// resolver does not know them ("Host not found"). The server listens on the IPv4 loopback only.
// With the final dot of a fully qualified name, the server was told the name with its dot, which
// TLS does not allow.
TEST_F(WebSocketRelay, NamesUnderLocalhostReachTheLoopbackOverWsAndWss) {
    for (const bool tls : {false, true}) {
        for (const std::string host : {"app.localhost", "live.reload.localhost", "app.localhost."}) {
            SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + host);
            recorder = std::make_shared<WebSocketFlowRecorder>(&proxy.queue);
            proxy.server->setDelegate(recorder);
            auto server = startServer(tls);
            const std::string address = (tls ? "wss://" : "ws://") + host + ":" + std::to_string(serverPort) + "/ws";
            auto client = startClient(address);
            ASSERT_TRUE(client->waitFor("open")) << [&] {
                std::string failures;
                for (const auto& r : recorder->records("fail")) failures += r.error->description + " ";
                return failures;
            }();
            auto connection = server->waitFor("connection");
            ASSERT_TRUE(connection);
            EXPECT_EQ((*connection)["url"], "/ws");
            if (tls) {
                EXPECT_EQ(server->skipped().front()["name"], host.substr(0, host.find_last_not_of('.') + 1))
                    << "the name is what the server is told";
            }
            expectMessage(*client, {{"text", "welcome"}});
            client->send({{"send", "reload"}});
            expectMessage(*client, {{"text", "reload"}});
            client->send({{"close", 1000}});
            ASSERT_TRUE(client->waitFor("close"));
            EXPECT_TRUE(recorder->records("fail").empty());
            EXPECT_TRUE(proxy.waitForNoClientSockets(20s));
        }
    }
}

TEST_F(WebSocketRelay, WithVerificationOnTheServerNameIsSentAndItsCertificateChecked) {
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        proxy.callbacks->verify = verify;
        recorder = std::make_shared<WebSocketFlowRecorder>(&proxy.queue);
        proxy.server->setDelegate(recorder);
        auto server = startServer(true);
        auto client = startClient(url(true, "/secure"));
        auto sni = server->waitFor("sni");
        ASSERT_TRUE(sni);
        EXPECT_EQ((*sni)["name"], "localhost");
        if (!verify) {
            EXPECT_TRUE(client->waitFor("open")) << "a self-signed server is accepted without verification";
            continue;
        }
        auto answer = client->waitFor("unexpected-response");
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["status"], 502);
        ASSERT_TRUE(recorder->waitFor("fail"));
        EXPECT_NE(recorder->records("fail").front().error->description.find("certificate verify failed"),
                  std::string::npos)
            << recorder->records("fail").front().error->description;
    }
}

namespace {

// Keeps the completions the flow store would hold while a breakpoint is paused.
struct HeldRequests {
    void hold(RequestData request, ProxyServerDelegate::RequestCompletion completion) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        completions.push_back(std::move(completion));
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return completions.size() >= count; });
    }
    // Calls a held completion from a thread that is not the proxy queue, as a continued breakpoint does.
    void answerFromAnotherThread(std::size_t index, RequestInterception answer) {
        ProxyServerDelegate::RequestCompletion completion;
        {
            std::lock_guard lock(mutex);
            completion = completions.at(index);
        }
        std::thread([&] { completion(std::move(answer)); }).join();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RequestData> requests;
    std::vector<ProxyServerDelegate::RequestCompletion> completions;
};

} // namespace

TEST_F(WebSocketRelay, HeldRequestsGoOnOnlyOnceOnTheProxyQueueAndNeverAfterTheClientLeft) {
    HeldRequests held;
    recorder->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion completion) {
        held.hold(std::move(request), std::move(completion));
    };
    auto server = startServer(false);

    // A rule that leaves a URL that cannot be opened, continued from another thread, then a
    // second continuation of the same hold.
    auto first = startClient(url(false, "/first"));
    ASSERT_TRUE(held.waitFor(1));
    auto changed = held.requests[0];
    changed.head.url = "not a url";
    held.answerFromAnotherThread(0, RequestInterception::proceed(changed));
    auto answer = first->waitFor("unexpected-response");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], 400);
    EXPECT_EQ((*answer)["message"], "Bad request");
    EXPECT_EQ((*answer)["body"], "");
    held.answerFromAnotherThread(0, RequestInterception::proceed(held.requests[0]));
    proxy.queue.sync([] {});

    // A client that leaves while its request is held ends its flow; the late answer finds
    // nothing to act on.
    auto second = startClient(url(false, "/second"));
    ASSERT_TRUE(held.waitFor(2));
    second->send({{"terminate", true}});
    second.reset();
    EXPECT_TRUE(proxy.waitForNoClientSockets(20s));
    ASSERT_TRUE(recorder->waitFor("fail", 2));
    held.answerFromAnotherThread(1, RequestInterception::proceed(held.requests[1]));
    proxy.queue.sync([] {});

    // A third one goes through: it is the only connection the server ever sees.
    auto third = startClient(url(false, "/third"));
    ASSERT_TRUE(held.waitFor(3));
    held.answerFromAnotherThread(2, RequestInterception::proceed(held.requests[2]));
    ASSERT_TRUE(third->waitFor("open"));
    auto connection = server->waitFor("connection");
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)["url"], "/third");
    for (const auto& event : server->skipped()) EXPECT_NE(event["event"], "connection") << event.dump();

    const auto fails = recorder->records("fail");
    ASSERT_EQ(fails.size(), 2u) << "a second continuation or a late one acted";
    EXPECT_EQ(fails[0].error->description, "WebSocket: Not a WebSocket request");
    EXPECT_EQ(fails[0].id, 1);
    EXPECT_TRUE(fails[0].onProxyQueue);
    EXPECT_EQ(fails[1].error->description, "WebSocket: Connection aborted by client");
    EXPECT_EQ(fails[1].id, 2);
    const auto heads = recorder->records("responseHead");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].id, 3);
    for (const auto& r : recorder->records()) EXPECT_TRUE(r.onProxyQueue) << r.kind;
}

TEST_F(WebSocketRelay, FramesSentBeforeTheServerOpenedFollowTheHandshakeInOrder) {
    HeldRequests held;
    recorder->onRequest = [&](RequestData request, std::int64_t, ProxyServerDelegate::RequestCompletion completion) {
        held.hold(std::move(request), std::move(completion));
    };
    auto server = startServer(false);
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    RawClient client(proxy.port());
    // An absolute http URL straight to the proxy, with two fields of one name and the first
    // frames in the same write as the head.
    client.send("GET http://127.0.0.1:" + std::to_string(serverPort) + "/raw HTTP/1.1\r\n"
                "Host: 127.0.0.1:" + std::to_string(serverPort) + "\r\n"
                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\nOrigin: http://example.test\r\n"
                "X-Dup: one\r\nX-Dup: two\r\n\r\n" +
                masked([](WebSocketCodec& c) { c.sendText("first"); }) +
                masked([](WebSocketCodec& c) { c.sendText("second"); }));
    ASSERT_TRUE(held.waitFor(1));
    EXPECT_EQ(held.requests[0].head.url, "http://127.0.0.1:" + std::to_string(serverPort) + "/raw");
    held.answerFromAnotherThread(0, RequestInterception::proceed(held.requests[0]));

    const auto head = client.readUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: " + WebSocketHandshake::acceptKey(key) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Protocol: chat\r\n"), std::string::npos) << head;

    // Server frames are not masked: the last payload ends the last frame.
    WebSocketCodec codec({WebSocketCodec::Role::client});
    codec.feed(client.readUntil("second"));
    std::vector<std::string> texts;
    while (auto event = codec.nextEvent()) {
        if (auto* text = std::get_if<WebSocketCodec::TextMessage>(&*event)) texts.push_back(text->text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"welcome", "first", "second"}));

    auto connection = server->waitFor("connection");
    ASSERT_TRUE(connection);
    std::vector<std::string> dup;
    const auto& raw = (*connection)["headers"];
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        if (raw[i] == "X-Dup") dup.push_back(raw[i + 1]);
        if (raw[i] == "Origin") {
            EXPECT_EQ(raw[i + 1], "http://example.test");
        }
    }
    EXPECT_EQ(dup, std::vector<std::string>{"two"});
}

namespace {

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

TEST_F(WebSocketRelay, ABrokenFrameFromTheClientClosesWithTheRFCsCodeAndFreesEverything) {
    const struct {
        const char* what;
        bool tls;
        std::string frame;
        int code;
    } cases[] = {
        {"an unmasked frame", false, std::string("\x81\x02hi", 4), 1002},
        {"a length beyond the message limit", true, std::string("\x82\xff\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14), 1009},
        {"a length with its top bit set", false, std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14), 1002},
        {"text that is not UTF-8", true, std::string("\x81\x82\x00\x00\x00\x00\xc3\x28", 8), 1007},
        {"a reserved opcode", false, std::string("\x83\x80\x00\x00\x00\x00", 6), 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder = std::make_shared<WebSocketFlowRecorder>(&proxy.queue);
        proxy.server->setDelegate(recorder);
        auto server = startServer(c.tls);
        auto client = startClient(url(c.tls, "/bad"));
        ASSERT_TRUE(client->waitFor("open"));
        client->send({{"raw", base64(c.frame)}});
        auto close = client->waitFor("close");
        ASSERT_TRUE(close);
        EXPECT_EQ((*close)["code"], c.code);
        ASSERT_TRUE(server->waitFor("close")) << "the upstream connection was not closed";
        ASSERT_TRUE(recorder->waitFor("fail"));
        const auto fail = recorder->records("fail").front();
        EXPECT_EQ(fail.error->code, c.code);
        EXPECT_TRUE(fail.error->description.starts_with("WebSocket: ")) << fail.error->description;
        EXPECT_TRUE(recorder->records("close").empty());
        EXPECT_TRUE(proxy.waitForNoClientSockets(20s));
    }
}

TEST_F(WebSocketRelay, ABrokenFrameFromTheServerEndsBothSidesWithoutACloseForTheClient) {
    auto server = startServer(false);
    auto client = startClient(url(false, "/bad-server"));
    ASSERT_TRUE(client->waitFor("open"));
    // A masked frame: servers must not mask.
    client->send({{"send", "cmd:raw " + base64(std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8))}});
    auto serverClose = server->waitFor("close");
    ASSERT_TRUE(serverClose);
    EXPECT_EQ((*serverClose)["code"], 1002);
    auto clientClose = client->waitFor("close");
    ASSERT_TRUE(clientClose);
    EXPECT_EQ((*clientClose)["code"], 1006);
    ASSERT_TRUE(recorder->waitFor("fail"));
    EXPECT_EQ(recorder->records("fail").front().error->code, 1002);
    EXPECT_TRUE(proxy.waitForNoClientSockets(20s));
}

TEST_F(WebSocketRelay, EitherSideVanishingEndsTheOtherAndFailsTheFlow) {
    {
        auto server = startServer(true);
        auto client = startClient(url(true, "/client-goes"));
        ASSERT_TRUE(client->waitFor("open"));
        client->send({{"terminate", true}});
        auto serverClose = server->waitFor("close");
        ASSERT_TRUE(serverClose);
        EXPECT_EQ((*serverClose)["code"], 1005);
        ASSERT_TRUE(recorder->waitFor("fail"));
        EXPECT_EQ(recorder->records("fail").back().error->description, "WebSocket: Connection aborted by client");
    }
    {
        auto server = startServer(false);
        auto client = startClient(url(false, "/server-goes"));
        ASSERT_TRUE(client->waitFor("open"));
        client->send({{"send", "cmd:terminate"}});
        auto clientClose = client->waitFor("close");
        ASSERT_TRUE(clientClose);
        EXPECT_EQ((*clientClose)["code"], 1006) << "the client got a close frame after a failure";
        ASSERT_TRUE(recorder->waitFor("fail", 2));
        const auto error = recorder->records("fail").back().error;
        EXPECT_NE(error->description, "WebSocket: Connection aborted by client");
        EXPECT_FALSE(error->description.empty());
    }
    EXPECT_TRUE(recorder->records("close").empty());
    EXPECT_TRUE(proxy.waitForNoClientSockets(20s));
}

TEST_F(WebSocketRelay, RulesThatAnswerOrAbortDecideWithoutTheServer) {
    auto server = startServer(false);
    {
        recorder->onRequest = [](RequestData, std::int64_t, ProxyServerDelegate::RequestCompletion done) {
            ResponseData response{{403, "Forbidden", {1, 1}, HttpHeaderCollection{{"X-Rule", "yes"}}},
                                  {'n', 'o', ' ', 'w', 'a', 'y'}};
            done(RequestInterception::respondWithoutSending(std::move(response)));
        };
        auto client = startClient(url(false, "/answered"));
        auto answer = client->waitFor("unexpected-response");
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["status"], 403);
        EXPECT_EQ((*answer)["message"], "Forbidden");
        EXPECT_EQ((*answer)["body"], "no way");
        EXPECT_EQ((*answer)["headers"][0], "X-Rule");
        // The flow ends with the answer, reported as a server's would be: head, then response.
        ASSERT_TRUE(recorder->waitFor("response"));
        const auto heads = recorder->records("responseHead");
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0].responseHead->statusCode, 403u);
        EXPECT_FALSE(heads[0].isWebSocket);
        const auto responses = recorder->records("response");
        EXPECT_EQ(responses[0].id, heads[0].id);
    }
    for (const bool atResponseHead : {false, true}) {
        SCOPED_TRACE(atResponseHead ? "the handshake answer aborted" : "the request aborted");
        // The proxy queue may still be finishing the last flow with the hooks it had.
        proxy.queue.sync([&] {
            recorder->onRequest = [atResponseHead](RequestData request, std::int64_t,
                                                   ProxyServerDelegate::RequestCompletion done) {
                done(atResponseHead ? RequestInterception::proceed(std::move(request)) : RequestInterception::abort());
            };
            recorder->onResponseHead = [](HTTPResponseHead, std::int64_t) { return ResponseHeadInterception::abort(); };
        });
        auto client = startClient(url(false, atResponseHead ? "/head-aborted" : "/aborted"));
        auto error = client->waitFor("error");
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["message"], "socket hang up");
        if (atResponseHead) {
            // The upstream connection was let go.
            ASSERT_TRUE(server->waitFor("close"));
        }
    }
    EXPECT_TRUE(recorder->records("fail").empty());
    EXPECT_TRUE(proxy.waitForNoClientSockets(20s));
    EXPECT_EQ(recorder->records("responseHead").size(), 2u);
}

TEST(WebSocketURLRequest, TakesAbsoluteURLsOfTheFourSchemesOnly) {
    const struct {
        const char* url;
        bool valid;
        bool tls;
        const char* host;
        std::uint16_t port;
        const char* target;
        const char* authority;
    } cases[] = {
        {"ws://h/chat?x=1#frag", true, false, "h", 80, "/chat?x=1", "h"},
        {"WSS://h:443", true, true, "h", 443, "/", "h"},
        {"wss://h:8443?q", true, true, "h", 8443, "/?q", "h:8443"},
        {"http://[::1]:8080/a", true, false, "[::1]", 8080, "/a", "[::1]:8080"},
        {"https://10.0.0.1/", true, true, "10.0.0.1", 443, "/", "10.0.0.1"},
        {"/chat", false, false, "", 0, "", ""},
        {"ftp://h/", false, false, "", 0, "", ""},
        {"ws://user:pass@h/", false, false, "", 0, "", ""},
        {"ws://h:0/", false, false, "", 0, "", ""},
        {"ws://h:70000/", false, false, "", 0, "", ""},
        {"ws://h:/", false, false, "", 0, "", ""},
        {"ws:///path", false, false, "", 0, "", ""},
        {"ws://h/a b", false, false, "", 0, "", ""},
        {"ws://h/a\r\nX-Injected: 1", false, false, "", 0, "", ""},
        {"ws://[::1/", false, false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto request = WebSocketURLRequest::make(c.url);
        ASSERT_EQ(request.has_value(), c.valid);
        if (!request) continue;
        EXPECT_EQ(request->location.tls, c.tls);
        EXPECT_EQ(request->location.host, c.host);
        EXPECT_EQ(request->location.effectivePort(), c.port);
        EXPECT_EQ(request->location.target, c.target);
        EXPECT_EQ(request->location.authority(), c.authority);
    }
    auto request = *WebSocketURLRequest::make("ws://h/");
    request.setValue("X-Dup", "one");
    request.setValue("Origin", "o");
    request.setValue("x-dup", "two");
    EXPECT_EQ(request.fields, (WebSocketHandshake::Fields{{"X-Dup", "two"}, {"Origin", "o"}}));
}

namespace {

struct ClientEvents final : WebSocketClient::Delegate {
    void webSocketDidOpen(WebSocketClient&) override { record("open"); }
    void webSocketDidFail(WebSocketClient&, const ProxyError& error) override { record("fail: " + error.description); }
    void webSocketDidReceiveText(WebSocketClient&, std::string text) override { record("text: " + text); }
    void webSocketDidReceiveData(WebSocketClient&, std::vector<std::uint8_t>) override { record("data"); }
    void webSocketDidClose(WebSocketClient&, std::uint16_t code, std::optional<std::string>, bool) override {
        record("close " + std::to_string(code));
    }
    bool webSocketAnswersTrust(WebSocketClient&) override { return true; }
    bool webSocketShouldTrustServer(WebSocketClient&, const AsyncSocket::Bytes&) override { return true; }

    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return events.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

} // namespace

TEST(WebSocketClient, GivesUpWhenTheServerDoesNotAnswerWithinTheRequestsTimeLimit) {
    WebSocketRelayPeer silent(webSocketRelayPeerScript(), {"silent"});
    const auto port = silent.waitForPort();
    ASSERT_NE(port, 0);
    SerialQueue queue("ProxyServer delegate queue");
    auto events = std::make_shared<ClientEvents>();
    std::shared_ptr<WebSocketClient> client;
    queue.sync([&] {
        auto request = WebSocketURLRequest::make("ws://127.0.0.1:" + std::to_string(port) + "/never");
        ASSERT_TRUE(request);
        EXPECT_EQ(request->timeoutInterval, 60);
        request->timeoutInterval = 0.3;
        client = WebSocketClient::make(*request, std::nullopt, std::nullopt, queue);
        ASSERT_TRUE(client);
        client->setDelegate(events);
        client->open();
    });
    ASSERT_TRUE(silent.waitFor("connection"));
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_EQ(events->events.front(), "fail: WebSocket: The request timed out.");
    EXPECT_TRUE(silent.waitFor("close")) << "the connection was left open";
    queue.sync([&] { client.reset(); });
}

// A server whose address drops every connection attempt: the time limit names the host and port
// and says that connecting timed out, as a refusal names them with its reason.
TEST(WebSocketClient, AnAddressThatNeverAnswersTimesOutNamingTheHost) {
    DroppingListener dropping(AF_INET);
    ASSERT_TRUE(dropping.dropping()) << "a full listen queue should drop connection attempts";
    SerialQueue queue("ProxyServer delegate queue");
    auto events = std::make_shared<ClientEvents>();
    std::shared_ptr<WebSocketClient> client;
    queue.sync([&] {
        auto request = WebSocketURLRequest::make("ws://localhost:" + std::to_string(dropping.port()) + "/never");
        ASSERT_TRUE(request);
        request->timeoutInterval = 0.5;
        client = WebSocketClient::make(*request, std::nullopt, std::nullopt, queue);
        ASSERT_TRUE(client);
        client->setDelegate(events);
        client->open();
    });
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_EQ(events->events.front(),
              "fail: Failed to connect to localhost port " + std::to_string(dropping.port()) + ": Connection timed out");
    queue.sync([&] { client.reset(); });
}
