#pragma once

// What the sidebar and filter bar tests share: the main window on a proxy at a free port, a local
// origin that answers each path with a body of the type its name says, and clients that send
// traffic through the proxy: curl for plain HTTP, curl through an intercepted tunnel for HTTPS,
// and a Node "ws" client for WebSocket.

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/RootCertificateAuthority.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TlsCurl.h"
#include "tests/Support/WebSocketRelayPeer.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QMainWindow>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace SidebarTesting {

using namespace Quorvel;
using TolvanWindowTest::waitFor;

// The content type of a path, by the file name's extension; "/held..." answers after a pause.
inline std::string contentTypeOf(const std::string& target) {
    struct Type {
        const char* extension;
        const char* type;
    };
    static const Type types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "application/javascript"}, {".css", "text/css"},
        {".json", "application/json"},         {".png", "image/png"},             {".svg", "image/svg+xml"},
        {".xml", "text/xml"},                  {".mp4", "video/mp4"},             {".txt", "text/plain"},
    };
    const std::string path = target.substr(0, target.find('?'));
    for (const auto& type : types) {
        const std::string extension = type.extension;
        if (path.size() >= extension.size() && path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
            return type.type;
        }
    }
    return "application/octet-stream";
}

inline TolvanTest::Reply typedReply(const TolvanTest::ReceivedRequest& request) {
    auto reply = TolvanTest::Reply::fixed(200, "body of " + request.target, {{"Content-Type", contentTypeOf(request.target)}});
    if (request.target.rfind("/slow", 0) == 0) {
        for (auto& step : reply.steps) step.delay = std::chrono::milliseconds(1500);
    }
    return reply;
}

// Each test starts from a first launch on a free port, with upstream certificates not checked
// (the local TLS origin's is self-signed).
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Settings& settings = TolvanWindowTest::settings();
        for (auto key : {DefaultsKeys::windowAutosave, DefaultsKeys::mainSplitViewAutosave}) settings.remove(key);
        settings.setValue(DefaultsKeys::proxyListenPort, 0);
        settings.setValue(DefaultsKeys::proxyVerifyUpstreamCert, false);
        controller = std::make_unique<MainWindowController>(Settings::standard());
        controller->showWindow();
        ASSERT_TRUE(std::holds_alternative<QuorvelCore::ProxyStatus::Listening>(core().proxyStatus().value));
    }
    void TearDown() override {
        controller.reset();
        TolvanWindowTest::settings().remove(DefaultsKeys::proxyVerifyUpstreamCert.name);
    }

    QuorvelCore& core() { return controller->core(); }
    FlowStore& store() { return core().store(); }
    std::string proxy() { return TolvanWindowTest::proxyAddress(core()); }

    TolvanTest::CurlResult get(const std::string& url) {
        TolvanTest::CurlRequest request;
        request.url = url;
        request.proxy = proxy();
        return TolvanTest::performCurl(request);
    }
    TolvanTest::TlsCurlResult getThroughTunnel(const std::string& url) {
        std::ifstream file(RootCertificateAuthority::filePath());
        const std::string root((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return TolvanTest::performTlsCurl(url, proxy(), root);
    }
    // Waits until the store holds `count` flows, each finished.
    bool waitForFlows(std::size_t count) {
        return waitFor([&] {
            if (store().flows().count() < count) return false;
            return std::all_of(store().flows().values().begin(), store().flows().values().end(),
                               [](const auto& flow) { return flow->status() >= Flow::Status::responseEnd; });
        });
    }
    // The URL texts of the listed flows, in list order.
    std::vector<std::string> listed() {
        std::vector<std::string> urls;
        for (const auto& flow : store().filteredFlows().values()) urls.push_back(flow->request()->urlString());
        return urls;
    }
    std::set<std::string> listedSet() {
        const auto urls = listed();
        return {urls.begin(), urls.end()};
    }

    TolvanTest::OriginServer origin{typedReply};
    TolvanTest::OriginServer tlsOrigin{typedReply, true};
    std::unique_ptr<MainWindowController> controller;
};

} // namespace SidebarTesting
