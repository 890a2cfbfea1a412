#pragma once

#include "CoreTolvan/TLS/KeyCertPair.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace Quorvel {

// The application's root certificate authority, kept as one PEM file (the key, then the
// certificate) at ~/.mitmproxy/Tolvan CA-ca.pem, where clients' tools look for it.
class RootCertificateAuthority {
public:
    struct Loaded {
        // The file's modification date.
        std::chrono::system_clock::time_point creationDate;
        CoreTolvan::KeyCertPair pair;
    };

    // ~/.mitmproxy, from the home folder as it is now.
    static std::filesystem::path folderPath();
    // ~/.mitmproxy/Tolvan CA-ca.pem
    static std::filesystem::path filePath();

    // The pair in the file, or nothing when there is no file, or when the file was read and lacks a
    // key or a certificate, holds an encrypted key or a key that does not belong to its
    // certificate. A file that is there but cannot be read (no permission, an I/O error, no
    // descriptor left) throws std::system_error with the system's reason: the user's devices
    // trust that root, so it must never be taken for a missing or broken one.
    static std::optional<Loaded> load(const std::filesystem::path& file = filePath());

    // Makes a new root and writes it to the file: the folder is made with mode 0700 when missing,
    // the file is written with mode 0600 through a synced temporary file renamed into place. A file
    // already there that does not load is moved aside under a dated name, never overwritten; one
    // that loads is replaced; one that cannot be read is left as it is and its error thrown.
    // Throws the first failure (CoreTolvan::OpenSSLError, std::system_error).
    static CoreTolvan::KeyCertPair create(const std::filesystem::path& file = filePath());
};

} // namespace Quorvel
