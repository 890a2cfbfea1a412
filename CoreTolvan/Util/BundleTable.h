#pragma once

#include <cstddef>

namespace CoreTolvan::detail {

struct BundleEntry {
    const char* key; // "Folder/name.type"
    const unsigned char* begin;
    const unsigned char* end;
};

// Made by the build from the files under resources/ and the bundled scripts.
extern const BundleEntry bundleEntries[];
extern const std::size_t bundleEntryCount;

} // namespace CoreTolvan::detail
