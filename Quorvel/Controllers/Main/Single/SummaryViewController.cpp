#include "Quorvel/Controllers/Main/Single/SummaryViewController.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowHttpResponse.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/KVObservation.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextCharFormat>
#include <QToolButton>

#include <algorithm>
#include <string_view>

namespace Quorvel {

namespace {

// Whether the text between "scheme://" and the path, query or fragment can name a server in a
// request line: a space, another control, a byte past ASCII or one of " < > \ ^ ` { | } cannot.
bool hasSendableAuthority(const CoreTolvan::FlowURL& url) {
    const std::string_view text = url.text();
    const std::size_t start = std::min(url.schemeComponent().size(), text.size());
    const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
    return std::none_of(authority.begin(), authority.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
    });
}

// A rounded box behind a label: filled (the method badge) or framed (the status badge).
class Badge : public QWidget {
public:
    Badge(qreal radius, QWidget* parent = nullptr) : QWidget(parent), radius_(radius) {}
    void setFill(QColor fill) {
        fill_ = fill;
        update();
    }
    void setBorder(QColor border) {
        border_ = border;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(box, radius_, radius_);
        if (fill_.isValid()) painter.fillPath(path, fill_);
        if (border_.isValid()) {
            painter.setPen(QPen(border_, 1));
            painter.drawPath(path);
        }
    }

private:
    qreal radius_;
    QColor fill_;
    QColor border_;
};

// The URL font is made once: 12.4 points, a little over the small text of the list.
const QFont& urlFont() {
    static const QFont font = Fonts::systemFont(12.4);
    return font;
}

// The colour of each URL part; the fragment keeps the text colour.
QColor componentColor(CoreTolvan::FlowURL::Component component) {
    using Component = CoreTolvan::FlowURL::Component;
    switch (component) {
    case Component::scheme: return QColor::fromRgbF(0.36f, 0.62f, 0.32f);
    case Component::hostName: return QColor::fromRgbF(0.26f, 0.60f, 0.87f);
    case Component::port: return QColor::fromRgbF(0.69f, 0.43f, 0.76f);
    case Component::pathName: return color(Colors::summaryURLPath);
    case Component::search: return QColor::fromRgbF(0.22f, 0.53f, 0.48f);
    case Component::fragment: return {};
    }
    return {};
}

void setTextColor(QWidget* widget, const QColor& textColor) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, textColor);
    palette.setColor(QPalette::ButtonText, textColor);
    widget->setPalette(palette);
}

} // namespace

std::optional<std::uint32_t> parseStatusCode(const QString& text) {
    if (text.size() != 3) return std::nullopt;
    std::uint32_t code = 0;
    for (int i = 0; i < 3; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        if (i == 0 && c == u'0') return std::nullopt;
        code = code * 10 + static_cast<std::uint32_t>(c - u'0');
    }
    return code;
}

URLField::URLField(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setFont(urlFont());
    setPlaceholderText(tr("URL"));
    setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    setPalette(palette);
}

void URLField::showURL(const CoreTolvan::FlowURL& url) {
    const QString text = QString::fromStdString(url.text());
    // The text typed is the text shown: only the colours change under the cursor.
    if (text != this->text()) setText(text);
    applyFormats(url);
}

void URLField::applyFormats(const CoreTolvan::FlowURL& url) {
    ranges_.clear();
    QList<QInputMethodEvent::Attribute> attributes;
    int start = 0;
    const int cursor = cursorPosition();
    for (const auto& [component, part] : url.components()) {
        const int length = static_cast<int>(QString::fromStdString(part).size());
        ranges_.emplace_back(start, length);
        const QColor partColor = componentColor(component);
        if (length > 0 && partColor.isValid()) {
            QTextCharFormat format;
            format.setForeground(partColor);
            // Text-format attributes count from the cursor.
            attributes.append(QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, start - cursor, length, format));
        }
        start += length;
    }
    // The line edit takes layout formats only through an input-method event, and only while it
    // is editable; the event carries no text, so text, cursor and selection stay as they are.
    const bool wasReadOnly = isReadOnly();
    if (wasReadOnly) setReadOnly(false);
    QInputMethodEvent event(QString(), attributes);
    QCoreApplication::sendEvent(this, &event);
    if (wasReadOnly) setReadOnly(true);
}

