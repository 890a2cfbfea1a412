/*
 * Loads the bundled DejaVu fonts and builds the fonts of the interface from them. Sizes are in
 * pixels: a control size maps to a pixel size, a requested weight to one of three drawn weights,
 * and systemFont joins the two. installEmbeddedFonts has to run before text is drawn, or these
 * families are found only if the system has them.
 */
#include "Quorvel/Util/Fonts.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/Log.h"

#include <QApplication>
#include <QByteArray>
#include <QFontDatabase>

namespace Quorvel {

namespace {

const QString sansFamily = QStringLiteral("DejaVu Sans");
const QString monoFamily = QStringLiteral("DejaVu Sans Mono");

void addFont(const char* fileName) {
    auto bytes = CoreTolvan::Bundle::data(fileName, "ttf", "Fonts");
    if (!bytes) {
        // A missing file is logged and skipped, so the other fonts still load.
        CoreTolvan::log("The font %s is missing from the bundle", fileName);
        return;
    }
    // Qt copies the bytes; the bundle keeps them for the process anyway.
    const QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
    if (QFontDatabase::addApplicationFontFromData(data) < 0) CoreTolvan::log("Cannot load the font %s", fileName);
}

} // namespace

namespace Fonts {

void installEmbeddedFonts() {
    static bool installed = false;
    if (installed) return;
    // Set before loading, so a font that failed is not tried again.
    installed = true;
    for (const char* name : {"DejaVuSans", "DejaVuSans-Bold", "DejaVuSans-ExtraLight", "DejaVuSansMono",
                             "DejaVuSansMono-Bold"}) {
        addFont(name);
    }
    // Comes after the loop, as the family must be registered before it can be found.
    QApplication::setFont(systemFont(ControlSize::regular));
}

qreal systemFontSize(ControlSize size) {
    switch (size) {
    case ControlSize::regular:
        return 13;
    case ControlSize::small:
        return 11;
    case ControlSize::mini:
        return 9;
    }
    // Reached only by a value outside the enum, which a cast from an integer can produce.
    return 13;
}

QFont::Weight drawnWeight(FontWeight weight) {
    switch (weight) {
    case FontWeight::ultraLight:
    case FontWeight::thin:
    case FontWeight::light:
        return QFont::ExtraLight;
    case FontWeight::regular:
        return QFont::Normal;
    default:
        return QFont::Bold;
    }
}

QFont systemFont(qreal pixelSize, FontWeight weight) {
    QFont font(sansFamily);
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(drawnWeight(weight));
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont systemFont(ControlSize size, FontWeight weight) {
    return systemFont(systemFontSize(size), weight);
}

QFont labelFont(ControlSize size) {
    return systemFont(size);
}

} // namespace Fonts

const QFont& codeFont() {
    static const QFont font = [] {
        QFont f(monoFamily);
        f.setPixelSize(qRound(Fonts::systemFontSize(ControlSize::small)));
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
        return f;
    }();
    return font;
}

} // namespace Quorvel
