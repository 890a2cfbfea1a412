#include "CoreTolvan/HTTP/MimeType.h"

#include <gtest/gtest.h>

using namespace CoreTolvan;

TEST(MimeType, BySuffix) {
    struct Case {
        const char* fileName;
        std::optional<std::string_view> mime;
    } cases[] = {
        {"app.js", "application/javascript"},
        {"view.jsx", "application/javascript"},
        {"data.json", "application/json"}, // ".js" is not a suffix of it
        {"style.css", "text/css"},
        {"index.htm", "text/html"},
        {"/srv/www/index.html", "text/html"},
        {"page.aspx", "text/html"},
        {"page.jsp", "text/html"},
        {"page.xhtml", "application/xml"}, // ".html" is not a suffix: the dot
        {"schema.xsd", "application/xml"},
        {"photo.jpeg", "image/jpeg"},
        {"photo.jpg", "image/jpeg"},
        {"favicon.ico", "image/x-icon"},
        {"scan.tiff", "image/tiff"},
        {"scan.tif", "image/tiff"},
        {"file:///Users/me/readme.txt", "text/plain"},
        {"http://h/a/b.png", "image/png"},
        {"scan.TIFF", std::nullopt},
        {"image.svg", std::nullopt},
        {"movie.mp4", std::nullopt},
        {"README", std::nullopt},
        {"", std::nullopt},
        {".js", "application/javascript"},
        {"a.json.txt", "text/plain"},
        {"http://h/a.png?x=1", std::nullopt}, // only the end counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(mimeType(c.fileName), c.mime);
    }
}
