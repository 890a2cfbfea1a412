#pragma once

#include "CoreTolvan/TLS/KeyCertPair.h"
#include "tests/Support/TestFiles.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TlsTest {

// One root authority for every test: generated once and kept beside the test binaries, so that
// neither a case nor a test process pays for an RSA key of its own.
const CoreTolvan::KeyCertPair& sharedRoot();

// A new key object holding only the public half of `key` (it cannot sign).
EVP_PKEY* publicHalf(const CoreTolvan::PrivateKey& key);

std::vector<std::uint8_t> bytes(std::string_view text);
std::string text(const std::vector<std::uint8_t>& data);

// A fresh folder for one test's files.
std::string makeTempDir();
void writeFile(const std::string& path, const std::vector<std::uint8_t>& data);

using CommandResult = TolvanTest::CommandResult;
inline CommandResult run(const std::string& command) {
    return TolvanTest::runCommand(command);
}

} // namespace TlsTest
