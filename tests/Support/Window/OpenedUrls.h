#pragma once

#include <QObject>
#include <QUrl>

#include <vector>

namespace TolvanWindowTest {

// Catches what the application opens with the desktop's default handler ("https" and "file"
// addresses) while it lives, instead of starting a browser.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    OpenedUrls();
    ~OpenedUrls() override;

    std::vector<QUrl> urls;

public slots:
    void open(const QUrl& url);
};

} // namespace TolvanWindowTest
