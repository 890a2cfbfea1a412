/*
 * Holds the light and dark value of each named colour and picks between them by the palette's
 * window colour. The enum case is the index into the table, which ties names, cases and values
 * together. The one-argument color() reads the application palette at each call, so a caller that
 * wants to follow a theme change has to ask again.
 */
#include "Quorvel/Util/Colors.h"

#include <QApplication>
#include <QPalette>

namespace Quorvel {

namespace {

struct NamedColor {
    const char* name;
    QRgb light;
    QRgb dark;
};

// In case order. Alpha is the high byte.
constexpr std::array<NamedColor, colorsCount> table{{
    {"summaryBackground", 0xfff5f5f7, 0xff2a2a2d},
    {"splitViewGrid", 0xffdcdcdf, 0xff3a3a3d},
    {"summaryMethodLabel", 0xffffffff, 0xff1e1e1f},
    {"summaryMethodBackground", 0xff6e6e73, 0xffa1a1a6},
    {"summaryURLPath", 0xff6e6e73, 0xffa1a1a6},
    {"status3xx", 0xffb07d00, 0xffe0b040},
    {"status2xx", 0xff1f8a3a, 0xff4cc36a},
    {"status1xx", 0xff2a6fd6, 0xff6aa4ff},
    {"status4xx", 0xffd2691e, 0xffff9a4d},
    {"status5xx", 0xffd0302f, 0xffff6461},
    {"codeAttribute", 0xff836c28, 0xffcc9768},
    {"codeBackground", 0xffffffff, 0xff1f1f24},
    {"codeComment", 0xff5d6c79, 0xff7f8c98},
    {"codeCurrentLine", 0xffecf5ff, 0xff23252b},
    {"codeInvisible", 0xffd6d6d6, 0xff424242},
    {"codeKeyword", 0xff9b2393, 0xfffc5fa3},
    {"codeNumber", 0xff1c00cf, 0xffd0bf69},
    {"codePlain", 0xff000000, 0xffdfdfe0},
    {"codeSelection", 0xffb4d8fd, 0xff515b70},
    {"codeString", 0xffc41a16, 0xfffc6a5d},
    {"codeVariable", 0xff326d74, 0xff67b7a4},
    {"codeLineNumber", 0xffa6a6a6, 0xff747478},
    {"codeBottombarBackground", 0xfff2f2f2, 0xff28282c},
    {"messageTabSelectedLabel", 0xff0a64d6, 0xff4aa0ff},
    {"jsonKey", 0xff881391, 0xffd282e6},
    {"jsonNull", 0xff808080, 0xff9a9a9a},
    {"jsonNumber", 0xff1c00cf, 0xff9ab1ff},
    {"jsonString", 0xffc41a16, 0xfff28b54},
    {"infoBackground", 0xfffff8d6, 0xff4a4320},
    {"welcomeTitle", 0xff3c3c43, 0xffe5e5ea},
    {"inspectorBackground", 0xffffffff, 0xff1e1e1f},
    {"inspectorPressedShowHideText", 0xff3c3c43, 0xffd1d1d6},
    {"inspectorShowHideText", 0xff8e8e93, 0xff8e8e93},
    {"inspectorHeaderText", 0xff3c3c43, 0xffe5e5ea},
    {"inspectorKeyText", 0xff6e6e73, 0xff98989d},
    {"inspectorFilterTokenBackground", 0xffdde9fb, 0xff2c4466},
    {"inspectorFilterTokenText", 0xff0a4fa8, 0xffb8d4ff},
    {"websocketSelectionBackground", 0xffe3eefc, 0xff2b3a50},
    {"recessButtonTitle", 0xff59595e, 0xffb0b0b5},
}};

const NamedColor& entry(Colors color) {
    // Row n must belong to case n. A new case needs its row at the same position and a raised
    // colorsCount; with too few rows the last entries would be zeroed, with a null name.
    return table[static_cast<std::size_t>(color)];
}

} // namespace

QString colorName(Colors color) {
    return QString::fromLatin1(entry(color).name);
}

std::optional<Colors> colorNamed(const QString& name) {
    // The match is exact and case-sensitive; an unknown name gives nullopt.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (name == QLatin1String(table[i].name)) return static_cast<Colors>(i);
    }
    return std::nullopt;
}

QColor lightColor(Colors color) {
    return QColor::fromRgba(entry(color).light);
}

QColor darkColor(Colors color) {
    return QColor::fromRgba(entry(color).dark);
}

bool isDarkPalette(const QPalette& palette) {
    // Lightness runs from 0 to 255: a window of #1e1e1e has 30 and counts as dark, while 128 and
    // above count as light.
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor color(Colors color, const QPalette& palette) {
    return isDarkPalette(palette) ? darkColor(color) : lightColor(color);
}

QColor color(Colors which) {
    return color(which, QApplication::palette());
}

QColor secondaryLabelColor(const QPalette& palette) {
    QColor text = palette.color(QPalette::WindowText);
    // Partly transparent text blends with what is behind it, so one factor serves light and dark
    // windows.
    text.setAlphaF(0.55f);
    return text;
}

QColor statusCodeColor(std::optional<std::uint32_t> code) {
    if (!code) return QColor(Qt::gray);
    if (*code >= 100 && *code < 600) {
        static constexpr Colors classes[] = {Colors::status1xx, Colors::status2xx, Colors::status3xx, Colors::status4xx,
                                             Colors::status5xx};
        // 404 / 100 - 1 = 3 picks status4xx. The array lists the classes in numeric order, which
        // the enum does not (it starts with status3xx), and the range test above keeps the index
        // within 0 to 4.
        return color(classes[*code / 100 - 1]);
    }
    return secondaryLabelColor(QApplication::palette());
}

} // namespace Quorvel
