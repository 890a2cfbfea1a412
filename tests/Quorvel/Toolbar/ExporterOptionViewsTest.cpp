// The export formats' option views, clicked, and what their settings hold after a restart.

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Toolbar/ExporterOptionViews.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

using namespace Quorvel;

// Option views are built over settings kept in a temporary folder, clicked through simulated mouse
// events, and checked on both sides: widget state and stored value. The views take the settings by
// reference, so the settings are declared first and outlive them. Radio buttons are looked up by
// exact title, with null for no match.
QRadioButton* radio(QWidget* view, const QString& title) {
    for (auto* button : view->findChildren<QRadioButton*>())
        if (button->text() == title) return button;
    return nullptr;
}

TEST(ExporterOptionViews, HARVersionIsStoredAsItsNumberAndGatesBinaryBodies) {
    QTemporaryDir folder;
    const QString file = folder.filePath("Tolvan.conf");
    {
        // These settings and their view end with this scope, so the later checks rest on what
        // reached the file.
        auto settings = std::make_shared<Settings>(file);
        settings->registerBundledDefaults();
        std::unique_ptr<QWidget> view(ExporterOptionViews::makeHARView(*settings));
        view->show();
        QCheckBox* binary = view->findChild<QCheckBox*>();
        ASSERT_NE(binary, nullptr);
        // The default version is read, not assumed: the 1.2 button and the binary box must both be
        // on for 1, both off otherwise.
        const bool startsAt12 = settings->harExportVersion() == 1;
        EXPECT_EQ(radio(view.get(), "1.2")->isChecked(), startsAt12);
        EXPECT_EQ(binary->isEnabled(), startsAt12);

        // Going to 1.1 first makes the later click on 1.2 a real change, whichever was selected at
        // the start.
        QTest::mouseClick(radio(view.get(), "1.1"), Qt::LeftButton);
        EXPECT_EQ(settings->harExportVersion(), 0);
        EXPECT_FALSE(binary->isEnabled());
        QTest::mouseClick(radio(view.get(), "1.2"), Qt::LeftButton);
        EXPECT_FALSE(radio(view.get(), "1.1")->isChecked());
        EXPECT_TRUE(binary->isEnabled());
        // This click needs 1.2 selected, because a disabled check box ignores the mouse.
        QTest::mouseClick(binary, Qt::LeftButton);
        EXPECT_EQ(settings->value(DefaultsKeys::harExportIncludingBinary), binary->isChecked());
        TolvanWindowTest::saveGrab(view.get(), "har");
    }
    // Read back from the file: the version is still the number 1, not a true.
    Settings reread(file);
    reread.registerBundledDefaults();
    EXPECT_EQ(reread.harExportVersion(), 1);
    std::unique_ptr<QWidget> view(ExporterOptionViews::makeHARView(reread));
    EXPECT_TRUE(radio(view.get(), "1.2")->isChecked());
}

TEST(ExporterOptionViews, PerFlowBoxesFollowTheirSettings) {
    QTemporaryDir folder;
    Settings settings(folder.filePath("Tolvan.conf"));
    std::unique_ptr<QWidget> body(ExporterOptionViews::makeBodyView(settings));
    std::unique_ptr<QWidget> tcp(ExporterOptionViews::makeTCPView(settings));
    const auto bodyBoxes = body->findChildren<QCheckBox*>();
    const auto tcpBoxes = tcp->findChildren<QCheckBox*>();
    ASSERT_EQ(bodyBoxes.size(), 2);
    ASSERT_EQ(tcpBoxes.size(), 2);
    EXPECT_EQ(bodyBoxes[1]->text(), "Ignore responses with non-2xx\nstatuses");
    EXPECT_EQ(tcpBoxes[1]->text(), "Separate request and response\ninto 2 files");
    // No bundled defaults are registered here, so one click is expected to turn a box on.
    QTest::mouseClick(bodyBoxes[1], Qt::LeftButton);
    QTest::mouseClick(tcpBoxes[0], Qt::LeftButton);
    EXPECT_TRUE(settings.value(DefaultsKeys::bodyExportOnly2xxStatuses));
    EXPECT_FALSE(settings.value(DefaultsKeys::bodyExportMaintainURLStructure));
    EXPECT_TRUE(settings.value(DefaultsKeys::tcpExportMaintainURLStructure));
    // The opposite direction: a changed setting must reach the open view without a click.
    settings.setValue(DefaultsKeys::tcpExportSeparateReqRes, true);
    EXPECT_TRUE(tcpBoxes[1]->isChecked());
}

} // namespace
