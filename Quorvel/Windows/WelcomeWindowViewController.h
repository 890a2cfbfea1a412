#pragma once

#include <QWidget>

class QCheckBox;
class QPushButton;

namespace Quorvel {

class Settings;

// The welcome window's content: the icon, a greeting, the hint that a device must be set to use
// Tolvan as its proxy with a button to the guide, and "Show this window on launch" (the setting
// "suppressGuideAlert", negated). 500 pixels wide.
class WelcomeWindowViewController : public QWidget {
    Q_OBJECT

public:
    explicit WelcomeWindowViewController(Settings& settings, QWidget* parent = nullptr);

    QPushButton* guideButton() const { return guideButton_; }
    QCheckBox* showOnLaunchCheckbox() const { return showOnLaunchCheckbox_; }

    static constexpr int viewWidth = 500;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPushButton* guideButton_;
    QCheckBox* showOnLaunchCheckbox_;
};

// The welcome window, made once at launch and not shown: titled "Welcome to Tolvan", of fixed size.
QWidget* makeWelcomeWindow(Settings& settings);

} // namespace Quorvel
