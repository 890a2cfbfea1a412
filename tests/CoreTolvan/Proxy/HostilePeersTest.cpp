// The engine against peers that try to make it spend memory, threads or descriptors without
// end, or that end their connections in ways it must not mistake: real clients, real origins,
// the proxy on 127.0.0.1:0, each case bounded in time.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/ProcessMemory.h"
#include "tests/Support/TestClients.h"

#include "CoreTolvan/Util/Compression.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace CoreTolvan;
using namespace TolvanTest;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()); }

    CurlRequest through(std::string url) const {
        CurlRequest request;
        request.url = std::move(url);
        request.proxy = proxy.proxyURL();
        return request;
    }

    ProxyHarness proxy;
};

} // namespace

TEST_F(HostilePeers, AGzipBombGoesUpstreamAsSentAndCostsNoMoreThanTheInflationBound) {
    // One member of 64 MiB of zeros, repeated: 2 GiB once inflated, about 2 MiB on the wire.
    std::string bomb;
    {
        const std::vector<std::uint8_t> zeros(64 * MiB, 0);
        const auto member = *Compression::gzipDeflate(zeros);
        for (int i = 0; i < 32; ++i) bomb.append(member.begin(), member.end());
    }
    OriginServer origin([](const ReceivedRequest&) { return Reply::fixed(200, "stored"); });

    resetPeakResident();
    const std::size_t before = residentBytes();
    auto posted = std::async(std::launch::async, [&] {
        auto request = through(origin.url("/upload"));
        request.method = "POST";
        request.headers = {"Content-Encoding: gzip"};
        request.body = bomb;
        return performCurl(request);
    });
    const auto other = performCurl(through(origin.url("/meanwhile")));
    EXPECT_EQ(other.code, 0) << other.error;
    EXPECT_EQ(other.body, "stored");
    const auto result = posted.get();
    ASSERT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.status, 200);
    const std::size_t peak = peakResidentBytes();

    // The body stays exactly as received, coding field and all, for the rules and upstream.
    const auto requests = origin.requests();
    const auto upload = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/upload"; });
    ASSERT_NE(upload, requests.end());
    EXPECT_EQ(upload->header("Content-Encoding"), std::optional<std::string>("gzip"));
    EXPECT_TRUE(upload->body == bomb) << "the origin got " << upload->body.size() << " bytes";
    for (const auto& record : proxy.delegate->records()) {
        if (record.kind == "request" && record.request->head.url.ends_with("/upload")) {
            EXPECT_EQ(record.request->body.size(), bomb.size()) << "the rules see the body as it came";
        }
    }
    EXPECT_LT(peak - std::min(peak, before), 256 * MiB) << "peak resident memory grew by " << (peak - before) / MiB << " MiB";
}
