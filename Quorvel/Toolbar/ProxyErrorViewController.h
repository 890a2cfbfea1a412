#pragma once

#include <QWidget>

class QLabel;

namespace Quorvel {

// The content of the error popover: the message of the last failed start.
class ProxyErrorViewController : public QWidget {
    Q_OBJECT

public:
    explicit ProxyErrorViewController(QWidget* parent = nullptr);

    const QString& error() const { return error_; }
    void setError(const QString& error);
    QLabel* errorTextField() const { return errorTextField_; }

private:
    QString error_;
    QLabel* errorTextField_;
};

} // namespace Quorvel
