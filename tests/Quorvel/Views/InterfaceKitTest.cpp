// The shared interface kit as a user sees it: real widgets on the offscreen platform, clicked and
// grabbed, their pixels looked at.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Util/CodeAppearance.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/FilePanels.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Util/SettingsBinding.h"
#include "Quorvel/Util/WindowHolder.h"
#include "Quorvel/Views/BorderlessSegmentedCell.h"
#include "Quorvel/Views/KeyedTabView.h"
#include "Quorvel/Views/OpaqueHeaderCell.h"
#include "Quorvel/Views/SplitView.h"
#include "Quorvel/Views/SwitchView.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <Qsci/qscilexerjson.h>
#include <Qsci/qsciscintilla.h>

#include <set>

namespace {

using namespace Quorvel;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// How many pixels of the image, inside `area`, are close to the colour.
int pixelsNear(const QImage& image, const QRect& area, const QColor& color, int tolerance = 40) {
    int count = 0;
    // Clipping keeps pixelColor inside the image. An area wholly outside gives an empty rectangle
    // whose bottom lies above its top, so the loops do not run and the count is 0.
    const QRect clipped = area.intersected(image.rect());
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // The distance is the sum of the three channel differences, and alpha plays no part.
            // With tolerance 40, (250, 10, 10) is near pure red, since 5 + 10 + 10 = 25; (230, 20,
            // 20) is not, since 25 + 20 + 20 = 65.
            if (std::abs(p.red() - color.red()) + std::abs(p.green() - color.green()) +
                    std::abs(p.blue() - color.blue()) <=
                tolerance)
                ++count;
        }
    }
    return count;
}

// Casting a running index to Colors needs enum values that start at 0 and have no gaps. The set
// drops duplicates, so its size proves both the number of names and that no two colours share one.
// Adding a colour means raising the 39.
TEST(Colors, ThirtyNineNamesWithALightAndADarkValue) {
    std::set<QString> names;
    for (std::size_t i = 0; i < colorsCount; ++i) {
        const auto which = static_cast<Colors>(i);
        names.insert(colorName(which));
        EXPECT_EQ(colorNamed(colorName(which)), which);
        EXPECT_TRUE(lightColor(which).isValid());
        EXPECT_TRUE(darkColor(which).isValid());
    }
    EXPECT_EQ(names.size(), 39u);
    EXPECT_EQ(colorName(Colors::recessButtonTitle), QStringLiteral("recessButtonTitle"));
    EXPECT_FALSE(colorNamed(QStringLiteral("noSuchColour")));

    // The two palettes differ in their Window role alone, so it is the window's brightness that
    // picks the dark or the light value.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QPalette light;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    EXPECT_EQ(color(Colors::codeBackground, dark), darkColor(Colors::codeBackground));
    EXPECT_EQ(color(Colors::codeBackground, light), lightColor(Colors::codeBackground));
}

// The hundreds digit is the class, so 304 takes status3xx and 599 still belongs to the last class.
// The values 99 and 600 probe just outside the range at both ends.
TEST(Colors, StatusCodesTakeTheColourOfTheirClass) {
    EXPECT_EQ(statusCodeColor(200), color(Colors::status2xx));
    EXPECT_EQ(statusCodeColor(101), color(Colors::status1xx));
    EXPECT_EQ(statusCodeColor(304), color(Colors::status3xx));
    EXPECT_EQ(statusCodeColor(404), color(Colors::status4xx));
    EXPECT_EQ(statusCodeColor(599), color(Colors::status5xx));
    // No code at all and a code out of range are separate cases: the first is plain gray, the
    // second takes the secondary label colour of the application palette.
    EXPECT_EQ(statusCodeColor(std::nullopt), QColor(Qt::gray));
    EXPECT_EQ(statusCodeColor(600), secondaryLabelColor(QApplication::palette()));
    EXPECT_EQ(statusCodeColor(99), secondaryLabelColor(QApplication::palette()));
}

