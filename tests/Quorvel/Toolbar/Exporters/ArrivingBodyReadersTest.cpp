// Readers of a response whose body still arrives: the raw text and the session record, read in a
// loop on two threads while a third appends to the body, each hold whole bytes of what had
// arrived, whatever is read or appended meanwhile (run under AddressSanitizer as well).

#include "CoreTolvan/Proxy/ArrivingBody.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Session/TolvanSessionFlow.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

using namespace Quorvel;

namespace {

// Piece n of a stream: a numbered event, so that bytes out of place never read as the stream.
std::string piece(int n) {
    return "id: " + std::to_string(n) + "\ndata: {\"token\": \"word " + std::to_string(n) + "\"}\n\n";
}

std::string asText(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(BodiesStillArriving, RawTextAndSessionRecordHoldWholeBytesWhileMoreArrivesOnAnotherThread) {
    constexpr int pieces = 3000;
    std::string stream;
    for (int n = 0; n < pieces; ++n) stream += piece(n);

    auto request = Flow::HttpRequest::make("http://stream.test/events", "GET", {}, "HTTP/1.1");
    request->setBody(FlowHttpMessageBody::initWithDataContent({}, std::nullopt, std::nullopt));
    auto flow = Flow::make(1, request, std::nullopt);
    auto response = Flow::HttpResponse::make(200, {{"Content-Type", "text/event-stream"}}, "OK", "HTTP/1.1", nullptr);
    flow->setResponse(response);
    auto arriving = std::make_shared<CoreTolvan::ArrivingBody>();
    response->setArrivingBody(arriving);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    const std::string stillArriving = "<Still arriving>";

    // Each piece comes after the readers have read twice since the one before, however fast
    // either side runs.
    std::atomic<int> reads{0};
    std::atomic<bool> appended{false};
    std::thread appender([&] {
        for (int n = 0; n < pieces; ++n) {
            while (reads.load() < 2 * n) std::this_thread::yield();
            const std::string text = piece(n);
            arriving->append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        }
        appended = true;
    });

    // What a reader found that is not the stream as it came; the first one only.
    const auto readUntilAppended = [&](bool sessionRecords) {
        std::string wrong;
        while (!appended) {
            std::string body;
            if (sessionRecords) {
                const auto record = TolvanSessionFlow::initFromFlow(*flow);
                const auto& saved = record.response->message.body;
                body = saved ? asText(saved->data.bytes()) : std::string();
            } else {
                // What has arrived, then the mark that says more is to come.
                std::string text = asText(TCPExporter::responseText(*response));
                if (!text.starts_with(head) && wrong.empty()) wrong = "raw text without its head: " + text.substr(0, 200);
                if (!text.ends_with(stillArriving) && wrong.empty()) wrong = "raw text without its mark";
                text.resize(text.size() - std::min(text.size(), stillArriving.size()));
                body = text.size() > head.size() ? text.substr(head.size()) : std::string();
                if (body.ends_with("\r\n")) body.resize(body.size() - 2);
            }
            if (!stream.starts_with(body) && wrong.empty()) {
                wrong = (sessionRecords ? "session record: " : "raw text: ") + std::to_string(body.size()) +
                        " bytes that are not the stream's first";
            }
            ++reads;
        }
        return wrong;
    };
    std::string otherThreadFound;
    std::thread otherReader([&] { otherThreadFound = readUntilAppended(true); });
    const std::string found = readUntilAppended(false);
    appender.join();
    otherReader.join();
    EXPECT_EQ(found, "");
    EXPECT_EQ(otherThreadFound, "");

    // Once all has come, both hold all of it.
    EXPECT_EQ(asText(TCPExporter::responseText(*response)), head + stream + "\r\n" + stillArriving);
    const auto record = TolvanSessionFlow::initFromFlow(*flow);
    ASSERT_TRUE(record.response->message.body);
    EXPECT_EQ(asText(record.response->message.body->data.bytes()), stream);
    EXPECT_EQ(record.error, std::string(TolvanSessionFlow::unfinishedText));
}
