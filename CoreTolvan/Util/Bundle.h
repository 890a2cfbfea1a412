#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {

// The application's resources, embedded at build time. A resource is found by its folder,
// name and type, as "Folder/name.type" under resources/ (scripts are bundled into "JavaScripts").
class Bundle {
public:
    // The whole bytes of a resource; they live as long as the process.
    static std::optional<std::string_view> data(std::string_view name, std::string_view type,
                                                std::string_view folder = {});
    // By its full key, "Pages/proxy/host/index.html".
    static std::optional<std::string_view> dataAtPath(std::string_view path);
    // The names directly inside a folder (files with their type, and sub-folders), sorted, without duplicates.
    static std::vector<std::string> entries(std::string_view folder);
    // Every key in the bundle.
    static std::vector<std::string> allPaths();
    // The application's short version ("0.1.0"), the project version it was built as; nothing
    // when the build did not say.
    static std::optional<std::string> shortVersion();
    // The application's name, "Tolvan".
    static std::string_view name();
};

} // namespace CoreTolvan
