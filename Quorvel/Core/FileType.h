#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace Quorvel {

class FlowHttpMessage;

// The kind of content the filter bar sorts responses by, taken from the MIME type.
enum class FileType { html, image, js, css, json, xml, media };

inline constexpr std::array<FileType, 7> allFileTypes{FileType::html, FileType::image, FileType::js, FileType::css,
                                                      FileType::json, FileType::xml, FileType::media};

// The button titles: "HTML", "Image", "JS", "CSS", "JSON", "XML", "Media".
std::string_view rawValue(FileType type);
std::optional<FileType> fileTypeWithRawValue(std::string_view text);

// The first file type, in the order above, one of whose patterns the MIME type contains
// ("image/", "text/css", ...; with case); nothing for a MIME type without one.
std::optional<FileType> fileTypeOfMime(std::string_view mime);
// The message's file type from its MIME type; nothing without one.
std::optional<FileType> fileTypeOf(const FlowHttpMessage& message);

} // namespace Quorvel
