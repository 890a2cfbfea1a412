#pragma once

// A fixture for tests of the core through the real proxy: one core at a time in a home folder of
// its own (settings, data and root authority), its main loop pumped by the test, and libcurl
// clients sent through it on threads of their own.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowStore.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/Waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace TolvanTest {

class CoreInAHome : public ::testing::Test {
protected:
    void SetUp() override {
        loop = std::make_shared<CoreTolvan::PumpedMainLoop>();
        CoreTolvan::MainQueue::install(loop);
        settings = std::make_shared<Quorvel::Settings>(QString::fromStdString(home.settingsFile().string()));
        settings->registerBundledDefaults();
        settings->setValue(Quorvel::DefaultsKeys::proxyListenPort, 0);
    }

    void TearDown() override {
        core.reset();
        loop->drain();
        CoreTolvan::MainQueue::install(nullptr);
    }

    // For tests with HTTPS origins: their certificates are their own, and the tests' shared root
    // signs ours, so that no test need make a key.
    void interceptWithTheTestRoot() {
        settings->setValue(Quorvel::DefaultsKeys::proxyVerifyUpstreamCert, false);
        home.installTestRoot();
    }

    // A new core, recording; the one before goes first, with what it left on the main loop.
    void makeCore() {
        core.reset();
        loop->drain();
        core = std::make_unique<Quorvel::QuorvelCore>(settings);
        core->store().setRecording(true);
    }

    // Starts the core's proxy and answers its port (0, and a failure, when it does not listen).
    std::uint16_t startListening() {
        core->startProxy();
        auto* listening = std::get_if<Quorvel::QuorvelCore::ProxyStatus::Listening>(&core->proxyStatus().value);
        EXPECT_NE(listening, nullptr);
        port = listening ? listening->port : 0;
        return port;
    }

    // A request for `url` through the proxy; an HTTPS one through a tunnel, trusting what it meets.
    CurlRequest through(const std::string& url) const {
        CurlRequest request;
        request.url = url;
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.tunnel = url.starts_with("https:");
        request.insecure = request.tunnel;
        return request;
    }

    std::future<CurlResult> send(CurlRequest request) {
        return std::async(std::launch::async, [request = std::move(request)] { return performCurl(request); });
    }

    // The answer, the main loop pumped meanwhile.
    CurlResult await(std::future<CurlResult>& pending, std::chrono::milliseconds timeout = eventTimeout) {
        EXPECT_TRUE(loop->runUntil([&] { return pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                                    timeout));
        return pending.get();
    }

    TemporaryHome home;
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<Quorvel::Settings> settings;
    std::unique_ptr<Quorvel::QuorvelCore> core;
    std::uint16_t port = 0;
};

} // namespace TolvanTest
