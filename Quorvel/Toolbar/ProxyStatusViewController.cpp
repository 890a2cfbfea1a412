/*
 * Draws the toolbar's status field and keeps it in step with the core's proxy status, the store's
 * recording flag and the remote client setting. The first two lead to `updateUI`, which writes the
 * text and picks the control at the right end; the setting leads to `updateIPAddress`, which
 * titles the address button. Both finish in `layoutChildren`, because the text's right margin
 * depends on which control shows and how wide it is.
 */
#include "Quorvel/Toolbar/ProxyStatusViewController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/IPListController.h"
#include "Quorvel/Toolbar/NetworkServiceIP.h"
#include "Quorvel/Toolbar/ProxyErrorViewController.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Views/Popover.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include <algorithm>
#include <variant>

namespace Quorvel {

namespace {

// The status field: read-only text in a rounded, bordered field.
class RoundedStatusField : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before QLabel starts its own, as a widget can have
            // only one active painter at a time.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(color(Colors::splitViewGrid, palette()), 1));
            painter.setBrush(palette().color(QPalette::Base));
            const qreal radius = height() / 2.0 - 1;
            // The half pixel inset puts the one pixel pen on whole pixels and keeps the border
            // inside the widget.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        }
        QLabel::paintEvent(event);
    }
};

// The two weights of the status text: the words light, the values heavier.
QString lightText(const QString& text) {
    // Escaping matters because the field is set to rich text: a "<" in an error message would
    // otherwise be read as markup.
    return QStringLiteral("<span style=\"font-weight:200\">%1</span>").arg(text.toHtmlEscaped());
}

QString heavyText(const QString& text) {
    return QStringLiteral("<span style=\"font-weight:700\">%1</span>").arg(text.toHtmlEscaped());
}

const QString& recordingPausedText() {
    // The spaces round the bar are no-break ones, since rich text folds ordinary spaces into one.
    static const QString text = lightText(QStringLiteral("\u00a0\u00a0|\u00a0\u00a0Recording ")) + heavyText(QStringLiteral("paused"));
    return text;
}

} // namespace

ProxyStatusViewController::ProxyStatusViewController(QuorvelCore& core, QWidget* parent)
    : QWidget(parent),
      statusTextField_(new RoundedStatusField(this)),
      core_(core),
      errorIcon_(new QToolButton(this)),
      ipButton_(new QToolButton(this)),
      errorPopover_(new Popover(this)),
      proxyErrorController_(new ProxyErrorViewController),
      ipListController_(new IPListController),
      ipPopover_(new Popover(this)) {
    statusTextField_->setFont(Fonts::systemFont(ControlSize::small));
    statusTextField_->setAlignment(Qt::AlignCenter);
    statusTextField_->setTextFormat(Qt::RichText);
    statusTextField_->setTextInteractionFlags(Qt::NoTextInteraction);

    errorIcon_->setIcon(NamedImages::tintedIcon(QStringLiteral("Error"), color(Colors::status5xx)));
    errorIcon_->setIconSize(QSize(14, 14));
    errorIcon_->setFixedSize(14, 14);
    errorIcon_->setAutoRaise(true);
    errorIcon_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    errorIcon_->setCursor(Qt::PointingHandCursor);
    connect(errorIcon_, &QToolButton::clicked, this, &ProxyStatusViewController::showError);

    ipButton_->setAutoRaise(true);
    setControlSize(ipButton_, ControlSize::mini);
    connect(ipButton_, &QToolButton::clicked, this, [this] {
        // The click goes through the router, which can reach `perform` here, rather than calling
        // `showIpAddressList` directly.
        CommandRouter::shared().send(Commands::showIpAddressList, CommandSender{ipButton_, {}});
    });

    errorPopover_->setContentWidget(proxyErrorController_);
    ipPopover_->setContentWidget(ipListController_);
    // The list is refilled and sized before the popover appears, so it opens with current rows at
    // its final size.
    connect(ipPopover_, &Popover::aboutToShow, ipListController_, &IPListController::popoverWillShow);

    setFixedWidth(viewWidth);
    // Reads the label's font metrics through `sizeHint`, so the small font has to be set before
    // this.
    setFixedHeight(sizeHint().height());

    // This observation and the next share one method because the status text joins the proxy's
    // state with the recording flag.
    observations_.push_back(KVObservation::withTarget(&core_, {"proxyStatus"}, KVOption::none, true, this,
                                                      &ProxyStatusViewController::updateUI));
    observations_.push_back(KVObservation::withTarget(&core_.store(), {"recording"}, KVOption::Initial, true, this,
                                                      &ProxyStatusViewController::updateUI));
    observations_.push_back(KVObservation::withTarget(core_.settings().get(), {"proxyAllowRemoteClients"},
                                                      KVOption::Initial, true, this,
                                                      &ProxyStatusViewController::updateIPAddress));
}

ProxyStatusViewController::~ProxyStatusViewController() = default;

