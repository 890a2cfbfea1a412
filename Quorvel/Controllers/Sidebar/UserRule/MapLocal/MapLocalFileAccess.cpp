#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalFileAccess.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/FlowText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Quorvel {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What a URL path keeps as it is.
bool isPathCharacter(unsigned char c) {
    return isAlphanumeric(c) || std::string_view("!$&'()*+,-./:;=@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Closes the descriptor when the read ends, whichever way.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
    const std::string& inner = candidate.native();
    std::string outer = folder.native();
    if (outer.empty() || outer.back() != '/') outer.push_back('/');
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0;
}

} // namespace

std::string MapLocalFileAccess::fileURLText(std::string_view absolutePath, bool isDirectory) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "file://";
    text.reserve(text.size() + absolutePath.size() + 1);
    for (const char c : absolutePath) {
        const auto byte = static_cast<unsigned char>(c);
        if (isPathCharacter(byte)) {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(hex[byte >> 4]);
            text.push_back(hex[byte & 0x0F]);
        }
    }
    if (isDirectory && text.back() != '/') text.push_back('/');
    return text;
}

std::optional<std::string> MapLocalFileAccess::pathOfFileURL(std::string_view urlText) {
    constexpr std::string_view scheme = "file://";
    if (urlText.size() < scheme.size() || FlowText::asciiLowercase(urlText.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
    }
    std::string_view rest = urlText.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host = FlowText::asciiLowercase(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return CoreTolvan::FlowURL::percentDecode(rest);
}

bool MapLocalFileAccess::isURLText(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isAlphanumeric(c)) continue;
        if (std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

std::optional<MapLocalFileAccess::Resolved> MapLocalFileAccess::resolveBookmark(const std::vector<std::uint8_t>& bookmarkData) {
    const std::string path(bookmarkData.begin(), bookmarkData.end());
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) return std::nullopt;
    const bool isDirectory = std::filesystem::is_directory(status);
    return Resolved{path, fileURLText(path, isDirectory), isDirectory};
}

std::vector<std::uint8_t> MapLocalFileAccess::bookmarkData(const std::filesystem::path& absolutePath) {
    const std::string& text = absolutePath.native();
    return {text.begin(), text.end()};
}

std::optional<std::vector<std::uint8_t>> MapLocalFileAccess::readConfined(const std::filesystem::path& path,
                                                                          const std::filesystem::path& confinement) {
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    const auto root = std::filesystem::canonical(confinement, error);
    if (error) return std::nullopt;
    const auto target = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    if (std::filesystem::is_directory(root, error) ? !isInside(target, root) : target != root) return std::nullopt;

    // The last component is no link once resolved; opening without waiting keeps a FIFO put in
    // its place meanwhile from holding the proxy queue, and fstat checks what was opened.
    Descriptor file{::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file.fd, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    return bytes;
}

} // namespace Quorvel