QString SummaryViewController::Status::text() const {
    return std::visit(
        [](const auto& status) -> QString {
            using T = std::decay_t<decltype(status)>;
            if constexpr (std::is_same_v<T, StatusCode>) {
                QString shown = QString::number(status.code);
                if (!status.reason.empty()) shown += QLatin1Char(' ') + QString::fromStdString(status.reason);
                if (status.receiving) shown += QStringLiteral(" \u00B7 Receiving");
                return shown;
            } else if constexpr (std::is_same_v<T, Error>) {
                return QStringLiteral("Error");
            } else if constexpr (std::is_same_v<T, Requesting>) {
                return QStringLiteral("Sending Request");
            } else {
                return QStringLiteral("Receiving Response");
            }
        },
        value);
}

const std::vector<QString>& SummaryViewController::methodMenuTitles() {
    // An empty title stands for a separator.
    static const std::vector<QString> titles{
        QStringLiteral("GET"),    QStringLiteral("HEAD"),   QString(),
        QStringLiteral("POST"),   QStringLiteral("PUT"),    QStringLiteral("PATCH"),
        QStringLiteral("DELETE"), QString(),                QStringLiteral("TRACE"),
        QStringLiteral("OPTIONS")};
    return titles;
}

SummaryViewController::SummaryViewController(SingleMainControllerRole role, QWidget* parent)
    : QWidget(parent), role_(role) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color(Colors::summaryBackground));
    setPalette(palette);
    setFixedHeight(role == SingleMainControllerRole::composer ? composerHeight : mainViewHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // Method badge.
    auto* methodBox = new Badge(8, this);
    methodBox->setFill(color(Colors::summaryMethodBackground));
    methodLabel_ = makeLabel(QString(), ControlSize::regular, methodBox);
    methodLabel_->setFont(Fonts::systemFont(ControlSize::small, FontWeight::medium));
    setTextColor(methodLabel_, color(Colors::summaryMethodLabel));
    auto* methodLayout = new QHBoxLayout(methodBox);
    methodLayout->setContentsMargins(8, 2, 8, 2);
    methodLayout->addWidget(methodLabel_, 0, Qt::AlignCenter);
    methodBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    methodLabelBox_ = methodBox;

    // Method menu: any method shows as the button's text, also one the menu lacks.
    methodButton_ = new QToolButton(this);
    methodButton_->setPopupMode(QToolButton::InstantPopup);
    methodButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    methodButton_->setAutoRaise(role == SingleMainControllerRole::composer);
    auto* menu = new QMenu(methodButton_);
    for (const QString& title : methodMenuTitles()) {
        if (title.isEmpty()) {
            menu->addSeparator();
        } else {
            QAction* item = menu->addAction(title);
            connect(item, &QAction::triggered, this, [this, title] { methodSelected(title); });
        }
    }
    methodButton_->setMenu(menu);

    urlLabel_ = new URLField(this);
    urlLabel_->setReadOnly(true);
    urlLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    urlLabel_->setMinimumWidth(1);
    connect(urlLabel_, &QLineEdit::textEdited, this, &SummaryViewController::urlEdited);

    // Status badge.
    auto* statusBox = new Badge(4, this);
    statusLabel_ = makeLabel(QString(), ControlSize::regular, statusBox);
    statusLabel_->setFont(Fonts::systemFont(10, FontWeight::thin));
    auto* statusLayout = new QHBoxLayout(statusBox);
    statusLayout->setContentsMargins(8, 0, 8, 0);
    statusLayout->addWidget(statusLabel_, 0, Qt::AlignCenter);
    statusBox->setFixedHeight(20);
    statusBox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    statusLabelBox_ = statusBox;

    // Status editor.
    statusEditorBox_ = new QWidget(this);
    auto* editorLayout = new QHBoxLayout(statusEditorBox_);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(6);
    editorLayout->addWidget(makeLabel(tr("Status Code:"), ControlSize::small, statusEditorBox_));
    statusEditor_ = new QLineEdit(statusEditorBox_);
    statusEditor_->setFixedWidth(48);
    statusEditor_->setAlignment(Qt::AlignCenter);
    editorLayout->addWidget(statusEditor_);
    connect(statusEditor_, &QLineEdit::textEdited, this, &SummaryViewController::statusCodeEdited);

    detailToggleButton_ = new QPushButton(tr("Details"), this);
    detailToggleButton_->setFlat(true);
    detailToggleButton_->setCursor(Qt::PointingHandCursor);
    detailToggleButton_->setFocusPolicy(Qt::NoFocus);
    detailToggleButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; color: #1f6fe5; padding: 0 2px; }"));
    connect(detailToggleButton_, &QPushButton::clicked, this, &SummaryViewController::toggleInspectorRequested);

    auto* layout = new QHBoxLayout(this);
    const int leftInset = 8 + (role == SingleMainControllerRole::composer ? composerLeftInset : 0);
    layout->setContentsMargins(leftInset, 0, 8, 0);
    layout->setSpacing(8);
    for (QWidget* view : {methodLabelBox_, static_cast<QWidget*>(methodButton_), static_cast<QWidget*>(urlLabel_),
                          statusLabelBox_, statusEditorBox_, static_cast<QWidget*>(detailToggleButton_)}) {
        layout->addWidget(view, view == urlLabel_ ? 1 : 0, Qt::AlignVCenter);
    }

    // Observations; each runs once now.
    selfObservations_.push_back(KVMultiObervation::withTarget(
        this, QStringLiteral("flow"), {QStringLiteral("error"), QStringLiteral("response.body"),
                                       QStringLiteral("response.statusCode"), QStringLiteral("response.receivingBody")},
        KVOption::Initial, true, this, &SummaryViewController::updateStatus));
    selfObservations_.push_back(KVObservation::withTarget(this, {QStringLiteral("flow.editing")}, KVOption::Initial,
                                                          true, this, &SummaryViewController::flowEditingChanged));
    selfObservations_.push_back(KVObservation::withTarget(this, {QStringLiteral("flow.request.method")},
                                                          KVOption::Initial, true, this,
                                                          &SummaryViewController::showMethod));
    selfObservations_.push_back(KVObservation::withTarget(this, {QStringLiteral("flow.request.url")},
                                                          KVOption::Initial, true, this,
                                                          &SummaryViewController::showURL));
}