QSize ProxyStatusViewController::sizeHint() const {
    // Text 16 high gives a field 28 high: 8 for room round the text and 4 for the inset of 2 at
    // top and bottom.
    return QSize(viewWidth, statusTextField_->fontMetrics().height() + 8 + 4);
}

void ProxyStatusViewController::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

void ProxyStatusViewController::layoutChildren() {
    statusTextField_->setGeometry(rect().adjusted(2, 2, -2, -2));
    const int right = width() - 8;
    errorIcon_->move(right - errorIcon_->width(), (height() - errorIcon_->height()) / 2);
    // The button's width follows its title, so it is measured again before being placed against
    // the right edge.
    ipButton_->adjustSize();
    ipButton_->move(right - ipButton_->width(), (height() - ipButton_->height()) / 2);
    // The text keeps clear of whichever control sits at the right end.
    const int control = ipButton_->isVisibleTo(this) ? ipButton_->width() : errorIcon_->width();
    // `isVisibleTo` answers for the control itself even while the toolbar is hidden. With the 14
    // wide icon showing, the right margin is 26.
    statusTextField_->setContentsMargins(8, 0, control + 12, 0);
}

void ProxyStatusViewController::updateUI() {
    std::visit(
        [this](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            // The visitor receives a const reference, so the type is stripped of both before it is
            // compared with the status types.
            if constexpr (std::is_same_v<Value, QuorvelCore::ProxyStatus::Error>) {
                // Every error status comes from a failed start. Its reason follows, cut to the
                // field; the popover holds it whole.
                errorIcon_->show();
                statusTextField_->setText(failedStartText(QString::fromStdString(value.message)));
                proxyErrorController_->setError(QString::fromStdString(value.message));
            } else if constexpr (std::is_same_v<Value, QuorvelCore::ProxyStatus::Stopped>) {
                statusTextField_->setText(lightText(tr("Proxy stopped")));
                errorIcon_->hide();
            } else {
                // Only a listening proxy mentions paused recording; the stopped and failed texts
                // leave it out.
                QString text = lightText(QStringLiteral("Proxy listening on port ")) + heavyText(QString::number(value.port));
                if (!core_.store().recording()) text += recordingPausedText();
                statusTextField_->setText(text);
                errorIcon_->hide();
            }
        },
        core_.proxyStatus().value);
    // Never both at once.
    ipButton_->setVisible(!errorIcon_->isVisibleTo(this));
    // Runs after the visibility is settled, because the margin is taken from the control that is
    // showing.
    layoutChildren();
}

QString ProxyStatusViewController::failedStartText(const QString& message) const {
    const QString words = tr("Proxy failed to start") + QStringLiteral(": ");
    QFont light = statusTextField_->font();
    // These two weights match the 200 and 700 in `lightText` and `heavyText`; measuring with
    // others would cut the reason at the wrong place.
    light.setWeight(QFont::ExtraLight);
    QFont heavy = statusTextField_->font();
    heavy.setWeight(QFont::Bold);
    // The field inside its inset, less its margins beside the error icon (see layoutChildren).
    const int room = viewWidth - 4 - 8 - (errorIcon_->width() + 12) - QFontMetrics(light).horizontalAdvance(words) - 2;
    // With the icon 14 wide, the room is 380 - 4 - 8 - 26 - 2 = 340 less the width of the words.
    // Line breaks in the message become single spaces first, so that it stays on one line.
    const QString reason = QFontMetrics(heavy).elidedText(message.simplified(), Qt::ElideRight, std::max(room, 0));
    return lightText(words) + heavyText(reason);
}

void ProxyStatusViewController::updateIPAddress() {
    QString title = tr("Local Only");
    if (core_.settings()->value(DefaultsKeys::proxyAllowRemoteClients)) {
        const auto list = listNetworkServiceIPs();
        // The first entry is an interface other than the loopback whenever one has an IPv4
        // address; otherwise it is the loopback's.
        title = list.empty() ? tr("No IP Address") : list.front().ip;
    }
    setRecessTitle(ipButton_, title);
    // A new title changes the button's width, and with it the button's position and the text's
    // margin.
    layoutChildren();
}

void ProxyStatusViewController::showError() {
    // No toggle: a click while it shows leaves it shown.
    errorPopover_->showRelativeTo(errorIcon_);
}

void ProxyStatusViewController::showIpAddressList() {
    if (!core_.settings()->value(DefaultsKeys::proxyAllowRemoteClients)) return;
    // Brings the title up to date with the same system query the popover's list makes when it
    // opens.
    updateIPAddress();
    ipPopover_->showRelativeTo(ipButton_);
}

bool ProxyStatusViewController::canPerform(const QString& command) const {
    return command == Commands::showIpAddressList;
}

void ProxyStatusViewController::perform(const QString& command, const CommandSender&) {
    if (command == Commands::showIpAddressList) showIpAddressList();
}

} // namespace Quorvel
