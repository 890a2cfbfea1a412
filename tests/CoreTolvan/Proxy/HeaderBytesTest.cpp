// Header values whose bytes are not UTF-8 (HTTP allows them; a Latin-1 file name is the common
// case) cross the real proxy unchanged both ways, plainly and inside an intercepted tunnel.

#include "tests/CoreTolvan/Proxy/ProxyHarness.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestClients.h"

#include <gtest/gtest.h>

using namespace CoreTolvan;
using namespace TolvanTest;

namespace {

const std::string latinName = "caf\xe9";
const std::string disposition = "attachment; filename=\"caf\xe9.txt\"";

} // namespace

TEST(HeaderBytes, ValuesThatAreNotUTF8TravelUnchangedBothWaysPlainAndIntercepted) {
    ProxyHarness proxy;
    proxy.callbacks->intercept = true;
    ASSERT_TRUE(proxy.start());
    const auto answer = [](const ReceivedRequest&) {
        return Reply::fixed(200, "file", {{"Content-Disposition", disposition}, {"X-Name", latinName + " \xff end"}});
    };
    OriginServer plain(answer);
    OriginServer tls(answer, true);

    for (const bool intercepted : {false, true}) {
        SCOPED_TRACE(intercepted ? "inside an intercepted tunnel" : "plain");
        const auto& origin = intercepted ? tls : plain;
        CurlRequest request;
        request.url = origin.url("/download");
        request.proxy = proxy.proxyURL();
        request.tunnel = intercepted;
        request.insecure = true;
        request.headers = {"X-Name: " + latinName, "X-Mixed: \xe2\x82\xac and \xa4"};
        const auto result = performCurl(request);

        ASSERT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.body, "file");
        EXPECT_EQ(result.header("Content-Disposition"), disposition);
        EXPECT_EQ(result.header("X-Name"), latinName + " \xff end");

        ASSERT_TRUE(origin.waitForRequests(1));
        const auto sent = origin.requests().back();
        EXPECT_EQ(sent.header("X-Name"), latinName);
        EXPECT_EQ(sent.header("X-Mixed"), "\xe2\x82\xac and \xa4");
        EXPECT_NE(sent.rawHead.find("\r\nX-Name: caf\xe9\r\n"), std::string::npos) << sent.rawHead;
    }
}
