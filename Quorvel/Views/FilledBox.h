#pragma once

#include "Quorvel/Util/Colors.h"

#include <QWidget>

namespace Quorvel {

// A borderless box filled with one named colour, read when painted so it follows the theme.
class FilledBox : public QWidget {
    Q_OBJECT

public:
    explicit FilledBox(Colors fill, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Colors fill_;
};

} // namespace Quorvel
