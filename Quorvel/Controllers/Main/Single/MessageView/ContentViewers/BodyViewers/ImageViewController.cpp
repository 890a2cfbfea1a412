/*
 * Decides from a body's header whether it is a picture that can be shown, then decodes it on the
 * thread pool and paints it unscaled. canShowBody() keeps an accepted body and asks for display,
 * displayContent() starts the decode, and decoded() takes the result on the main thread. A
 * generation number ties each result to the body it was started for: accepting or letting go of a
 * body raises it, so late results are ignored.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/ImageViewController.h"

#include "CoreTolvan/Util/Log.h"

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include "Quorvel/Util/PoolTasks.h"

#include <QThreadPool>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// Wraps the vector without copying, so the vector must outlive the returned array and stay
// unchanged.
QByteArray rawBytes(const std::vector<std::uint8_t>& data) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

} // namespace

void FlippedImageView::setImage(QImage image) {
    image_ = std::move(image);
    // The scroll area does not resize its widget, so the view must take the image's size itself
    // for the scroll bars to fit. A null image shrinks it to nothing.
    resize(image_.size());
    updateGeometry();
    update();
}

void FlippedImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), image_);
}

ImageViewController::ImageViewController(QWidget* parent)
    : BodyViewerController(parent), scrollArea_(new QScrollArea), imageView_(new FlippedImageView) {
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setWidget(imageView_);
    scrollArea_->setWidgetResizable(false);
    scrollArea_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scrollArea_);
    // Started once the widgets exist, and from this constructor, where virtual calls already reach
    // this class's overrides.
    startObservingBody();
}

ImageViewController::~ImageViewController() = default;

QByteArray ImageViewController::decodableFormat(const std::vector<std::uint8_t>& data) {
    if (data.empty()) return {};
    QByteArray bytes = rawBytes(data);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    if (format.isEmpty() || format.startsWith("svg") || !reader.canRead()) return {};
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return {};
    // Qt refuses to allocate beyond its limit (in megabytes) anyway; four bytes a pixel.
    const qint64 limit = static_cast<qint64>(QImageReader::allocationLimit()) * 1024 * 1024;
    // The widening cast comes before the multiplication, which could overflow an int. With a limit
    // of 128 megabytes, or 134,217,728 bytes, a 6000 by 6000 picture needs 144,000,000 and is
    // refused, while 5000 by 5000 needs 100,000,000 and passes. A limit of 0 means no limit.
    if (limit > 0 && static_cast<qint64>(size.width()) * size.height() * 4 > limit) return {};
    return format;
}

// More than a test: a yes also makes this the current body and requests its display. A no leaves
// the previous body and generation as they were. The body must not be null.
bool ImageViewController::canShowBody(const std::shared_ptr<FlowHttpMessageBody>& body,
                                      const std::optional<std::string>& mime) {
    if (isEditingMessage()) return false;
    if (!mime || mime->rfind("image/", 0) != 0) return false;
    if (decodableFormat(body->data()).isEmpty()) return false;
    body_ = body;
    // Disowns a decode still running for an earlier body; clearing decoding_ then lets the new one
    // start without waiting for it.
    ++generation_;
    decoding_ = false;
    setNeedsDisplay();
    return true;
}

void ImageViewController::letGoOfBody() {
    body_.reset();
    ++generation_;
    decoding_ = false;
    imageView_->setImage({});
}

void ImageViewController::displayContent() {
    if (!body_ || decoding_) return;
    decoding_ = true;
    const std::uint64_t generation = generation_;
    // The task holds the body itself, so the bytes outlive a change of message, but the controller
    // only weakly. The weak pointer is read on the main thread alone, where widgets are destroyed.
    QPointer<ImageViewController> weak(this);
    std::shared_ptr<FlowHttpMessageBody> body = body_;
    startOnPool(*QThreadPool::globalInstance(), [weak, generation, body] {
        QByteArray bytes = rawBytes(body->data());
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QImage image = reader.read();
        QMetaObject::invokeMethod(qApp, [weak, generation, image = std::move(image)]() mutable {
            if (ImageViewController* self = weak.data()) self->decoded(generation, std::move(image));
        }, Qt::QueuedConnection);
    });
}

void ImageViewController::decoded(std::uint64_t generation, QImage image) {
    // A stale result must leave decoding_ alone, as the flag may now belong to a newer decode.
    if (generation != generation_) return;
    decoding_ = false;
    if (image.isNull()) {
        // The header promised a picture the bytes do not hold.
        body_.reset();
        setSupported(false);
        return;
    }
    // With the image made, the bytes are no longer needed, and an empty body_ keeps
    // displayContent() from decoding them again.
    body_.reset();
    imageView_->setImage(std::move(image));
}

} // namespace Quorvel
