// Windows open wholly on their screen: the frame fitting itself, then the program's windows (the
// main window with a frame left by an earlier run, composers, the welcome window) on the test
// program's 1600 by 1000 screen, frame included.

#include "Quorvel/Util/WindowPlacement.h"

#include "Quorvel/App/ComposerWindowContainer.h"
#include "Quorvel/App/MainWindowController.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Windows/WelcomeWindowViewController.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include <memory>
#include <vector>

namespace {

using namespace Quorvel;
using TolvanWindowTest::saveGrab;

// These tests check that windows end up inside the area the screen leaves free, frame included.
// The fitting is first tried as plain arithmetic on rectangles, with no window involved. The
// fixture's tests then move a real main window partly off the screen and look at where the next
// windows open: a second main window that restores the saved frame, the welcome window and a run
// of composers. Events are processed after a window is shown or moved, so that its geometry has
// settled before it is saved or compared.
QRect available() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

TEST(WindowPlacement, AFrameIsFittedIntoASmallScreen) {
    // 800 by 576 below a 24-pixel panel.
    const QRect area(0, 24, 800, 576);
    struct Case {
        const char* name;
        QRect frame;
        // The default QSize() is invalid and sets no lower limit to the shrinking.
        QSize minimum;
        QRect fitted;
    };
    // The area ends at y = 24 + 576 = 600. A frame at 219 with height 400 ends at 619, 19 too low,
    // so it moves to 200 and keeps its size. Size gives way only where moving is not enough: a
    // height of 700 becomes 576. In the last case the width stops at the minimum of 994, wider
    // than the area's 800, and the excess hangs over on the right, which keeps the title bar's
    // left end in reach.
    const std::vector<Case> cases = {
        {"inside stays", QRect(10, 30, 500, 400), QSize(), QRect(10, 30, 500, 400)},
        {"19 px below moves up", QRect(100, 219, 400, 400), QSize(), QRect(100, 200, 400, 400)},
        {"under the panel moves down", QRect(100, 0, 400, 300), QSize(), QRect(100, 24, 400, 300)},
        {"past the right and left edges", QRect(700, 100, 300, 200), QSize(), QRect(500, 100, 300, 200)},
        {"left of the screen", QRect(-50, 100, 300, 200), QSize(), QRect(0, 100, 300, 200)},
        {"taller than the area shrinks", QRect(50, 300, 500, 700), QSize(), QRect(50, 24, 500, 576)},
        {"larger than the area", QRect(300, 300, 1084, 624), QSize(), QRect(0, 24, 800, 576)},
        {"kept at its minimum, top-left on the area", QRect(300, 300, 1084, 624), QSize(994, 504),
         QRect(0, 24, 994, 576)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowPlacement::fitFrame(c.frame, c.minimum, area), c.fitted) << c.name;
    }
}

// Clears the saved window frame and splitter state before and after each test, so a window starts
// from its default placement unless the test itself has saved one.
class WindowPlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto key : {DefaultsKeys::windowAutosave, DefaultsKeys::mainSplitViewAutosave}) settings().remove(key);
        settings().setValue(DefaultsKeys::proxyListenPort, 0);
    }
    void TearDown() override {
        for (auto key : {DefaultsKeys::windowAutosave, DefaultsKeys::mainSplitViewAutosave}) settings().remove(key);
    }
    static Settings& settings() { return TolvanWindowTest::settings(); }
};

TEST_F(WindowPlacementTest, AFrameLeftPartlyOffTheScreenOpensOnItNextTime) {
    {
        // The first controller lives in a block of its own and is gone before the second is made,
        // as between two runs of the program. Only the settings carry the frame across.
        MainWindowController controller(Settings::standard());
        controller.showWindow();
        // Dragged past the bottom-right corner before the quit, as a window manager allows.
        controller.window()->move(available().bottomRight() - QPoint(500, 300));
        TolvanWindowTest::processEvents();
        controller.saveWindowFrame();
    }
    MainWindowController again(Settings::standard());
    again.showWindow();
    TolvanWindowTest::processEvents();
    QMainWindow* window = again.window();
    EXPECT_TRUE(available().contains(window->frameGeometry())) << window->frameGeometry().x() << ","
                                                               << window->frameGeometry().y();
    EXPECT_EQ(window->size(), QSize(1080, 600)) << "it fits, so it keeps its size";
    // The window is moved no further than needed: its bottom-right corner lands exactly on that of
    // the area and it is not centred afresh.
    EXPECT_EQ(window->frameGeometry().bottomRight(), available().bottomRight());
}

TEST_F(WindowPlacementTest, ComposersAndTheWelcomeWindowOpenOnTheScreenOverTheirWindow) {
    MainWindowController controller(Settings::standard());
    controller.showWindow();
    QMainWindow* main = controller.window();
    // Dragged half below the screen: a window centred on it would reach below the bottom.
    main->move(available().left() + 200, available().bottom() - 300);
    TolvanWindowTest::processEvents();

    std::unique_ptr<QWidget> welcome(makeWelcomeWindow(settings()));
    welcome->show();
    TolvanWindowTest::processEvents();
    EXPECT_TRUE(available().contains(welcome->frameGeometry()));
    // Centres are rounded to whole pixels, so windows of odd and even width can differ by one.
    EXPECT_NEAR(welcome->frameGeometry().center().x(), main->frameGeometry().center().x(), 1);
    // Centring sets the horizontal place; vertically the window was pushed up just until its frame
    // rests on the bottom edge.
    EXPECT_EQ(welcome->frameGeometry().bottom(), available().bottom());

    // Composers cascade from the first until they meet the screen's edge, and stay on it.
    std::vector<ComposerWindow*> composers;
    for (int i = 0; i < 24; ++i) {
        composers.push_back(controller.composeNewFlow(nullptr));
        TolvanWindowTest::processEvents();
        const QRect frame = composers.back()->frameGeometry();
        // Checked as each composer opens, since the next one takes its place from those before it.
        EXPECT_TRUE(available().contains(frame)) << i << ": " << frame.x() << "," << frame.y();
    }
    EXPECT_EQ(composers[0]->frameGeometry().bottom(), available().bottom()) << "moved up from below the screen";
    EXPECT_EQ(composers[1]->pos(), composers[0]->pos() + QPoint(ComposerWindowContainer::cascadeOffset, 0))
        << "the second is right of the first; there is no room below";
    saveGrab(composers.back(), QStringLiteral("last-composer"));
    // The composers are closed and their events worked through while the controller that opened
    // them still exists.
    for (auto* composer : composers) composer->close();
    TolvanWindowTest::processEvents();
}

} // namespace
