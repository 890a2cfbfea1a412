#pragma once

#include <filesystem>
#include <string>

namespace TolvanTest {

// The bytes of a file, as they are; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace TolvanTest
