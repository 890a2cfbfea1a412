#include "tests/Support/Window/WindowTesting.h"

#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowStore.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <variant>

namespace TolvanWindowTest {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void processEvents() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::filesystem::path screenshotFolder() {
    return std::filesystem::path(TOLVAN_BINARY_DIR) / "screenshots";
}

std::filesystem::path saveGrab(QWidget* widget, const QString& name) {
    std::filesystem::create_directories(screenshotFolder());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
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
    EXPECT_TRUE(std::holds_alternative<Quorvel::QuorvelCore::ProxyStatus::Listening>(core->proxyStatus().value));
    return core;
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
    const auto* listening = std::get_if<Quorvel::QuorvelCore::ProxyStatus::Listening>(&core.proxyStatus().value);
    return listening ? "http://127.0.0.1:" + std::to_string(listening->port) : std::string();
}

} // namespace TolvanWindowTest
