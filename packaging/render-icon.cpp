// Writes the application icon, which is drawn in code, as PNG files for the desktop's icon theme:
// render-icon FOLDER writes FOLDER/SIZE.png for each size the icon is drawn at.

#include "Quorvel/Util/NamedImages.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: render-icon FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) return 1;
    const QIcon icon = Quorvel::NamedImages::applicationIcon();
    for (int size : {16, 32, 64, 128, 256}) {
        const QString file = folder + QStringLiteral("/%1.png").arg(size);
        if (!icon.pixmap(size, size).save(file, "PNG")) {
            std::fprintf(stderr, "render-icon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
