/*
 * Draws the rows of a WebSocket message list and shows the content of one chosen message. The
 * delegate fetches the message through Qt::UserRole and paints sender, preview and time from it,
 * with static helpers that the list model uses too. The viewer owns the content it was given and
 * switches a stack between an empty page, a text page and a hex page. Since the views may read
 * straight from that stored content, the order of steps in setMessageContent matters.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketMessageViews.h"

#include "Quorvel/Util/CodeAppearance.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/NewlineCharacters.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/CodeTextStack.h"
#include "Quorvel/Views/HexView.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QLocale>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace Quorvel {

QColor WebSocketMessageView::senderColor(FlowWebSocket::Sender sender) {
    static const QColor client = QColor::fromRgbF(0.31f, 0.55f, 0.27f, 1.0f);
    static const QColor server = QColor::fromRgbF(0.34f, 0.55f, 0.75f, 1.0f);
    return sender == FlowWebSocket::Sender::server ? server : client;
}

QString WebSocketMessageView::senderText(FlowWebSocket::Sender sender) {
    return sender == FlowWebSocket::Sender::server ? QStringLiteral("Server") : QStringLiteral("Client");
}

// The cap of 4096 counts bytes, not characters, and keeps painting cheap for a huge message.
// Newline characters are replaced in place, so the length of the converted text stays the same.
QString WebSocketMessageView::preview(const FlowWebSocket::Message::Content& content) {
    const auto* text = std::get_if<std::string>(&content.value);
    if (!text) return QStringLiteral("[Binary Content]");
    // A preview needs no more than a row's worth.
    QString shown = QString::fromUtf8(text->data(), static_cast<qsizetype>(std::min<std::size_t>(text->size(), 4096)));
    for (QChar& c : shown) {
        if (isNewlineCharacter(c)) c = QLatin1Char(' ');
    }
    return shown;
}

QString WebSocketMessageView::dateText(const FlowDate& date) {
    // The result is in local time, and anything finer than a millisecond is cut off.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    const QLocale locale;
    const QString time = locale.toString(when.time(), QStringLiteral("HH:mm:ss"));
    // Judged anew at each call: a row painted before midnight with the time alone gets its date
    // when it is next painted.
    if (when.date() == QDate::currentDate()) return time;
    return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') + time;
}

QSize WebSocketMessageView::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The height follows the small system font plus 8 pixels and is the same for all rows; it must
    // stay so, because the list is set to uniform item sizes.
    return QSize(300, QFontMetrics(Fonts::systemFont(ControlSize::small)).height() + 8);
}

void WebSocketMessageView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // An index without a message gives a null pointer, and the row is then painted without text.
    const auto message = index.data(Qt::UserRole).value<std::shared_ptr<const FlowWebSocket::Message>>();
    // The view shares this painter between rows, so the font and pens set here are undone by the
    // restore at the end.
    painter->save();
    if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, color(Colors::websocketSelectionBackground));
    if (message) {
        const QFont font = Fonts::systemFont(ControlSize::small);
        const QFontMetrics metrics(font);
        painter->setFont(font);
        const QRect area = option.rect.adjusted(6, 0, -6, 0);
        // Measured on one fixed word for both senders, so that the previews start at the same x in
        // all rows.
        const int senderWidth = metrics.horizontalAdvance(QStringLiteral("Server")) + 10;
        const QString date = dateText(message->date);
        const int dateWidth = metrics.horizontalAdvance(date) + 10;
        painter->setPen(senderColor(message->sender));
        painter->drawText(QRect(area.left(), area.top(), senderWidth, area.height()), Qt::AlignVCenter | Qt::AlignLeft,
                          senderText(message->sender));
        painter->setPen(option.palette.color(QPalette::Text));
        // The preview gets what the two outer columns leave. Example: a row 400 wide has an area
        // of 388; with 50 for the sender and 70 for the date, 268 remain, and longer text is
        // elided to that.
        const QRect contentRect(area.left() + senderWidth, area.top(), area.width() - senderWidth - dateWidth, area.height());
        painter->drawText(contentRect, Qt::AlignVCenter | Qt::AlignLeft,
                          metrics.elidedText(preview(message->content), Qt::ElideRight, contentRect.width()));
        painter->setPen(secondaryLabelColor(option.palette));
        painter->drawText(QRect(area.right() - dateWidth, area.top(), dateWidth, area.height()),
                          Qt::AlignVCenter | Qt::AlignRight, date);
    }
    painter->restore();
}

WebSocketMessageViewerController::WebSocketMessageViewerController(QWidget* parent)
    : QWidget(parent), tabView_(new QStackedWidget), emptyTab_(new QWidget), textView_(new CodeEditorView),
      textStack_(new CodeTextStack(textView_)), hexView_(new HexView) {
    textView_->setGutterAndCurrentLineShown(false);
    textView_->setReadOnly(true);
    textView_->setWrapMode(QsciScintilla::WrapWord);
    styleHexView(hexView_);
    styleHexLineGutter(hexView_->lineGutter());
    tabView_->addWidget(emptyTab_);
    tabView_->addWidget(textStack_);
    tabView_->addWidget(hexView_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabView_);
}

WebSocketMessageViewerController::~WebSocketMessageViewerController() = default;

WebSocketMessageViewerController::Shown WebSocketMessageViewerController::shown() const {
    // The state is read from the current page instead of being stored, so it cannot drift from
    // what the stack shows.
    if (tabView_->currentWidget() == textStack_) return Shown::text;
    if (tabView_->currentWidget() == hexView_) return Shown::hex;
    return Shown::empty;
}

void WebSocketMessageViewerController::setMessageContent(std::optional<FlowWebSocket::Message::Content> content) {
    // The large text view shows the text where messageContent_ keeps it: let it go first.
    textStack_->useCodeView();
    messageContent_ = std::move(content);
    // No content switches to the empty page; the text and hex views are not cleared here.
    if (!messageContent_) {
        tabView_->setCurrentWidget(emptyTab_);
        return;
    }
    // Taken from the member, not from the parameter, which has been moved from: the large text
    // view goes on reading this string after the call returns.
    if (const auto* text = std::get_if<std::string>(&messageContent_->value)) {
        // The code view is filled just when the large text view declines the text, so a text too
        // large for it never gets there.
        if (!textStack_->showInLargeTextViewIfNeeded(*text, nullptr)) textView_->setUtf8Text(*text);
        tabView_->setCurrentWidget(textStack_);
        return;
    }
    // Content that is not text must be bytes here; std::get would throw for another alternative.
    const auto& data = std::get<std::vector<std::uint8_t>>(messageContent_->value);
    // The bytes stay in messageContent_; showing them is not an edit.
    hexView_->setBytes(std::span<const std::uint8_t>(data), nullptr);
    tabView_->setCurrentWidget(hexView_);
}

} // namespace Quorvel
