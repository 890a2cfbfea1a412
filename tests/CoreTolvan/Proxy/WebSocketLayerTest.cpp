// WebSocket upgrades through the real proxy. At least one end of every case is a WebSocket
// implementation that is not ours (npm "ws", see tests/peers/websocket_relay_peer.js): a ws server
// upstream and, mostly, a ws client that reaches the proxy through a CONNECT tunnel, plain (ws) or
// intercepted (wss). Raw clients of ours are used where exact bytes matter.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/WebSocketFlowRecorder.h"
#include "tests/Support/WebSocketRelayPeer.h"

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

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Sender = ProxyServerDelegate::WebSocketSender;

namespace {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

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

[[maybe_unused]] std::string masked(std::function<void(WebSocketCodec&)> send) {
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

    std::size_t openClientSockets() {
        std::size_t count = 0;
        proxy.queue.sync([&] { count = proxy.server->clientSocketCount(); });
        return count;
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
        EXPECT_TRUE(waitUntil([&] { return openClientSockets() == 0; }));
    }
}
