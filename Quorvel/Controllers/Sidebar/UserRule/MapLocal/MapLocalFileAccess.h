#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// The file work of map local rules: file URLs of local paths, the bookmark of a chosen file or
// folder (its absolute path in UTF-8), and reads that stay inside the chosen location. Request
// paths come from clients, remote ones too: nothing outside the bookmarked folder, no symbolic
// link out of it, and nothing but a regular file is ever read, and opening never waits on a
// FIFO or a device.
class MapLocalFileAccess {
public:
    // "file://" and the path with every byte a URL path does not allow percent-encoded, with a
    // final "/" for a folder.
    static std::string fileURLText(std::string_view absolutePath, bool isDirectory);
    // The decoded path of a "file://" URL (empty host or "localhost"), or nothing for any other.
    static std::optional<std::string> pathOfFileURL(std::string_view urlText);
    // Whether the text reads as a URL: no blanks, control characters or characters a URL never
    // holds, and every "%" followed by two hexadecimal digits.
    static bool isURLText(std::string_view text);

    // A bookmark resolved: the file URL of the location it names as it is now, when it exists.
    struct Resolved {
        std::filesystem::path path;
        std::string urlText;
        bool isDirectory = false;
    };
    static std::optional<Resolved> resolveBookmark(const std::vector<std::uint8_t>& bookmarkData);
    // The bookmark of a location: its absolute path.
    static std::vector<std::uint8_t> bookmarkData(const std::filesystem::path& absolutePath);

    // The whole content of the file at `path` when, with every symbolic link resolved, it is a
    // regular file inside the folder `confinement` (or, for a file bookmark, that very file);
    // nothing for anything else or when it cannot be read.
    static std::optional<std::vector<std::uint8_t>> readConfined(const std::filesystem::path& path,
                                                                 const std::filesystem::path& confinement);
};

} // namespace Quorvel
