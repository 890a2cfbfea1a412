/*
 * Checks that the proxy's callbacks answer from the settings at the moment they are asked. The
 * callbacks object and the test share one Settings instance, so a value stored by the test must
 * show in the next answer without rebuilding anything. One test walks a table through the decision
 * to stream a response body; the other changes settings one after another and asks again. In the
 * second test each step builds on the values stored before it, so its order matters.
 */
#include "Quorvel/App/UserDefaultsProxyCallbacks.h"

#include "Quorvel/App/Settings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace Quorvel;
using CoreTolvan::HTTPResponseHead;

namespace {

// The folder is declared first and so destroyed last, after the settings and callbacks that work
// with a file in it.
class UserDefaultsProxyCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<Settings>(dir.filePath(QStringLiteral("Tolvan.conf")));
        settings->registerBundledDefaults();
        // The certificate pair is empty, because these tests open no tunnel and need no signing.
        callbacks = std::make_unique<UserDefaultsProxyCallbacks>(CoreTolvan::KeyCertPair{}, settings);
    }

    QTemporaryDir dir;
    std::shared_ptr<Settings> settings;
    std::unique_ptr<UserDefaultsProxyCallbacks> callbacks;
};

// Builds a response head that differs from case to case by its headers alone; the status stays
// 200.
HTTPResponseHead headWith(CoreTolvan::HttpHeaderCollection headers) {
    HTTPResponseHead head;
    head.statusCode = 200;
    head.headers = std::move(headers);
    return head;
}

} // namespace

TEST_F(UserDefaultsProxyCallbacksTest, ShouldStreamBody) {
    struct Case {
        const char* what;
        bool videoAudio;
        double megabytes;
        CoreTolvan::HttpHeaderCollection headers;
        std::size_t buffered;
        bool expected;
    };
    // 1.5 * 1024 * 1024, the byte count that the setting 1.5 must turn into.
    const std::size_t threshold = 1572864; // 1.5 MiB
    // A video or audio type decides first, if its rule is on. Otherwise the first Content-Length
    // is compared, and the buffered size takes over when that length is unreadable. The comparison
    // is strict: 1572865 streams, 1572864 does not. The value of twenty nines exceeds 64 bits and
    // is ignored; if it were clamped to the maximum, that row would stream.
    const Case cases[] = {
        {"video type, any size", true, 1.5, {{"content-type", "video/mp4"}}, 0, true},
        {"audio type", true, 1.5, {{"Content-Type", "audio/mpeg"}}, 0, true},
        {"type prefix is case-sensitive", true, 1.5, {{"Content-Type", "Video/mp4"}}, 0, false},
        {"only the first Content-Type counts", true, 1.5,
         {{"Content-Type", "text/html"}, {"Content-Type", "video/mp4"}}, 0, false},
        {"video rule off", false, 1.5, {{"Content-Type", "video/mp4"}}, 0, false},
        {"announced just above", false, 1.5, {{"Content-Length", "1572865"}}, 0, true},
        {"announced at the threshold", false, 1.5, {{"Content-Length", "1572864"}}, 0, false},
        {"length name in any case", false, 1.5, {{"CONTENT-LENGTH", "1572865"}}, 0, true},
        {"length with plus sign", false, 1.5, {{"Content-Length", "+1572865"}}, 0, true},
        {"only the first length counts", false, 1.5,
         {{"Content-Length", "10"}, {"Content-Length", "1572865"}}, 0, false},
        {"length with letters falls to buffered bytes", false, 1.5, {{"Content-Length", "12abc"}}, threshold + 1, true},
        {"empty length ignored", false, 1.5, {{"Content-Length", ""}}, threshold, false},
        {"length overflowing 64 bits ignored", false, 1.5, {{"Content-Length", "99999999999999999999"}}, 0, false},
        {"no length, buffered above", false, 1.5, {}, threshold + 1, true},
        {"no length, buffered at", false, 1.5, {}, threshold, false},
        {"threshold zero, empty body", false, 0, {{"Content-Length", "0"}}, 0, false},
        {"threshold zero, any length", false, 0, {{"Content-Length", "1"}}, 0, true},
        {"threshold zero, any buffered byte", false, 0, {}, 1, true},
        {"negative threshold streams everything", false, -1, {}, 0, true},
    };
    for (const auto& c : cases) {
        // Both settings are written for each row, as the values of the row before are still
        // stored.
        settings->setValue(DefaultsKeys::proxyStreamVideoAudio, c.videoAudio);
        settings->setValue(DefaultsKeys::proxyStreamMB, c.megabytes);
        // The content is all zeros; the rows vary just its size.
        std::vector<std::uint8_t> body(c.buffered);
        EXPECT_EQ(callbacks->shouldStreamBody(headWith(c.headers), body), c.expected) << c.what;
    }
}