// QFontInfo reports the font that was matched, not the one asked for. A face that failed to load
// would therefore show here as another family, where QFont itself would still repeat the request.
TEST(Fonts, TheEmbeddedDejaVuFacesAtTheControlSizes) {
    const QFontInfo regular(Fonts::systemFont(ControlSize::regular));
    EXPECT_EQ(regular.family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(regular.pixelSize(), 13);
    EXPECT_EQ(QFontInfo(Fonts::systemFont(ControlSize::small)).pixelSize(), 11);
    EXPECT_EQ(QFontInfo(Fonts::systemFont(ControlSize::mini)).pixelSize(), 9);
    // A medium request must land on the Bold face; the weight compared is that of the matched
    // font.
    EXPECT_EQ(QFontInfo(Fonts::systemFont(ControlSize::small, FontWeight::medium)).weight(), QFont::Bold);
    // This overload takes a number instead of a ControlSize. The style name tells which face was
    // matched for the thin weight.
    const QFontInfo thin(Fonts::systemFont(36, FontWeight::thin));
    EXPECT_EQ(thin.styleName(), QStringLiteral("ExtraLight"));
    const QFontInfo code(codeFont());
    EXPECT_EQ(code.family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_EQ(code.pixelSize(), 11);
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), QStringLiteral("DejaVu Sans"));
}

TEST(NamedImages, EveryNameAtBothScalesTintedWithTheTextColour) {
    for (const char* name : {"Stop", "Play", "Record", "Pause Record", "ComposeIcon", "Error", "Paused Icon",
                             "FollowNewest", "statistics"}) {
        const QPixmap one = NamedImages::pixmap(QString::fromLatin1(name), QSize(16, 16), 1, QColor(Qt::red));
        const QPixmap two = NamedImages::pixmap(QString::fromLatin1(name), QSize(16, 16), 2, QColor(Qt::red));
        // An assertion that ends the test, since scanning a null image would say nothing about the
        // tint.
        ASSERT_FALSE(one.isNull()) << name;
        // The size asked for is 16 by 16 and the scale 2, so the pixmap must hold 32 by 32 real
        // pixels, not the small drawing again.
        EXPECT_EQ(two.size(), QSize(32, 32)) << name;
        const QImage image = one.toImage();
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor p = image.pixelColor(x, y);
                // Antialiased edge pixels are partly transparent and hold their colour too
                // coarsely to judge, so the tint is checked from alpha 200 upwards.
                if (p.alpha() < 200) continue;
                ++opaque;
                EXPECT_GT(p.red(), 200) << name;
                EXPECT_LT(p.green(), 50) << name;
            }
        }
        // Without this count a blank pixmap would pass, because the loop above would have skipped
        // each of its pixels.
        EXPECT_GT(opaque, 8) << name;
    }
    EXPECT_TRUE(NamedImages::icon(QStringLiteral("no such image")).isNull());
    EXPECT_FALSE(NamedImages::applicationIcon().isNull());

    QImage frames[2];
    for (int i = 0; i < 2; ++i) {
        frames[i] = QImage(24, 24, QImage::Format_ARGB32_Premultiplied);
        // A QImage made from a size and format starts with undefined memory. Without the fill,
        // leftover bytes could make the two frames differ even if the spinner drew the same thing
        // twice.
        frames[i].fill(Qt::transparent);
        QPainter painter(&frames[i]);
        // The loop draws steps 0 and 3, which must look different. The painter goes out of scope
        // at the end of each pass, so painting has finished before the images are compared.
        NamedImages::paintSpinner(painter, QRectF(0, 0, 24, 24), i * 3, Qt::black);
    }
    EXPECT_NE(frames[0], frames[1]);
}