SummaryViewController::~SummaryViewController() {
    for (auto& observation : selfObservations_) observation->invalidate();
}

void SummaryViewController::setFlow(std::shared_ptr<Flow> flow) {
    if (flow == flow_) return;
    flow_ = std::move(flow);
    emit flowChanged();
}

void SummaryViewController::setStatus(std::optional<Status> status) {
    status_ = std::move(status);
    if (!status_) return;
    statusLabel_->setText(status_->text());
    QColor statusColor;
    if (const auto* code = std::get_if<Status::StatusCode>(&status_->value)) {
        statusColor = statusCodeColor(code->code);
    } else if (std::holds_alternative<Status::Error>(status_->value)) {
        statusColor = statusCodeColor(502);
    } else {
        statusColor = secondaryLabelColor(palette());
    }
    setTextColor(statusLabel_, statusColor);
    static_cast<Badge*>(statusLabelBox_)->setBorder(statusColor);
}

void SummaryViewController::updateStatus() {
    if (!flow_) return;
    const auto& response = flow_->response();
    if (flow_->error()) {
        setStatus(Status{Status::Error{*flow_->error()}});
    } else if (!flow_->request()->body()) {
        setStatus(Status{Status::Requesting{}});
    } else if (response && response->isReceivingBody()) {
        // Its head is known: the code shows, marked as still on its way, whatever has arrived.
        setStatus(Status{Status::StatusCode{response->statusCode(), response->reason(), true}});
    } else if (response && response->body()) {
        setStatus(Status{Status::StatusCode{response->statusCode(), response->reason()}});
    } else {
        setStatus(Status{Status::Responding{}});
    }
    if (response) statusEditor_->setText(QString::number(response->statusCode()));
}

