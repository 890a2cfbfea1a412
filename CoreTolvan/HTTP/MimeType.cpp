#include "CoreTolvan/HTTP/MimeType.h"

#include <array>

namespace CoreTolvan {

namespace {

struct MimeTypeRow {
    std::array<std::string_view, 6> suffixes; // unused places stay empty
    std::string_view mimeType;
};

// Rows and suffixes are tried in this order; the first suffix that ends the name decides.
const std::array<MimeTypeRow, 12>& mimeTypeTable() {
    static const std::array<MimeTypeRow, 12> table{{
        {{".js", ".jsx"}, "application/javascript"},
        {{".css"}, "text/css"},
        {{".htm", ".html", ".asp", ".php", ".aspx", ".jsp"}, "text/html"},
        {{".xml", ".dtd", ".xsd", ".xsl", ".xhtml"}, "application/xml"},
        {{".json"}, "application/json"},
        {{".jpeg", ".jpg"}, "image/jpeg"},
        {{".bmp"}, "image/bmp"},
        {{".gif"}, "image/gif"},
        {{".ico"}, "image/x-icon"},
        {{".png"}, "image/png"},
        {{".tif", ".tiff"}, "image/tiff"},
        {{".txt"}, "text/plain"},
    }};
    return table;
}

} // namespace

std::optional<std::string_view> mimeType(std::string_view fileName) {
    for (const auto& row : mimeTypeTable()) {
        for (std::string_view suffix : row.suffixes) {
            if (!suffix.empty() && fileName.ends_with(suffix)) return row.mimeType;
        }
    }
    return std::nullopt;
}

} // namespace CoreTolvan