TEST(BorderlessSegmentedCell, DrawsOnlyCentredLabelsTheSelectedOneInItsColour) {
    QWidget window;
    auto* segments = new SingleSelectionSegmentedCell({"Text", "", "Hex"}, &window);
    segments->setSelectedSegment(2);
    window.resize(segments->sizeHint() + QSize(20, 20));
    segments->move(10, 10);
    window.show();
    // No segment has the index -1, so a click on segment 0 cannot be mistaken for a signal that
    // never came.
    int clicked = -1;
    QObject::connect(segments, &BorderlessSegmentedCell::segmentClicked, [&](int s) { clicked = s; });

    saveGrab(&window, QStringLiteral("hex-selected"));
    const QImage image = segments->grab().toImage();
    // The top left pixel stands for the background. The ink counts below rest on nothing being
    // drawn there; the opposite corner is compared with it further down.
    const QColor background = image.pixelColor(0, 0);
    // Ink: pixels the drawing touched; blue ink is the selected colour's (light or dark palette).
    auto ink = [&](const QRect& area, bool blueOnly) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor p = image.pixelColor(x, y);
                if (p == background) continue;
                // Grey text has nearly equal red and blue and is left out of the blue count: (60,
                // 60, 60) gives 0, while (40, 110, 240) gives 200 and passes the limit of 40.
                if (!blueOnly || p.blue() - p.red() > 40) ++count;
            }
        }
        return count;
    };
    // Guards the threshold used by ink: if the selected colour were not this much bluer than red,
    // a blue count of 0 on the other segments would prove nothing.
    ASSERT_GT(color(Colors::messageTabSelectedLabel, segments->palette()).blue() -
                  color(Colors::messageTabSelectedLabel, segments->palette()).red(),
              40);
    EXPECT_GT(ink(segments->segmentRect(2), true), 5);
    EXPECT_GT(ink(segments->segmentRect(0), false), 5);
    EXPECT_EQ(ink(segments->segmentRect(0), true), 0);
    // The unlabelled segment draws nothing at all, and there is no bezel: the corners are bare.
    EXPECT_EQ(ink(segments->segmentRect(1), false), 0);
    EXPECT_EQ(image.pixelColor(image.width() - 1, image.height() - 1), background);

    // The label sits in the middle of its segment.
    const QRect first = segments->segmentRect(0);
    // The edges start swapped, so the first ink pixel sets both. In a segment from 0 to 29 with
    // ink from 8 to 21, the margins are 8 and 29 - 21 = 8, a difference of 0. A blank segment
    // would also give 0, which is why the ink count for segment 0 is checked before.
    int left = first.right(), right = first.left();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = first.left(); x <= first.right(); ++x) {
            if (image.pixelColor(x, y) != background) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    EXPECT_NEAR((left - first.left()) - (first.right() - right), 0, 2);

    // One click has to do both things: send the signal with the segment's index and move the
    // selection away from segment 2.
    QTest::mouseClick(segments, Qt::LeftButton, {}, segments->segmentRect(0).center());
    EXPECT_EQ(clicked, 0);
    EXPECT_EQ(segments->selectedSegment(), 0);
}

TEST(OpaqueHeaderCell, AGridLineAlongTheBottomAndIndentedTitles) {
    QStandardItemModel model(2, 2);
    model.setHorizontalHeaderLabels({"Name", "Value"});
    QTableView table;
    auto* header = new OpaqueHeaderCell(Qt::Horizontal, &table);
    table.setHorizontalHeader(header);
    table.setModel(&model);
    table.resize(300, 120);
    table.show();
    saveGrab(&table, QStringLiteral("header"));

    const QImage image = header->grab().toImage();
    QStyleOptionHeader option;
    option.initFrom(header);
    // The grid colour is asked of the style in use, so the comparison holds whichever style the
    // test runs under.
    const QColor grid =
        QColor::fromRgba(static_cast<QRgb>(header->style()->styleHint(QStyle::SH_Table_GridLineColor, &option, header)));
    const int bottom = image.height() - 1;
    // The count must equal the full width, so a single missing pixel in the bottom row fails the
    // test.
    EXPECT_EQ(pixelsNear(image, QRect(0, bottom, image.width(), 1), grid, 6), image.width());
    const QColor background = header->palette().color(QPalette::Window);
    const int firstSectionEnd = header->sectionSize(0);
    int firstInk = -1;
    // Walks the columns from the left and stops at the first with a pixel away from the
    // background. The bottom row is left out, because the grid line there would count as ink at x
    // = 0.
    for (int x = 0; x < firstSectionEnd && firstInk < 0; ++x) {
        for (int y = 0; y < bottom; ++y) {
            if (pixelsNear(image, QRect(x, y, 1, 1), background, 60) == 0) {
                firstInk = x;
                break;
            }
        }
    }
    // If no title was drawn, firstInk is still -1 and the check fails for any indent of zero or
    // more.
    EXPECT_GE(firstInk, OpaqueHeaderCell::titleIndent);
}

