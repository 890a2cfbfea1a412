/*
 * Routes https and file addresses from QDesktopServices into `urls` between construction and
 * destruction; handlers are process-wide, so a second live object would displace the first.
 */
#include "tests/Support/Window/OpenedUrls.h"

#include <QDesktopServices>

namespace TolvanWindowTest {

OpenedUrls::OpenedUrls() {
    for (const char* scheme : {"https", "file"}) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

OpenedUrls::~OpenedUrls() {
    for (const char* scheme : {"https", "file"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void OpenedUrls::open(const QUrl& url) {
    urls.push_back(url);
}

} // namespace TolvanWindowTest
