/*
 * Drives real widgets from test code that holds the main thread, so nothing happens in the window
 * until a helper here pumps Qt's events. `waitFor` is the base: it polls a condition between
 * pumps, and the file panel helper builds on it, while `processEvents` just lets queued work
 * settle. `makeListeningCore` and `showMainWindow` write port 0 to the shared settings before
 * constructing their object, and `proxyAddress` then reads the port really bound.
 */
#include "tests/Support/Window/WindowTesting.h"

#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowStore.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <variant>

namespace TolvanWindowTest {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Asked once more after the deadline, so a condition met during the last pump still
        // counts.
        if (timer.elapsed() > timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Qt's processEvents leaves deleteLater() objects alone when no event loop is running;
        // without this, a wait for a widget to be destroyed would time out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void processEvents() {
    // Repeated because handling one event may post others; each pass ends early when the queue is
    // empty.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::optional<int> runApplicationLoop(const std::function<void()>& action, std::chrono::milliseconds timeout) {
    bool late = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // `late` tells a timeout apart from an action that itself ends the loop with -1.
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        late = true;
        QCoreApplication::exit(-1);
    });
    deadline.start(timeout);
    // Queued rather than called, so it runs once exec() has started and a quit inside it ends that
    // loop.
    QTimer::singleShot(0, qApp, action);
    const int status = QApplication::exec();
    if (late) return std::nullopt;
    return status;
}

void typeText(QWidget* widget, const QString& typed) {
    for (const QChar c : typed) {
        // The key code is 0, so the widget sees text but no recognisable key.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

QString takeAlertText() {
    return takeAlert().text;
}

Alert takeAlert() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* alert = qobject_cast<QMessageBox*>(widget); alert && alert->isVisible()) {
            // The texts are copied before close(), which may delete a box set to delete itself on
            // closing.
            Alert taken{alert->text(), alert->informativeText()};
            alert->close();
            processEvents();
            return taken;
        }
    }
    return {};
}

std::filesystem::path screenshotFolder() {
    return std::filesystem::path(TOLVAN_BINARY_DIR) / "screenshots";
}

std::filesystem::path saveGrab(QWidget* widget, const QString& name) {
    std::filesystem::create_directories(screenshotFolder());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no test info, and the name starts with "grab".
    std::string file = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("grab");
    file += "-" + name.toStdString() + ".png";
    const std::filesystem::path path = screenshotFolder() / file;
    widget->ensurePolished();
    processEvents();
    widget->grab().save(QString::fromStdString(path.string()), "PNG");
    return path;
}

Quorvel::Settings& settings() {
    return *Quorvel::Settings::standard();
}

std::unique_ptr<Quorvel::QuorvelCore> makeListeningCore() {
    settings().setValue(Quorvel::DefaultsKeys::proxyListenPort, 0);
    auto core = std::make_unique<Quorvel::QuorvelCore>(Quorvel::Settings::standard());
    core->store().setRecording(true);
    core->startProxy();
    // Checked without pumping events, so startProxy() must have reached the listening state by its
    // return. A failure is recorded, yet the core is still returned.
    EXPECT_TRUE(std::holds_alternative<Quorvel::QuorvelCore::ProxyStatus::Listening>(core->proxyStatus().value));
    return core;
}

bool acceptFilePanel(QFileDialog* panel, const QString& folder, const QStringList& names) {
    // The order matters: a null panel or empty list returns before the wait dereferences the
    // panel, and names.front() below needs an entry.
    if (!panel || names.isEmpty() || !waitFor([&] { return panel->isVisible(); })) return false;
    panel->setDirectory(folder);
    auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* buttons = panel->findChild<QDialogButtonBox*>();
    if (!field || !buttons) return false;
    if (names.size() == 1) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, names.front());
    } else {
        // Names a.txt and b.txt become "a.txt" "b.txt", the form the panel splits into several
        // files.
        field->setText(QLatin1Char('"') + names.join(QStringLiteral("\" \"")) + QLatin1Char('"'));
    }
    processEvents();
    // The answer is queued before the accept click, because that click does not return while the
    // modal question is open; the timer fires inside the question's own loop.
    if (panel->acceptMode() == QFileDialog::AcceptSave && QFileInfo::exists(folder + QLatin1Char('/') + names.front())) {
        // The panel asks in a modal box of its own before it replaces a file.
        QTimer::singleShot(0, panel, [] {
            if (auto* ask = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                QTest::mouseClick(ask->button(QMessageBox::Yes), Qt::LeftButton);
        });
    }
    for (QAbstractButton* button : buttons->buttons()) {
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) QTest::mouseClick(button, Qt::LeftButton);
    }
    return waitFor([&] { return !panel->isVisible(); });
}

std::unique_ptr<Quorvel::MainWindowController> showMainWindow() {
    settings().setValue(Quorvel::DefaultsKeys::proxyListenPort, 0);
    auto controller = std::make_unique<Quorvel::MainWindowController>(Quorvel::Settings::standard());
    controller->showWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    QApplication::setActiveWindow(controller->window());
    return controller;
}

std::string proxyAddress(const Quorvel::QuorvelCore& core) {
    // Null in every state but listening, which gives an empty string.
    const auto* listening = std::get_if<Quorvel::QuorvelCore::ProxyStatus::Listening>(&core.proxyStatus().value);
    return listening ? "http://127.0.0.1:" + std::to_string(listening->port) : std::string();
}

} // namespace TolvanWindowTest