TEST_F(UserDefaultsProxyCallbacksTest, ReadsEachSettingWhenAsked) {
    EXPECT_FALSE(callbacks->upstreamProxy().has_value());
    EXPECT_TRUE(callbacks->verifyUpstreamTLS());
    EXPECT_FALSE(callbacks->allowRemoteClients());
    EXPECT_EQ(callbacks->listenPort(), settings->listenPort());

    settings->setValue(DefaultsKeys::proxyUpstreamHost, std::string("upstream.test"));
    settings->setValue(DefaultsKeys::proxyUpstreamPort, 3128);
    // The host and port are stored, but the enabled switch decides whether they are used.
    EXPECT_FALSE(callbacks->upstreamProxy().has_value()) << "a stored host does not count while disabled";
    settings->setValue(DefaultsKeys::proxyUpstreamEnabled, true);
    ASSERT_TRUE(callbacks->upstreamProxy().has_value());
    EXPECT_EQ(callbacks->upstreamProxy()->host, "upstream.test");
    EXPECT_EQ(callbacks->upstreamProxy()->port, 3128);
    // Removing the stored host leaves the switch on, so a proxy is still reported, now with an
    // empty host.
    settings->remove("proxyUpstreamHost");
    ASSERT_TRUE(callbacks->upstreamProxy().has_value());
    EXPECT_EQ(callbacks->upstreamProxy()->host, "") << "enabled with no host answers the empty host";

    settings->setValue(DefaultsKeys::proxyListenPort, 7777);
    EXPECT_EQ(callbacks->listenPort(), 7777);
    // 70000 is above 65535, the highest port number.
    settings->setValue(DefaultsKeys::proxyListenPort, 70000);
    EXPECT_EQ(callbacks->listenPort(), Settings::bundledDefaults().value("proxyListenPort").toInt())
        << "out of range falls back to the registered default";

    EXPECT_TRUE(callbacks->shouldInterceptTunnel("a.test", 443));
    settings->setValue(DefaultsKeys::proxyIgnoreTunneling, true);
    EXPECT_FALSE(callbacks->shouldInterceptTunnel("a.test", 443));
    // Another host and port show that the switch covers tunnels in general and not one
    // destination.
    EXPECT_FALSE(callbacks->shouldInterceptTunnel("other.test", 8443));

    settings->setValue(DefaultsKeys::proxyVerifyUpstreamCert, false);
    settings->setValue(DefaultsKeys::proxyAllowRemoteClients, true);
    EXPECT_FALSE(callbacks->verifyUpstreamTLS());
    EXPECT_TRUE(callbacks->allowRemoteClients());

    // Request bodies inflate as far as the engine's own bound, or the stream threshold when larger.
    EXPECT_EQ(callbacks->maxInflatedRequestBodyBytes(), CoreTolvan::Compression::defaultInflateLimit);
    // 200 * 1024 * 1024 is 209715200 bytes, which lifts the threshold above the engine's bound.
    settings->setValue(DefaultsKeys::proxyStreamMB, 200.0);
    EXPECT_EQ(callbacks->maxInflatedRequestBodyBytes(), static_cast<std::size_t>(settings->streamThresholdBytes()));
    EXPECT_GT(callbacks->maxInflatedRequestBodyBytes(), CoreTolvan::Compression::defaultInflateLimit);
    // A negative threshold cast straight to std::size_t would become an enormous limit; the
    // engine's bound has to hold instead.
    settings->setValue(DefaultsKeys::proxyStreamMB, -1.0);
    EXPECT_EQ(callbacks->maxInflatedRequestBodyBytes(), CoreTolvan::Compression::defaultInflateLimit);
}