TEST(SwitchAndKeyedTabViews, OneViewShownByKey) {
    enum class Mode { text, form };
    auto* text = new QLabel(QStringLiteral("text"));
    auto* form = new QLabel(QStringLiteral("form"));
    SwitchView<Mode> switcher({{Mode::text, text}, {Mode::form, form}}, Mode::form);
    // isVisible is true only when a widget's ancestors are shown too, so the switcher must be
    // shown before its views are asked.
    switcher.show();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(text->isVisible());
    switcher.setVisibleKey(Mode::form); // again: nothing changes
    EXPECT_TRUE(form->isVisible());
    switcher.setVisibleKey(Mode::text);
    EXPECT_TRUE(text->isVisible());
    EXPECT_FALSE(form->isVisible());

    // Key 3 belongs to neither item. An unknown key must leave both views hidden and not fall back
    // to the first.
    SwitchView<int> none({{1, new QLabel}, {2, new QLabel}}, 3);
    none.show();
    for (const auto& [key, view] : none.items()) EXPECT_FALSE(view->isVisible()) << key;

    auto* a = new QLabel(QStringLiteral("a"));
    auto* b = new QLabel(QStringLiteral("b"));
    // The tab view follows the same key scheme, but the page is read through currentWidget, which
    // needs no shown window.
    KeyedTabView<Mode> tabs({{Mode::text, a}, {Mode::form, b}}, Mode::text);
    EXPECT_EQ(tabs.currentWidget(), a);
    tabs.setVisibleKey(Mode::form);
    EXPECT_EQ(tabs.currentWidget(), b);
    EXPECT_EQ(tabs.page(Mode::text), a);
    EXPECT_EQ(tabs.frameShape(), QFrame::NoFrame);
}

TEST(SplitView, ThinGridDividersAndPositionsKeptUnderTheAutosaveName) {
    // Locals are destroyed in reverse order, so the settings object goes before the folder that
    // holds its file.
    QTemporaryDir folder;
    Settings settings(folder.filePath(QStringLiteral("split.conf")));
    {
        SplitView split;
        split.addWidget(new QLabel(QStringLiteral("left")));
        split.addWidget(new QLabel(QStringLiteral("right")));
        split.resize(400, 100);
        split.show();
        split.setAutosaveName(settings, "testSplitAutosave");
        // The two sizes and the divider fill the width exactly: 120 + 279 + 1 = 400, so the
        // splitter has nothing to redistribute.
        split.setSizes({120, 279});
        // QSplitter::setSizes sends no splitterMoved signal as a drag does, so the positions are
        // stored by an explicit call. It must come after the autosave name is set.
        split.autosave();
        EXPECT_EQ(split.handleWidth(), 1);
        saveGrab(&split, QStringLiteral("split"));
        const QImage image = split.grab().toImage();
        // Handle 1 lies between the two widgets; QSplitter keeps handle 0 hidden.
        const QRect handle = split.handle(1)->geometry();
        EXPECT_EQ(image.pixelColor(handle.center()), color(Colors::splitViewGrid, split.palette()));
    }
    SplitView again;
    again.addWidget(new QLabel(QStringLiteral("left")));
    again.addWidget(new QLabel(QStringLiteral("right")));
    // The width matches that of the first splitter. At another width the restored sizes would be
    // scaled and the 120 would not come back unchanged.
    again.resize(400, 100);
    again.show();
    again.setAutosaveName(settings, "testSplitAutosave");
    EXPECT_EQ(again.sizes().front(), 120);
}

TEST(SettingsBinding, NegatedCheckboxAndEnabledState) {
    QTemporaryDir folder;
    Settings settings(folder.filePath(QStringLiteral("binding.conf")));
    QCheckBox box;
    QPushButton dependent;
    // The last argument negates: the box shows the opposite of the stored value. Unchecking it
    // must therefore store true, as the click below shows.
    SettingsBinding::bindChecked(&box, settings, "suppressGuideAlert", true);
    SettingsBinding::bindEnabled(&dependent, settings, "suppressGuideAlert", true);
    EXPECT_TRUE(box.isChecked()); // absent reads false; negated
    EXPECT_TRUE(dependent.isEnabled());

    box.click();
    EXPECT_EQ(settings.value(DefaultsKeys::suppressGuideAlert), std::optional<bool>(true));
    EXPECT_FALSE(dependent.isEnabled());

    // Here the setting is written directly and both widgets follow, so the binding works from the
    // settings to the controls as well as back.
    settings.setValue(DefaultsKeys::suppressGuideAlert, std::optional<bool>(false));
    EXPECT_TRUE(box.isChecked());
    EXPECT_TRUE(dependent.isEnabled());
}

