/*
 * Compares two flows through gtest checks, going down from the flow to its logs, request,
 * response, WebSocket messages and close message. Sizes and the presence of optional parts are
 * asserted before anything is indexed or dereferenced. Such an assertion leaves just the helper it
 * stands in, so the caller goes on with its next comparison. One flag, handed down to the date
 * helper, chooses between equal dates and dates that lie close together.
 */
#pragma once

// Field-by-field comparison of live flows, as a session round trip must keep them.

#include "Quorvel/Core/Flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace SessionTesting {

using namespace Quorvel;

// A date written as seconds since 2001 keeps about a tenth of a microsecond: the first trip
// through a file may move a live date that far, later trips not at all.
inline void expectSameDate(const std::optional<FlowDate>& a, const std::optional<FlowDate>& b, bool exact,
                           const std::string& what) {
    ASSERT_EQ(a.has_value(), b.has_value()) << what;
    // After the assertion both dates are set or both are empty, so looking at one is enough.
    if (!a) return;
    if (exact) {
        EXPECT_EQ(*a, *b) << what;
    } else {
        // The absolute difference makes the order of the arguments irrelevant: 1 microsecond apart
        // passes, 2 microseconds apart fails, whichever date is the later.
        EXPECT_LE(std::chrono::abs(*a - *b), std::chrono::microseconds(1)) << what;
    }
}

// Headers are matched by position, so a changed order or a lost duplicate fails even when the same
// names and values are present.
inline void expectSameMessage(const FlowHttpMessage& a, const FlowHttpMessage& b, const std::string& what) {
    EXPECT_EQ(a.httpVersion(), b.httpVersion()) << what;
    ASSERT_EQ(a.headers().items.size(), b.headers().items.size()) << what;
    for (std::size_t i = 0; i < a.headers().items.size(); ++i) {
        EXPECT_EQ(a.headers().items[i].field, b.headers().items[i].field) << what << " header " << i;
        EXPECT_EQ(a.headers().items[i].value, b.headers().items[i].value) << what << " header " << i;
    }
    EXPECT_EQ(a.viewData(), b.viewData()) << what;
    EXPECT_EQ(a.mime(), b.mime()) << what;
    ASSERT_EQ(a.body() != nullptr, b.body() != nullptr) << what;
    if (!a.body()) return;
    EXPECT_EQ(a.body()->isStreamedMarker(), b.body()->isStreamedMarker()) << what;
    // What passed of a streamed body is its size.
    if (a.body()->isStreamedMarker()) {
        // For a body that is not a streamed marker the two counts may differ without failing here.
        EXPECT_EQ(a.countOfTransmittedBodyBytes(), b.countOfTransmittedBodyBytes()) << what;
    }
    EXPECT_EQ(a.body()->isUpgradedMarker(), b.body()->isUpgradedMarker()) << what;
    // The bytes and the text and JSON read from them are compared separately, so a body that keeps
    // its bytes but is interpreted differently still fails.
    EXPECT_EQ(a.body()->data(), b.body()->data()) << what;
    EXPECT_EQ(a.body()->string(), b.body()->string()) << what;
    EXPECT_EQ(a.body()->json(), b.body()->json()) << what;
}

// Both flows must have a request, as it is dereferenced without a check. The response, the
// WebSocket and the close message may be absent, but then from both.
inline void expectSameFlow(const Flow& a, const Flow& b, bool exactDates) {
    const std::string what = "flow " + std::to_string(a.id()) + " " + a.request()->urlString();
    SCOPED_TRACE(what);
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.status(), b.status());
    EXPECT_EQ(a.connectionInfo(), b.connectionInfo());
    EXPECT_EQ(a.error(), b.error());
    EXPECT_EQ(a.viewData(), b.viewData());
    EXPECT_EQ(a.httpVersion(), b.httpVersion());
    ASSERT_EQ(a.logs().size(), b.logs().size());
    for (std::size_t i = 0; i < a.logs().size(); ++i) {
        EXPECT_EQ(a.logs()[i].content, b.logs()[i].content);
        expectSameDate(a.logs()[i].date, b.logs()[i].date, exactDates, "log date");
    }

    const auto& ra = *a.request();
    const auto& rb = *b.request();
    EXPECT_EQ(ra.urlString(), rb.urlString());
    EXPECT_EQ(ra.method(), rb.method());
    expectSameMessage(ra, rb, "request");
    expectSameDate(ra.startDate(), rb.startDate(), exactDates, "request start");
    expectSameDate(ra.endDate(), rb.endDate(), exactDates, "request end");

    ASSERT_EQ(a.response() != nullptr, b.response() != nullptr);
    // The returns from here on end the comparison at the first part that neither flow has. A check
    // meant for every flow belongs above this line.
    if (!a.response()) return;
    const auto& pa = *a.response();
    const auto& pb = *b.response();
    EXPECT_EQ(pa.statusCode(), pb.statusCode());
    EXPECT_EQ(pa.reason(), pb.reason());
    expectSameMessage(pa, pb, "response");
    expectSameDate(pa.headDate(), pb.headDate(), exactDates, "response head");
    expectSameDate(pa.endDate(), pb.endDate(), exactDates, "response end");
    ASSERT_EQ(pa.webSocket() != nullptr, pb.webSocket() != nullptr);
    if (!pa.webSocket()) return;
    const auto& wa = *pa.webSocket();
    const auto& wb = *pb.webSocket();
    ASSERT_EQ(wa.messages().size(), wb.messages().size());
    // Messages are compared in order, and the index in the output tells which one differs.
    for (std::size_t i = 0; i < wa.messages().size(); ++i) {
        EXPECT_EQ(wa.messages()[i]->content.value, wb.messages()[i]->content.value) << "message " << i;
        EXPECT_EQ(wa.messages()[i]->sender, wb.messages()[i]->sender) << "message " << i;
        expectSameDate(wa.messages()[i]->date, wb.messages()[i]->date, exactDates, "message date");
    }
    ASSERT_EQ(wa.closeMessage() != nullptr, wb.closeMessage() != nullptr);
    if (!wa.closeMessage()) return;
    EXPECT_EQ(wa.closeMessage()->content.code, wb.closeMessage()->content.code);
    EXPECT_EQ(wa.closeMessage()->content.reason, wb.closeMessage()->content.reason);
    EXPECT_EQ(wa.closeMessage()->sender, wb.closeMessage()->sender);
    expectSameDate(wa.closeMessage()->date, wb.closeMessage()->date, exactDates, "close date");
}

} // namespace SessionTesting
