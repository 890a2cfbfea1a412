#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <QImage>
#include <QWidget>

#include <cstdint>

class QScrollArea;

namespace Quorvel {

// Draws one image at its own size from the top left corner.
class FlippedImageView : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    const QImage& image() const { return image_; }
    void setImage(QImage image);
    QSize sizeHint() const override { return image_.size(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

// The image viewer of the Body tab. Whether a body can be shown comes from its header alone (an
// image MIME type, a format Qt reads, a size within Qt's allocation limit); the pixels are
// decoded off the main thread when the viewer is shown, and bytes that then fail to decode make
// the viewer unsupported. Messages being edited are left to the editing viewers.
class ImageViewController : public BodyViewerController {
    Q_OBJECT

public:
    explicit ImageViewController(QWidget* parent = nullptr);
    ~ImageViewController() override;

    FlippedImageView* imageView() const { return imageView_; }
    // A decode is running for the shown body.
    bool isDecoding() const { return decoding_; }

    // The format Qt reads from the bytes' header when they are a picture it will decode: not
    // SVG, and a size within the allocation limit. Empty otherwise.
    static QByteArray decodableFormat(const std::vector<std::uint8_t>& data);

protected:
    void letGoOfBody() override;
    bool canShowBody(const std::shared_ptr<FlowHttpMessageBody>& body, const std::optional<std::string>& mime) override;
    void displayContent() override;

private:
    void decoded(std::uint64_t generation, QImage image);

    QScrollArea* scrollArea_;      // child
    FlippedImageView* imageView_;  // child of the scroll area
    std::shared_ptr<FlowHttpMessageBody> body_;
    std::uint64_t generation_ = 0;
    bool decoding_ = false;
};

} // namespace Quorvel
