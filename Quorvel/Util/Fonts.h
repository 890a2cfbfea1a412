#pragma once

#include <QFont>

namespace Quorvel {

// The three control sizes; their system font sizes are 13, 11 and 9 pixels (a point is a
// device-independent pixel here).
enum class ControlSize { regular, small, mini };

// Weights as callers ask for them; DejaVu Sans has three: medium and heavier are drawn bold,
// light and thinner extra-light.
enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

namespace Fonts {

// Adds the embedded DejaVu fonts and makes DejaVu Sans at the regular size the application font.
// Call once after the QApplication exists; later calls do nothing.
void installEmbeddedFonts();

qreal systemFontSize(ControlSize size);
QFont systemFont(qreal pixelSize, FontWeight weight = FontWeight::regular);
QFont systemFont(ControlSize size, FontWeight weight = FontWeight::regular);
// The label font of a control size (the same face as the system font).
QFont labelFont(ControlSize size);
// The weight a requested weight is drawn with.
QFont::Weight drawnWeight(FontWeight weight);

} // namespace Fonts

// "DejaVuSansMono" at the small control size's font size: every code view and the JSON tree.
const QFont& codeFont();

} // namespace Quorvel
