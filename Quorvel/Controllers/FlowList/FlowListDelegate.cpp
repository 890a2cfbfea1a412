/*
 * Draws each flow row directly from the Flow pointer that the model returns for flowRole. paint
 * asks statusElement for the one element to show, draws it against the right edge and notes its
 * width, and only then gives the host the width that is left. firstLine is shared by paint and
 * spinnerRect, so a spinner's rectangle worked out from outside matches the one painted. Spinner
 * animation is driven from outside: one callback supplies the frame and the other is told after
 * each spinner drawn.
 */
#include "Quorvel/Controllers/FlowList/FlowListDelegate.h"

#include "Quorvel/Controllers/FlowList/FlowListModel.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/NamedImages.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>

namespace Quorvel {

namespace {

// Fonts and their metrics, made once: every visible row is painted with them.
struct RowFonts {
    QFont method = Fonts::systemFont(ControlSize::small, FontWeight::medium);
    QFont text = Fonts::systemFont(ControlSize::small);
    // DejaVu Sans draws its digits all the same width, so codes line up.
    QFont status = Fonts::systemFont(ControlSize::small);
    // Members are initialized in declaration order, so the metrics must stay below the fonts they
    // are built from.
    QFontMetrics methodMetrics{method};
    QFontMetrics textMetrics{text};
};

// Built on the first call and not at program start, because fonts need the application object to
// exist.
const RowFonts& rowFonts() {
    static const RowFonts fonts;
    return fonts;
}

// One string for both measuring and drawing, so the width reserved for it matches what is painted.
const QString& webSocketText() {
    static const QString text = QStringLiteral("WebSocket");
    return text;
}

// Answers false for a missing view, a view without a selection model, or a negative row. paint
// asks about the row below the current one, so for the last row it passes an index one past the
// end; no selection covers that, and the separator is drawn.
bool isRowSelected(const QAbstractItemView* view, int row) {
    if (!view || !view->selectionModel() || row < 0) return false;
    return view->selectionModel()->isRowSelected(row, {});
}

} // namespace

FlowListDelegate::FlowListDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// The order of the tests is the priority: a flow being edited shows as paused even if it also has
// an error or a response, and an error hides a status code. The receiving and statusCode results
// are given only when a response exists, which the code that reads the status code relies on.
FlowListDelegate::StatusElement FlowListDelegate::statusElement(const Flow& flow) {
    if (flow.editing()) return StatusElement::paused;
    if (flow.error()) return StatusElement::error;
    if (const auto& response = flow.response()) {
        if (response->webSocket()) return StatusElement::webSocket;
        return response->isReceivingBody() ? StatusElement::receiving : StatusElement::statusCode;
    }
    return StatusElement::progress;
}

namespace {

// The first line of a row's content.
QRect firstLine(const QRect& row) {
    using Delegate = FlowListDelegate;
    // Half of the spacing lies above the content: 5 / 2 rounds down to 2, so with the inset of 6
    // the line starts 8 below the top of the row.
    const QRect content =
        row.adjusted(Delegate::contentInsetX, Delegate::rowSpacing / 2 + Delegate::contentInsetY, -Delegate::contentInsetX, 0);
    return QRect(content.left(), content.top(), content.width(), rowFonts().textMetrics.height());
}

// Needs a flow with a response, so call it only for the receiving and statusCode elements.
QString statusCodeText(const Flow& flow) {
    return QString::number(flow.response()->statusCode());
}

} // namespace

// Works out the same rectangle paint uses. For a row from x 0 with width 320 the first line ends
// at pixel 309, so a progress spinner covers 298 to 309. With a code 20 wide, receiving moves the
// right edge back by 24 to 285 and the spinner covers 274 to 285, which leaves 4 free pixels
// before the code.
QRect FlowListDelegate::spinnerRect(StatusElement element, const Flow& flow, const QRect& rowRect) {
    const QRect first = firstLine(rowRect);
    int right = first.right();
    switch (element) {
    case StatusElement::progress: break;
    case StatusElement::receiving:
        // Left of the code, which keeps its place at the end of the line.
        right -= rowFonts().textMetrics.horizontalAdvance(statusCodeText(flow)) + lineSpacing;
        break;
    default: return {};
    }
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 when going from a right
    // edge to a left one.
    return QRect(right - iconSize + 1, first.center().y() - iconSize / 2, iconSize, iconSize);
}

// The height is the same for every row and does not depend on the flow or the font; paint's two
// lines have to fit inside it.
QSize FlowListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(200, rowPitch);
}

void FlowListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The model stores the pointer as void*, so it must be read back as exactly that type. An
    // index without a flow gives null and nothing is painted.
    const auto* flow = static_cast<const Flow*>(index.data(FlowListModel::flowRole).value<void*>());
    if (!flow) return;
    const RowFonts& fonts = rowFonts();
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const QPalette& palette = option.palette;
    const QRect row = option.rect;
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // A selected row of the focused list is emphasized: its labels turn white.
    const bool emphasized = selected && option.state.testFlag(QStyle::State_Active) &&
                            (!view || view->hasFocus());

    // Pen and font are changed below, and the view goes on to use the same painter for other rows,
    // so every path from here must reach restore().
    painter->save();
    if (selected) {
        painter->fillRect(row, emphasized ? palette.color(QPalette::Active, QPalette::Highlight)
                                          : palette.color(QPalette::Inactive, QPalette::Mid).lighter(130));
    } else {
        // A selected row draws no separator of its own, and this check drops the one above it, so
        // the highlight has no line on either side.
        const bool nextSelected = isRowSelected(view, index.row() + 1);
        if (!nextSelected) {
            painter->fillRect(QRect(row.left() + contentInsetX, row.bottom(), row.width() - contentInsetX, 1),
                              color(Colors::splitViewGrid, palette));
        }
    }

    const QColor primary = emphasized ? QColor(Qt::white) : palette.color(QPalette::Text);
    const QColor secondary = emphasized ? QColor(Qt::white) : secondaryLabelColor(palette);
    // The top takes 2 of the spacing and the bottom the remaining 3. In a row 47 high starting at
    // y 0 the content runs from 8 to 37; with a line height of 14 the first line covers 8 to 21
    // and the second 24 to 37.
    const QRect content = row.adjusted(contentInsetX, rowSpacing / 2 + contentInsetY, -contentInsetX,
                                       -(rowSpacing - rowSpacing / 2) - contentInsetY);
    const int lineHeight = fonts.textMetrics.height();
    const QRect first = firstLine(row);
    const QRect second(content.left(), content.bottom() - lineHeight + 1, content.width(), lineHeight);

    // The status element at the right end of the first line.
    int statusWidth = 0;
    const StatusElement element = statusElement(*flow);
    // Pixmaps are requested for the device's pixel ratio so that icons stay sharp on scaled
    // displays.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QRect iconRect(first.right() - iconSize + 1, first.center().y() - iconSize / 2, iconSize, iconSize);
    // Draws frame 0 while no frame source is set. The report comes from painting itself, so a
    // spinner in a row that is not painted does not count as shown.
    const auto drawSpinner = [&](const QRect& rect) {
        painter->drawPixmap(rect, NamedImages::spinnerPixmap(spinnerFrame_ ? spinnerFrame_() : 0, QSize(iconSize, iconSize),
                                                             ratio, secondary));
        if (spinnerShown_) spinnerShown_();
    };
    switch (element) {
    case StatusElement::paused:
        painter->drawPixmap(iconRect, NamedImages::pixmap(QStringLiteral("Paused Icon"), QSize(iconSize, iconSize),
                                                          ratio, emphasized ? QColor(Qt::white)
                                                                            : color(Colors::status3xx, palette)));
        statusWidth = iconSize;
        break;
    case StatusElement::error:
        painter->drawPixmap(iconRect, NamedImages::pixmap(QStringLiteral("Error"), QSize(iconSize, iconSize), ratio,
                                                          emphasized ? QColor(Qt::white)
                                                                     : color(Colors::status5xx, palette)));
        statusWidth = iconSize;
        break;
    case StatusElement::progress:
        drawSpinner(iconRect);
        statusWidth = iconSize;
        break;
    case StatusElement::webSocket: {
        painter->setFont(fonts.text);
        painter->setPen(emphasized ? QColor(Qt::white) : QColor(Qt::gray));
        statusWidth = fonts.textMetrics.horizontalAdvance(webSocketText());
        painter->drawText(first, Qt::AlignRight | Qt::AlignVCenter, webSocketText());
        break;
    }
    case StatusElement::receiving:
    case StatusElement::statusCode: {
        const std::uint32_t code = flow->response()->statusCode();
        const QString text = statusCodeText(*flow);
        painter->setFont(fonts.status);
        painter->setPen(emphasized ? QColor(Qt::white) : statusCodeColor(code));
        // The status font is made by the same call as the text font, so the text metrics measure
        // it too, and spinnerRect gets the same width.
        statusWidth = fonts.textMetrics.horizontalAdvance(text);
        painter->drawText(first, Qt::AlignRight | Qt::AlignVCenter, text);
        if (element == StatusElement::receiving) {
            drawSpinner(spinnerRect(element, *flow, row));
            // The host must also clear the spinner, so its width and the gap before the code are
            // added.
            statusWidth += lineSpacing + iconSize;
        }
        break;
    }
    }

    // The method, then the host, which takes what is left and gives way first.
    const QString method = QString::fromStdString(flow->request()->method());
    // The method is never shortened; a long one takes its room from the host.
    const int methodWidth = fonts.methodMetrics.horizontalAdvance(method);
    painter->setFont(fonts.method);
    painter->setPen(primary);
    painter->drawText(QRect(first.left(), first.top(), methodWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      method);
    const auto& url = flow->request()->url();
    const int hostLeft = first.left() + methodWidth + lineSpacing;
    // With the first line from 10 to 309, a method 24 wide and a status 20 wide, the host starts
    // at 38 and gets 310 - 20 - 4 - 38 = 248. It ends at 285, 4 pixels before the status. Zero or
    // less means there is no room and the host is left out.
    const int hostWidth = first.right() + 1 - statusWidth - lineSpacing - hostLeft;
    if (url && hostWidth > 0) {
        painter->setFont(fonts.text);
        const QString host = fonts.textMetrics.elidedText(QString::fromStdString(url->host()), Qt::ElideMiddle, hostWidth);
        painter->drawText(QRect(hostLeft, first.top(), hostWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, host);
    }
    // A request without a URL shows just its method and status. The path has the second line to
    // itself, so it is cut to the full content width.
    if (url) {
        painter->setFont(fonts.text);
        painter->setPen(secondary);
        const QString path = fonts.textMetrics.elidedText(QString::fromStdString(url->decodedPathName()), Qt::ElideMiddle,
                                                          second.width());
        painter->drawText(second, Qt::AlignLeft | Qt::AlignVCenter, path);
    }
    painter->restore();
}

} // namespace Quorvel
