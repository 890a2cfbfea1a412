#include "Quorvel/Windows/WelcomeWindowViewController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Util/SettingsBinding.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Quorvel {

WelcomeWindowViewController::WelcomeWindowViewController(Settings& settings, QWidget* parent) : QWidget(parent) {
    setFixedWidth(viewWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(8);
    stack->setContentsMargins(32, 30, 32, 8);

    auto* icon = new QLabel;
    icon->setFixedSize(142, 142);
    icon->setPixmap(NamedImages::applicationIcon().pixmap(QSize(142, 142), devicePixelRatioF()));
    icon->setScaledContents(true);
    stack->addWidget(icon, 0, Qt::AlignHCenter);

    auto* title = makeLabel(tr("Welcome to Tolvan"), ControlSize::regular);
    title->setFont(Fonts::systemFont(36, FontWeight::thin));
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, color(Colors::welcomeTitle, palette()));
    title->setPalette(titlePalette);
    stack->addWidget(title, 0, Qt::AlignHCenter);

    auto* inner = new QVBoxLayout;
    inner->setContentsMargins(0, 24, 10, 24);
    auto* hint = makeLabel(tr("To allow Tolvan to capture network traffic, you must configure your device to use "
                              "Tolvan as the proxy server."),
                           ControlSize::regular);
    hint->setWordWrap(true);
    inner->addWidget(hint);
    guideButton_ = makePushButton(tr("Open the Guide..."), Commands::openWebsiteLink);
    guideButton_->setObjectName(websiteLinkIdentifierPrefix + QStringLiteral("proxy"));
    inner->addWidget(guideButton_, 0, Qt::AlignLeft);
    stack->addLayout(inner);

    // Over the top-right corner, outside the stack.
    showOnLaunchCheckbox_ = makeCheckbox(tr("Show this window on launch"), ControlSize::small, std::nullopt, this);
    SettingsBinding::bindChecked(showOnLaunchCheckbox_, settings, DefaultsKeys::suppressGuideAlert.name, true);
    showOnLaunchCheckbox_->adjustSize();
    showOnLaunchCheckbox_->raise();
}

void WelcomeWindowViewController::resizeEvent(QResizeEvent*) {
    showOnLaunchCheckbox_->move(width() - 12 - showOnLaunchCheckbox_->width(), 8);
}

QWidget* makeWelcomeWindow(Settings& settings) {
    auto* window = new WelcomeWindowViewController(settings);
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(WelcomeWindowViewController::tr("Welcome to Tolvan"));
    window->setWindowIcon(NamedImages::applicationIcon());
    // As tall as its content at its fixed width (the hint wraps at 500).
    const int height = window->hasHeightForWidth() ? window->heightForWidth(WelcomeWindowViewController::viewWidth)
                                                   : window->sizeHint().height();
    window->setFixedSize(WelcomeWindowViewController::viewWidth, height);
    return window;
}

} // namespace Quorvel