void SummaryViewController::flowEditingChanged() {
    enum class Mode { display, request, response } mode = Mode::display;
    if (flow_ && flow_->editing()) {
        mode = std::holds_alternative<FlowEditing::BreakOnResponse>(flow_->editing()->type()) ? Mode::response
                                                                                                : Mode::request;
    }
    methodLabelBox_->setVisible(mode != Mode::request);
    methodButton_->setVisible(mode == Mode::request);
    urlLabel_->setReadOnly(mode != Mode::request);
    statusLabelBox_->setVisible(mode == Mode::display);
    statusEditorBox_->setVisible(mode == Mode::response);
    detailToggleButton_->setVisible(mode != Mode::request);
}

void SummaryViewController::showMethod() {
    if (!flow_) return;
    const QString method = QString::fromStdString(flow_->request()->method());
    methodLabel_->setText(method);
    methodButton_->setText(method);
}

void SummaryViewController::showURL() {
    if (!flow_) return;
    urlLabel_->showURL(*flow_->request()->url());
}

void SummaryViewController::methodSelected(const QString& method) {
    if (flow_) flow_->setMethod(method.toStdString());
}

void SummaryViewController::urlEdited(const QString& text) {
    if (flow_) flow_->setUrlString(text.toStdString());
}

void SummaryViewController::statusCodeEdited(const QString& text) {
    if (!flow_) return;
    // An interim status would go out as a head the client waits on after: the flow keeps the
    // last final one, and Continue refuses the field.
    if (auto code = parseStatusCode(text); code && FlowHttpResponse::isFinalStatus(*code)) {
        flow_->setStatusCode(*code);
        updateStatus();
    }
}

bool SummaryViewController::validateEditing() {
    if (!flow_ || !flow_->editing()) return true;
    const auto& type = flow_->editing()->type();
    if (std::holds_alternative<FlowEditing::BreakOnRequest>(type)) return true;
    if (std::holds_alternative<FlowEditing::BreakOnResponse>(type)) {
        const QString typed = statusEditor_->text();
        const auto code = parseStatusCode(typed);
        if (code && FlowHttpResponse::isFinalStatus(*code)) return true;
        showCriticalAlert(this, tr("Invalid Status Code"),
                          code ? tr("The status code must be %1, not %2.")
                                     .arg(QString::fromStdString(FlowHttpResponse::finalStatusRange()), typed)
                               : tr("The status code must be a three-digit number."));
        return false;
    }
    const auto& url = *flow_->request()->url();
    if (url.hostName().empty() || !hasSendableAuthority(url)) {
        showCriticalAlert(this, tr("Invalid URL"), tr("Please enter a valid URL."));
        return false;
    }
    if (!url.scheme() || url.scheme()->empty()) {
        showCriticalAlert(this, tr("Empty URL Scheme"), tr("Please specify a valid URL scheme (http:// or https://)."));
        return false;
    }
    const auto protocol = url.networkProtocol();
    if (!protocol || protocol->kind != CoreTolvan::FlowURL::NetworkProtocol::Kind::http) {
        showCriticalAlert(this, tr("Non-HTTP requests are not supported."),
                          tr("Please specify a valid URL scheme (http:// or https://)."));
        return false;
    }
    return true;
}

} // namespace Quorvel
