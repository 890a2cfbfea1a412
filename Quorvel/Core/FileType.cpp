/*
 * Maps MIME types to file types through an ordered table of substrings, and file types to and from
 * their titles. A message is classified by its MIME type alone; its body is not consulted.
 */
#include "Quorvel/Core/FileType.h"

#include "Quorvel/Core/FlowHttpMessage.h"

namespace Quorvel {

namespace {

struct MimePattern {
    std::string_view pattern;
    FileType type;
};

// The 16 patterns, row by row in file-type order: the first one found decides, so that
// "application/xhtml+xml" is HTML and "image/svg+xml" an image.
constexpr std::array<MimePattern, 16> fileTypeMIMEPatterns{{
    {"text/html", FileType::html},
    {"application/xhtml+xml", FileType::html},
    {"image/", FileType::image},
    {"application/x-javascript", FileType::js},
    {"application/javascript", FileType::js},
    {"application/ecmascript", FileType::js},
    {"text/javascript", FileType::js},
    {"text/ecmascript", FileType::js},
    {"text/css", FileType::css},
    {"application/json", FileType::json},
    {"text/json", FileType::json},
    {"application/xml", FileType::xml},
    {"text/xml", FileType::xml},
    {"video/", FileType::media},
    {"audio/", FileType::media},
    {"application/x-shockwave-flash", FileType::media},
}};

} // namespace

// fileTypeWithRawValue compares against these strings, so changing a title also changes which text
// it recognises.
std::string_view rawValue(FileType type) {
    switch (type) {
    case FileType::html: return "HTML";
    case FileType::image: return "Image";
    case FileType::js: return "JS";
    case FileType::css: return "CSS";
    case FileType::json: return "JSON";
    case FileType::xml: return "XML";
    case FileType::media: return "Media";
    }
    return {};
}

std::optional<FileType> fileTypeWithRawValue(std::string_view text) {
    for (FileType type : allFileTypes) {
        // The match is exact, including case: "JSON" gives json, "json" gives nothing. A type left
        // out of allFileTypes would not be found.
        if (rawValue(type) == text) return type;
    }
    return std::nullopt;
}

std::optional<FileType> fileTypeOfMime(std::string_view mime) {
    for (const auto& row : fileTypeMIMEPatterns) {
        // The pattern may stand anywhere in the text, so parameters do no harm: "text/html;
        // charset=utf-8" is still html.
        if (mime.find(row.pattern) != std::string_view::npos) return row.type;
    }
    return std::nullopt;
}

std::optional<FileType> fileTypeOf(const FlowHttpMessage& message) {
    const auto& mime = message.mime();
    if (!mime) return std::nullopt;
    return fileTypeOfMime(*mime);
}

} // namespace Quorvel
