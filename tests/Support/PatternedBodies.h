#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace TolvanTest {

// Bodies of hundreds of megabytes that neither side holds: byte `i` of every body is
// patternByte(i), made and checked as it passes.
std::uint8_t patternByte(std::uint64_t position);
// The same as lines of text, for bodies sent as text/plain.
std::uint8_t textPatternByte(std::uint64_t position);

// A local HTTP/1.1 origin on 127.0.0.1 that makes and checks such bodies as they pass, one thread
// per connection, one request per connection:
//   GET /length/N    N patterned bytes with their Content-Length
//   GET /chunked/N   the same, chunked, with no length
//   GET /gzip/N      N zero bytes, gzip-coded with the compressed Content-Length (made at the first
//                    request for that N, held compressed)
//   GET /slow/N      as /length/N, a MiB every 50 ms
//   POST /upload     answers "<bytes> patterned" or "<bytes> wrong at <position>" for a body
//                    with a length or chunked
//   POST /upload-text  the same for a body of textPatternByte
// With `tls` it speaks HTTPS as "localhost", with the self-signed identity of the tests.
class PatternOrigin {
public:
    explicit PatternOrigin(bool tls = false);
    ~PatternOrigin();
    PatternOrigin(const PatternOrigin&) = delete;
    PatternOrigin& operator=(const PatternOrigin&) = delete;

    std::string url(const std::string& path) const;
    // Body bytes written to clients so far, over every request.
    std::uint64_t bytesServed() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// What a client made of one transfer through a proxy.
struct PatternedResult {
    long status = 0;
    int code = 0; // CURLcode
    std::string error;
    std::uint64_t bytes = 0;            // body bytes received
    std::optional<std::uint64_t> wrong; // the first position that was not as it should be
    std::string answer;                 // a short body (an upload's answer), kept whole
};

// A GET through `proxy` whose body is checked as it arrives: patterned, or zeros. `received`,
// when given, counts the bytes as they come. `caFile`: the roots an https URL is trusted by.
PatternedResult downloadPatterned(const std::string& url, const std::string& proxy, bool zeros = false,
                                  const std::string& acceptEncoding = {},
                                  std::atomic<std::uint64_t>* received = nullptr, long timeoutSeconds = 600,
                                  const std::string& caFile = {});
// A POST of `size` patterned bytes through `proxy`, with a Content-Length or chunked; with
// `text`, of textPatternByte as text/plain (for "/upload-text").
PatternedResult uploadPatterned(const std::string& url, const std::string& proxy, std::uint64_t size, bool chunked,
                                long timeoutSeconds = 600, bool text = false);

} // namespace TolvanTest
