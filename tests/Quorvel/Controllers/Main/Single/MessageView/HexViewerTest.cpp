// The hex view and the hex viewer: bytes shown without a copy, typed bytes written back, shown
// bytes never written back, the streamed-body notice.

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/HexViewerController.h"
#include "Quorvel/Views/HexView.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;

// Sends key presses to a HexView on its own and then to one inside HexViewerController, and
// compares the bytes that result. The view starts on memory the caller owns; typed hex digits
// change what bytes() returns but leave that memory alone. In the viewer the same typing goes
// through to the message body, while a body set from outside must be displayed and stay the same
// object. Typing takes effect after setEditable() on the view, or when setFlowEditing() names the
// side whose message the viewer holds.
TEST(HexView, ShowsTheBytesItIsGivenAndEditsAsTyped) {
    HexView view;
    view.resize(600, 200);
    view.show();
    auto owned = std::make_shared<std::vector<std::uint8_t>>(bytes("0123456789abcdefXYZ"));
    view.setBytes(std::span<const std::uint8_t>(*owned), owned);
    EXPECT_EQ(view.bytes().data(), owned->data()) << "no copy";
    EXPECT_EQ(view.rowCount(), 2u);
    QSignalSpy edits(&view, &HexView::dataChanged);

    view.setFocus();
    QTest::keyClicks(&view, QStringLiteral("ab"));
    EXPECT_EQ(edits.size(), 0) << "not editable";
    EXPECT_EQ(view.bytes().data(), owned->data());

    view.setEditable(true);
    // Caret 1 lies between '0' and '1', so the check below also shows that typing inserts: '1'
    // moves along and is not overwritten.
    view.setCaret(1);
    QTest::keyClicks(&view, QStringLiteral("aB7"));
    // "aB" makes 0xAB; "7" starts a new byte.
    EXPECT_EQ(std::vector<std::uint8_t>(view.bytes().begin(), view.bytes().begin() + 4),
              (std::vector<std::uint8_t>{'0', 0xab, 0x07, '1'}));
    // Start 1 plus two new bytes gives 3, although the second byte has had one digit so far.
    EXPECT_EQ(view.caret(), 3u);
    EXPECT_EQ(*owned, bytes("0123456789abcdefXYZ")) << "the given bytes are never changed";
    // Backspace takes 0x07 and leaves the caret at 2, where Delete takes '1', so '2' comes to
    // follow 0xAB.
    QTest::keyClick(&view, Qt::Key_Backspace);
    QTest::keyClick(&view, Qt::Key_Delete);
    EXPECT_EQ(std::vector<std::uint8_t>(view.bytes().begin(), view.bytes().begin() + 3),
              (std::vector<std::uint8_t>{'0', 0xab, '2'}));
    // Three digits, one Backspace and one Delete: each key press signals once, including the digit
    // that completes a byte.
    EXPECT_EQ(edits.size(), 5);
    QTest::keyClick(&view, Qt::Key_X);
    EXPECT_EQ(edits.size(), 5) << "not a hex digit";
    saveGrab(&view, QStringLiteral("HexView"));
}

TEST(HexViewer, TypedBytesReachTheBodyAndShownBytesAreNeverWrittenBack) {
    auto req = request("http://example.test/", Headers{{"Content-Type", "text/plain"}});
    auto flowed = flow(req, response());
    HexViewerController viewer;
    viewer.resize(600, 200);
    viewer.show();

    viewer.setMessage(req);
    EXPECT_FALSE(viewer.supported()) << "no body";
    setBody(*req, "");
    EXPECT_FALSE(viewer.supported()) << "an empty body that is not edited";
    viewer.setFlowEditing(breakOnRequest());
    EXPECT_TRUE(viewer.supported());
    EXPECT_TRUE(viewer.hexView()->isEditable());

    const auto before = req->body();
    setBody(*req, "hi");
    EXPECT_NE(req->body(), before);
    const auto shownBody = req->body();
    // Events run first so that a queued write-back would show. The bodies are compared by pointer,
    // so even a replacement with equal bytes would fail.
    TolvanWindowTest::processEvents();
    EXPECT_EQ(req->body(), shownBody) << "showing new bytes wrote nothing back";
    EXPECT_EQ(viewer.hexView()->bytes().data(), shownBody->data().data());

    viewer.hexView()->setFocus();
    // Caret 2 is the end of "hi"; the digits 2 and 1 make 0x21, which is '!'.
    viewer.hexView()->setCaret(2);
    QTest::keyClicks(viewer.hexView(), QStringLiteral("21"));
    EXPECT_EQ(text(*req), "hi!");
    QTest::keyClicks(viewer.hexView(), QStringLiteral("3f"));
    EXPECT_EQ(text(*req), "hi!?") << "the caret stays while the edited message is shown again";

    viewer.setFlowEditing(breakOnResponse());
    EXPECT_FALSE(viewer.hexView()->isEditable()) << "only the edited message's viewer edits";
    viewer.setMessage(flowed->response());
    EXPECT_TRUE(viewer.hexView()->isEditable());
}

TEST(HexViewer, StreamedBodyNotice) {
    auto streamed = response();
    streamed->setStreaming(true);
    auto plain = response();
    setBody(*plain, "bytes");
    HexViewerController viewer;
    viewer.resize(500, 200);
    viewer.show();
    viewer.setMessage(streamed);
    EXPECT_TRUE(viewer.supported());
    EXPECT_TRUE(viewer.isShowingStreamNotice());
    saveGrab(&viewer, QStringLiteral("HexViewer.streamed"));
    // The same viewer is reused, so the notice has to go away when an ordinary body follows a
    // streamed one.
    viewer.setMessage(plain);
    EXPECT_FALSE(viewer.isShowingStreamNotice());
    EXPECT_EQ(viewer.hexView()->bytes().size(), 5u);
}

} // namespace
