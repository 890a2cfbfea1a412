// The image viewer over pictures Qt itself writes in each format it reads here.

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/ImageViewController.h"
#include "tests/Quorvel/Controllers/Main/Single/MessageView/ViewerTestSupport.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

namespace {

using namespace Quorvel;
using namespace ViewerTest;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// Makes small two-coloured pictures in memory, wraps them in responses and hands them to an
// ImageViewController. The viewer answers supported() as soon as it has a message, while the
// pixels arrive later, so the tests wait for isDecoding() to turn false, or for an image to
// appear, before they look at pixels. A failed decode can still turn supported() to false.
// Visibility and the breakpoint being edited also affect the outcome, so those are set up before
// the message where they matter.
std::string encoded(const char* format, QSize size = QSize(24, 16)) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The left half, columns 0 to 11 at the default width of 24, is red and the rest stays white,
    // so a decoded picture can be recognised by one pixel on the left.
    painter.fillRect(QRect(0, 0, size.width() / 2, size.height()), QColor(200, 30, 30));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes.toStdString();
}

// The MIME type is set as given (the content-type parser would lower-case it).
std::shared_ptr<FlowHttpResponse> imageResponse(const std::string& mime, const std::string& data) {
    auto resp = response();
    resp->setMime(mime);
    setBody(*resp, data);
    return resp;
}

// Qt reads GIF but does not write it: one red pixel.
const std::string redPixelGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                              ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35);

TEST(ImageViewer, ShowsEachFormatQtReads) {
    ImageViewController viewer;
    viewer.resize(200, 120);
    viewer.show();
    for (const char* format : {"png", "jpeg", "gif", "bmp", "ico", "tiff", "webp"}) {
        const bool gif = std::string_view(format) == "gif";
        // A format without a writer fails the test but does not end it, so the remaining formats
        // are still tried. GIF skips this check because its bytes are ready made.
        if (!gif && !QImageWriter::supportedImageFormats().contains(format)) {
            ADD_FAILURE() << format << " cannot be written here: is qt6-image-formats-plugins installed?";
            continue;
        }
        viewer.setMessage(imageResponse(std::string("image/") + format, gif ? redPixelGif : encoded(format)));
        ASSERT_TRUE(viewer.supported()) << format;
        // Decoding ends after setMessage() has returned, so the image may be read only once this
        // wait is over.
        ASSERT_TRUE(waitFor([&] { return !viewer.isDecoding(); })) << format;
        EXPECT_EQ(viewer.imageView()->image().size(), gif ? QSize(1, 1) : QSize(24, 16)) << format;
        // Pixel (2, 8) lies well inside the red half, away from the colour edge at column 12. The
        // loose limits below leave room for lossy formats, which do not give back exactly 200, 30,
        // 30.
        const QColor left = viewer.imageView()->image().pixelColor(gif ? 0 : 2, gif ? 0 : 8);
        EXPECT_GT(left.red(), 150) << format;
        EXPECT_LT(left.green(), 90) << format;
    }
    // The grab is named after webp because that is the last format in the loop and so the picture
    // still shown.
    saveGrab(&viewer, QStringLiteral("ImageViewer.webp"));
}

TEST(ImageViewer, UnsupportedCases) {
    const std::string png = encoded("png");
    ImageViewController viewer;
    viewer.show();
    struct {
        const char* what;
        std::string mime;
        std::string data;
    } rows[] = {
        {"capitalised MIME type", "Image/PNG", png},
        {"not an image type", "application/octet-stream", png},
        {"garbage bytes", "image/png", "this is not a picture at all"},
        {"empty body", "image/png", ""},
        {"SVG is not decoded", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>"},
    };
    // One viewer takes all the rows in turn, so each message has to be judged afresh.
    for (const auto& row : rows) {
        viewer.setMessage(imageResponse(row.mime, row.data));
        EXPECT_FALSE(viewer.supported()) << row.what;
    }

    // A PNG whose header is sound but whose pixels are cut off: supported from the header, then
    // unsupported once decoding fails.
    std::string truncated = png.substr(0, 40);
    // The PNG signature and header chunk take 33 bytes, so 40 bytes keep the picture's size and
    // only 7 bytes of what follows.
    viewer.setMessage(imageResponse("image/png", truncated));
    if (viewer.supported()) {
        ASSERT_TRUE(waitFor([&] { return !viewer.isDecoding(); }));
        EXPECT_FALSE(viewer.supported());
    }
}

TEST(ImageViewer, AnImageAtItsOwnBreakpointIsLeftToTheEditingViewers) {
    auto req = request("http://example.test/upload", Headers{{"Content-Type", "image/png"}}, "POST");
    setBody(*req, encoded("png"));
    auto resp = imageResponse("image/png", encoded("png"));
    auto flowed = flow(req, resp);
    ImageViewController viewer;
    viewer.setFlowEditing(breakOnResponse());
    // The breakpoint is on the response and this is the response, so the viewer declines a picture
    // it could otherwise show.
    viewer.setMessage(resp);
    EXPECT_FALSE(viewer.supported());
    viewer.setMessage(req);
    EXPECT_TRUE(viewer.supported()) << "the request is not the edited message";
}

TEST(ImageViewer, AHiddenViewerDecidesWithoutDecoding) {
    ImageViewController viewer; // never shown
    viewer.setMessage(imageResponse("image/png", encoded("png")));
    EXPECT_TRUE(viewer.supported());
    EXPECT_FALSE(viewer.isDecoding());
    EXPECT_TRUE(viewer.imageView()->image().isNull());
    // Showing the viewer is enough to start the decoding that was put off; the message is not set
    // again.
    viewer.show();
    ASSERT_TRUE(waitFor([&] { return !viewer.imageView()->image().isNull(); }));
}

} // namespace
