#pragma once

#include <QColor>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

class QPalette;

namespace Quorvel {

// The interface's own colours, by name. Each has a light and a dark value; the one used follows
// the application palette (dark when its window colour is dark).
enum class Colors {
    summaryBackground,
    splitViewGrid,
    summaryMethodLabel,
    summaryMethodBackground,
    summaryURLPath,
    status3xx,
    status2xx,
    status1xx,
    status4xx,
    status5xx,
    codeAttribute,
    codeBackground,
    codeComment,
    codeCurrentLine,
    codeInvisible,
    codeKeyword,
    codeNumber,
    codePlain,
    codeSelection,
    codeString,
    codeVariable,
    codeLineNumber,
    codeBottombarBackground,
    messageTabSelectedLabel,
    jsonKey,
    jsonNull,
    jsonNumber,
    jsonString,
    infoBackground,
    welcomeTitle,
    inspectorBackground,
    inspectorPressedShowHideText,
    inspectorShowHideText,
    inspectorHeaderText,
    inspectorKeyText,
    inspectorFilterTokenBackground,
    inspectorFilterTokenText,
    websocketSelectionBackground,
    recessButtonTitle,
};

inline constexpr std::size_t colorsCount = 39;

// The case's own name ("splitViewGrid"); lookups by name use it.
QString colorName(Colors color);
std::optional<Colors> colorNamed(const QString& name);

// The value for the current application palette.
QColor color(Colors color);
// The value for a given palette (light or dark by its window colour).
QColor color(Colors color, const QPalette& palette);
QColor lightColor(Colors color);
QColor darkColor(Colors color);
bool isDarkPalette(const QPalette& palette);

// The colour of an HTTP status code: none gives grey; 100 to 599 the colour of its class; 600
// and above the secondary text colour; below 100 the secondary text colour too.
QColor statusCodeColor(std::optional<std::uint32_t> code);
// Text that says less than the main text (a path under its host).
QColor secondaryLabelColor(const QPalette& palette);

} // namespace Quorvel