// Accepts the single command "doThing:" and notes what reached it. The two vectors grow together,
// so an index names the same call in both. The sender pointers are not owned and are good for
// comparing only while the sender lives.
class RecordingTarget : public CommandTarget {
public:
    bool canPerform(const QString& command) const override { return command == QLatin1String("doThing:"); }
    void perform(const QString& command, const CommandSender& sender) override {
        performed.push_back(command);
        senders.push_back(sender.object);
    }
    std::vector<QString> performed;
    std::vector<QObject*> senders;
};

TEST(ControlFactories, ControlsMadeAlikeAndButtonsThroughTheRouter) {
    QLabel* label = makeLabel(QStringLiteral("Small"), ControlSize::small);
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_EQ(QFontInfo(label->font()).pixelSize(), 11);
    // The controls are made without a parent here, so the test deletes them itself.
    delete label;

    RecordingTarget target;
    CommandRouter::shared().addApplicationTarget(&target);
    QPushButton* routed = makePushButton(QStringLiteral("Go"), QStringLiteral("doThing:"));
    routed->click();
    RecordingTarget direct;
    // With a target given, the command goes straight to it. The application target is still
    // registered at this point, yet it ends with one command after two clicks.
    QPushButton* targeted = makePushButton(QStringLiteral("Go"), QStringLiteral("doThing:"), &direct);
    targeted->click();
    // The shared router outlives this test while the target is a local, so it has to be taken out
    // again. This comes before the ASSERT, because a failed ASSERT returns at once and would leave
    // a dangling pointer in the router.
    CommandRouter::shared().removeApplicationTarget(&target);
    ASSERT_EQ(target.performed.size(), 1u);
    EXPECT_EQ(target.senders[0], routed);
    EXPECT_EQ(direct.performed.size(), 1u);
    delete routed;
    delete targeted;

    QCheckBox* plain = makeCheckbox(QStringLiteral("Plain"), ControlSize::small);
    QCheckBox* coloured = makeCheckbox(QStringLiteral("Red"), ControlSize::small, QColor(Qt::red));
    EXPECT_EQ(coloured->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(QFontInfo(coloured->font()).pixelSize(), 11);
    EXPECT_NE(plain->palette().color(QPalette::WindowText), QColor(Qt::red));
    delete plain;
    delete coloured;

    // The values 3 and 7 differ from the item positions 0 and 1. Reading 7 back from item 1 shows
    // that the item data holds the enum value, not the index.
    enum class Behaviour { a = 3, b = 7 };
    QComboBox* empty = makePopUpButton(std::vector<std::pair<QString, QVariant>>{});
    EXPECT_EQ(empty->count(), 0);
    QComboBox* popUp = makePopUpButton<Behaviour>({{QStringLiteral("A"), Behaviour::a}, {QStringLiteral("B"), Behaviour::b}});
    EXPECT_EQ(popUp->currentText(), QStringLiteral("A"));
    EXPECT_EQ(static_cast<Behaviour>(popUp->itemData(1).toLongLong()), Behaviour::b);
    delete empty;
    delete popUp;

    QToolButton mini;
    setControlSize(&mini, ControlSize::mini);
    setRecessTitle(&mini, QStringLiteral("Local Only"));
    EXPECT_EQ(QFontInfo(mini.font()).pixelSize(), 9);
    EXPECT_EQ(QFontInfo(mini.font()).weight(), QFont::Bold);
    QToolButton small;
    // A recess title on a small button drops to 9 pixels in a light face, although a small label
    // uses 11. The mini button above has the same size but a bold face, so the control size
    // decides the weight here.
    setControlSize(&small, ControlSize::small);
    setRecessTitle(&small, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(QFontInfo(small.font()).pixelSize(), 9);
    EXPECT_EQ(QFontInfo(small.font()).styleName(), QStringLiteral("ExtraLight"));
    EXPECT_EQ(small.palette().color(QPalette::ButtonText), color(Colors::recessButtonTitle));
    EXPECT_EQ(toggleOnTintColor(), QColor::fromRgbF(0.22f, 0.5f, 0.95f));
}

TEST(WindowHolder, KeepsAWindowUntilItCloses) {
    auto* first = new QWidget;
    auto* second = new QWidget;
    WindowHolder::shared().hold(first);
    // Holding the same window twice must keep a single entry, so one close is enough to release
    // it.
    WindowHolder::shared().hold(first);
    WindowHolder::shared().hold(second);
    EXPECT_EQ(WindowHolder::shared().windows().count(first), 1u);
    first->show();
    first->close();
    // The entry may go only after close() has returned, hence the wait. From here on the pointer
    // is just a key to look up and is not dereferenced, as the widget may be gone.
    EXPECT_TRUE(waitFor([&] { return WindowHolder::shared().windows().count(first) == 0; }));
    EXPECT_EQ(WindowHolder::shared().windows().count(second), 1u);
    // This window was never shown; closing it must release it all the same. The check for an empty
    // holder also needs earlier tests in the same process to have left nothing in it.
    second->close();
    EXPECT_TRUE(waitFor([&] { return WindowHolder::shared().windows().empty(); }));
}

TEST(FilePanels, OnlyAConfirmedChoiceReachesTheHandler) {
    QTemporaryDir folder;
    QWidget window;
    window.show();
    auto* panel = new QFileDialog(&window);
    // A native dialog would have no QDialogButtonBox child to find and click, so Qt's own dialog
    // is used.
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setDirectory(folder.path());
    panel->setAcceptMode(QFileDialog::AcceptSave);
    auto* accessory = new QLabel(QStringLiteral("Accessory"));
    setCenteredAccessoryView(panel, accessory, 40);
    std::vector<QString> chosen;

    beginSheetForURL(panel, &window, [&](const QString& path) { chosen.push_back(path); });
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(waitFor([&] { return panel->isVisible(); }));
    EXPECT_TRUE(accessory->isVisible());
    // The pointer is used again after the second showing, which works only because cancelling
    // hides the panel without deleting it.
    auto* buttons = panel->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    buttons->button(QDialogButtonBox::Cancel)->click();
    EXPECT_TRUE(chosen.empty());

    // Shown again, the kept panel calls only the new handler.
    std::vector<QString> second;
    beginSheetForURL(panel, &window, [&](const QString& path) { second.push_back(path); });
    EXPECT_TRUE(waitFor([&] { return panel->isVisible(); }));
    // The file does not exist in the fresh folder, so the save dialog has no reason to ask about
    // overwriting, a question that would block the click below.
    panel->selectFile(folder.filePath(QStringLiteral("out.txt")));
    buttons->button(QDialogButtonBox::Save)->click();
    EXPECT_TRUE(chosen.empty());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], folder.filePath(QStringLiteral("out.txt")));
}

TEST(CodeAppearance, CodeViewsTakeTheNamedColoursAndTheCodeFont) {
    QsciScintilla editor;
    // QsciScintilla does not take ownership of a lexer, so the editor is given as its parent.
    auto* lexer = new QsciLexerJSON(&editor);
    editor.setLexer(lexer);
    // Styling comes after setLexer, since the token colours and fonts checked below are read from
    // the lexer.
    styleCodeView(&editor);
    editor.setText(QStringLiteral("{\n  \"key\": 12, \"text\": \"value\"\n}\n"));
    editor.resize(320, 120);
    editor.show();
    saveGrab(&editor, QStringLiteral("json"));
    EXPECT_EQ(editor.paper(), color(Colors::codeBackground));
    EXPECT_EQ(lexer->color(QsciLexerJSON::Number), color(Colors::codeNumber));
    EXPECT_EQ(lexer->color(QsciLexerJSON::String), color(Colors::codeString));
    EXPECT_EQ(lexer->color(QsciLexerJSON::Property), color(Colors::codeVariable));
    EXPECT_EQ(lexer->font(QsciLexerJSON::Number).family(), codeFont().family());
}

} // namespace
