#pragma once

#include <optional>
#include <string_view>

namespace CoreTolvan {

// The MIME type implied by the end of a file name, a path or a URL text (".json" ->
// "application/json"); the suffix is compared with case. Nothing for an unlisted suffix.
// The returned text is static. Safe from any thread.
std::optional<std::string_view> mimeType(std::string_view fileName);

} // namespace CoreTolvan
