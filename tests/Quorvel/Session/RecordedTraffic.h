#pragma once

// A real core in a home folder of its own, recording through its proxy what the curl program and
// a Node WebSocket client send to a local origin: the flows the export tests write and read.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/WebSocketRelayPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace RecordedTraffic {

using namespace std::chrono_literals;

// Bytes 0 to 255, twice: no text in any encoding the model reads.
inline std::string binaryBytes() {
    std::string bytes;
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

// A PNG signature followed by bytes that are not UTF-8.
inline std::string imageBytes() {
    return std::string("\x89PNG\r\n\x1a\n\xff\xd8\x00\x01\xfe", 13);
}

class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        folder = home.path();
        loop = std::make_shared<CoreTolvan::PumpedMainLoop>();
        CoreTolvan::MainQueue::install(loop);
        settings = std::make_shared<Quorvel::Settings>(QString::fromStdString(home.settingsFile().string()));
        settings->registerBundledDefaults();
        settings->setValue(Quorvel::DefaultsKeys::proxyListenPort, 0);
        settings->setValue(Quorvel::DefaultsKeys::proxyIgnoreTunneling, false);

        home.installTestRoot();
        core = std::make_unique<Quorvel::QuorvelCore>(settings);
        core->store().setRecording(true);
        core->startProxy();
        auto* listening = std::get_if<Quorvel::QuorvelCore::ProxyStatus::Listening>(&core->proxyStatus().value);
        ASSERT_NE(listening, nullptr);
        proxyPort = listening->port;
    }

    void TearDown() override {
        core.reset();
        loop->drain();
        CoreTolvan::MainQueue::install(nullptr);
    }

    // The curl program through the proxy; `arguments` are shell words the test wrote itself. The
    // main loop is pumped meanwhile, as the application's would be.
    void curl(const std::string& arguments) {
        const std::string command = "curl -s -o /dev/null --max-time 30 --noproxy '' -x http://127.0.0.1:" +
                                    std::to_string(proxyPort) + " " + arguments;
        auto run = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
        ASSERT_TRUE(waitFor([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        ASSERT_EQ(run.get(), 0) << command;
    }

    std::vector<std::shared_ptr<Quorvel::Flow>> flows() const { return core->store().flows().values(); }

    bool waitFor(const std::function<bool()>& done) { return loop->runUntil(done, TolvanTest::eventTimeout); }

    // The flow whose URL ends with `suffix`.
    std::shared_ptr<Quorvel::Flow> flowEndingWith(const std::string& suffix) const {
        for (const auto& flow : flows()) {
            if (flow->request()->urlString().ends_with(suffix)) return flow;
        }
        return nullptr;
    }

    // Records the mix the export tests need, one flow each, in this order: a request the origin
    // drops without an answer, a form POST, a JSON POST, a binary POST, an image, a gzip-coded
    // page, a 204, a search with a valueless query item, and a WebSocket with a message and a
    // close.
    void recordTheMix() {
        origin = std::make_unique<TolvanTest::OriginServer>([](const TolvanTest::ReceivedRequest& request) {
            using TolvanTest::Reply;
            if (request.target == "/form") return Reply::fixed(302, "", {{"location", "/done"}}, "Found");
            if (request.target == "/json") {
                return Reply::fixed(200, R"({"ok":true})", {{"Content-Type", "application/json"}, {"Set-Cookie", "s=1"}});
            }
            if (request.target == "/upload") return Reply::fixed(201, "stored", {{"Content-Type", "text/plain"}}, "Created");
            if (request.target == "/img/logo.png") return Reply::fixed(200, imageBytes(), {{"Content-Type", "image/png"}});
            if (request.target == "/gz") return Reply::gzip(200, "<p>zipped</p>", {{"Content-Type", "text/html"}});
            if (request.target == "/empty") return Reply::fixed(204, "", {}, "No Content");
            if (request.target.starts_with("/search")) return Reply::fixed(200, "found", {{"Content-Type", "text/plain"}});
            return Reply::closeWithoutAnswer();
        });
        const std::string base = origin->url("");
        const auto upload = folder / "upload.bin";
        TolvanTest::writeFile(upload, binaryBytes());

        // First, on a fresh upstream connection: the origin closes without an answer, so the flow
        // gets an error and no response.
        curl(base + "/drop");
        curl("-d 'a=1&b=x%20y' " + base + "/form");
        curl("-H 'Content-Type: application/json' -H 'Cookie: c=2' --data-binary '{\"a\":[1,true,null]}' " + base + "/json");
        curl("-H 'Content-Type: application/octet-stream' --data-binary @'" + upload.string() + "' " + base + "/upload");
        curl(base + "/img/logo.png");
        curl("--compressed " + base + "/gz");
        curl(base + "/empty");
        curl("'" + base + "/search?q=1&flag'");

        TolvanTest::WebSocketRelayPeer server(TolvanTest::webSocketRelayPeerScript(), {"server"});
        const auto wsPort = server.waitForPort();
        ASSERT_NE(wsPort, 0);
        TolvanTest::WebSocketRelayPeer client(
            TolvanTest::webSocketRelayPeerScript(),
            {"client", "ws://127.0.0.1:" + std::to_string(wsPort) + "/socket", "--proxy", std::to_string(proxyPort)});
        ASSERT_TRUE(client.waitFor("open"));
        client.send({{"send", "hello"}});
        ASSERT_TRUE(client.waitFor("message"));
        client.send({{"close", 1000}, {"reason", "bye"}});
        ASSERT_TRUE(client.waitFor("close"));

        ASSERT_TRUE(waitFor([&] {
            if (flows().size() != 9) return false;
            for (const auto& flow : flows()) {
                if (flow->status() != Quorvel::Flow::Status::responseEnd &&
                    flow->status() != Quorvel::Flow::Status::webSocketClose && !flow->error()) {
                    return false;
                }
            }
            return true;
        })) << flows().size() << " flows";
    }

    TolvanTest::TemporaryHome home;
    std::filesystem::path folder;
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<Quorvel::Settings> settings;
    std::unique_ptr<Quorvel::QuorvelCore> core;
    std::uint16_t proxyPort = 0;
    std::unique_ptr<TolvanTest::OriginServer> origin;
};

} // namespace RecordedTraffic
