#include "Quorvel/Views/FilledBox.h"

#include <QPainter>

namespace Quorvel {

FilledBox::FilledBox(Colors fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

void FilledBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), color(fill_));
}

} // namespace Quorvel
