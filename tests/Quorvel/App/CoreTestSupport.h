#pragma once

// A core of its own for one test, its main loop pumped by the test: with settings in a temporary
// folder and the proxy stopped, or in a home folder of its own with the proxy listening.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowStore.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/Waiting.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace CoreTesting {

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        loop = std::make_shared<CoreTolvan::PumpedMainLoop>();
        CoreTolvan::MainQueue::install(loop);
        settings = std::make_shared<Quorvel::Settings>(folder.filePath(QStringLiteral("Tolvan.conf")));
        core = std::make_unique<Quorvel::QuorvelCore>(settings);
    }

    void TearDown() override {
        core.reset();
        loop->drain();
        CoreTolvan::MainQueue::install(nullptr);
    }

    QTemporaryDir folder;
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<Quorvel::Settings> settings;
    std::unique_ptr<Quorvel::QuorvelCore> core;
};

// One core at a time in a home folder of its own (settings, data and root authority), for tests
// through the real proxy: libcurl clients sent through it on threads of their own.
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
    TolvanTest::CurlRequest through(const std::string& url) const {
        TolvanTest::CurlRequest request;
        request.url = url;
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.tunnel = url.starts_with("https:");
        request.insecure = request.tunnel;
        return request;
    }

    std::future<TolvanTest::CurlResult> send(TolvanTest::CurlRequest request) {
        return std::async(std::launch::async, [request = std::move(request)] { return TolvanTest::performCurl(request); });
    }

    // The answer, the main loop pumped meanwhile.
    TolvanTest::CurlResult await(std::future<TolvanTest::CurlResult>& pending,
                                 std::chrono::milliseconds timeout = TolvanTest::eventTimeout) {
        const auto ready = [&] { return pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
        EXPECT_TRUE(loop->runUntil(ready, timeout));
        return pending.get();
    }

    TolvanTest::TemporaryHome home;
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<Quorvel::Settings> settings;
    std::unique_ptr<Quorvel::QuorvelCore> core;
    std::uint16_t port = 0;
};

// The names of sidebar items, in order.
template <typename Items>
std::vector<std::string> namesOf(const Items& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item->name());
    return names;
}

} // namespace CoreTesting
