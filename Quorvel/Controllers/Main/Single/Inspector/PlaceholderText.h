#pragma once

#include <QWidget>

class QLabel;

namespace Quorvel {

// The caption of an empty list: one line, centred, dimmed and bold.
class EmptyStateLabel : public QWidget {
    Q_OBJECT

public:
    explicit EmptyStateLabel(const QString& text, QWidget* parent = nullptr);

    QLabel* label() const { return label_; }

private:
    QLabel* label_; // child
};

} // namespace Quorvel
