#include "tests/Support/TestFiles.h"

#include <fstream>
#include <iterator>

namespace TolvanTest {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

} // namespace TolvanTest
