/*
 * Serves and fetches HTTP bodies of huge size without storing them, by computing each byte from
 * its position and checking it the same way on arrival. A PatternOrigin listens on loopback, gives
 * each accepted connection its own thread, answers one request there and closes it. The libcurl
 * client functions go through a proxy to such a URL, generating upload bytes or checking download
 * bytes in callbacks that share one Transfer. Both ends keep a running offset into the body, so a
 * difference is reported as a position. Bodies of zeros in gzip form are the exception: they are
 * built whole and cached by size.
 */
#include "tests/Support/PatternedBodies.h"

#include "tests/Support/TestCertificates.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TolvanTest {

// Within an aligned run of 256 positions every byte value occurs once, since 167 is odd. The
// shifted terms make one run differ from its neighbour; without them the sequence would repeat
// every 256 bytes. Position 0 gives 13, and position 1 gives 167 + 13 = 180.
std::uint8_t patternByte(std::uint64_t position) {
    return static_cast<std::uint8_t>((position ^ (position >> 8) ^ (position >> 19)) * 167 + 13);
}

// Maps the pattern byte onto 28 printable or whitespace characters; the subtraction leaves out the
// terminating null. Position 0 has pattern byte 13 and gives 'n'; position 1 has 180, and 180 % 28
// = 12 gives 'm'.
std::uint8_t textPatternByte(std::uint64_t position) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz \n";
    return static_cast<std::uint8_t>(letters[patternByte(position) % (sizeof letters - 1)]);
}

namespace {

constexpr std::size_t block = 1 << 20;

// `from` is the absolute offset in the body, not in `out`, so consecutive calls must pass on where
// the last one ended for the pieces to join.
void fillPattern(std::uint8_t* out, std::uint64_t from, std::size_t count, bool text = false) {
    for (std::size_t i = 0; i < count; ++i) out[i] = text ? textPatternByte(from + i) : patternByte(from + i);
}

// One client connection, plain or over TLS.
struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;

    // SSL_read takes an int length, hence the clamp. The end of the stream comes back as 0 from a
    // plain socket but as -1 over TLS, so callers have to treat everything from 0 down as the end.
    ssize_t receive(char* buffer, std::size_t size) const {
        if (!ssl) return ::recv(fd, buffer, size, 0);
        const int n = SSL_read(ssl, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        return n > 0 ? n : -1;
    }
};

bool sendAll(const Peer& peer, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Either call may accept fewer bytes than offered, so the loop advances by what was taken.
        // MSG_NOSIGNAL turns a write to a closed plain connection into an error return instead of
        // a SIGPIPE that would end the process.
        const ssize_t n = peer.ssl ? SSL_write(peer.ssl, bytes, static_cast<int>(std::min<std::size_t>(size, INT_MAX)))
                                   : ::send(peer.fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads into `buffer` until it holds `marker`, or the peer closes.
bool readUntil(const Peer& peer, std::string& buffer, std::string_view marker) {
    char chunk[65536];
    // Looks before it receives, because the marker may already be there from an earlier read. On
    // success the buffer can hold bytes beyond the marker, and the caller must keep them: they
    // belong to the body.
    while (buffer.find(marker) == std::string::npos) {
        const ssize_t n = peer.receive(chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::string gzipOfZeros(std::uint64_t size) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    const std::vector<std::uint8_t> zeros(block, 0);
    std::string out;
    std::vector<std::uint8_t> piece(block);
    std::uint64_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        // Refills only once deflate has used up its input. For 2.5 MiB the blocks are 1 MiB, 1 MiB
        // and 0.5 MiB, the last with Z_FINISH; after that the loop just drains output until
        // Z_STREAM_END. A size of 0 goes straight to Z_FINISH and still gives a valid gzip stream.
        if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
            stream.next_in = const_cast<Bytef*>(zeros.data());
            stream.avail_in = static_cast<uInt>(n);
            left -= n;
            if (left == 0) flush = Z_FINISH;
        }
        stream.next_out = piece.data();
        stream.avail_out = static_cast<uInt>(piece.size());
        const int result = deflate(&stream, flush);
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - stream.avail_out);
        if (result == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&stream);
    return out;
}

} // namespace

// The threads use this through a raw pointer, so it must outlive them; the destructor joins them
// all before it lets go.
struct PatternOrigin::Impl {
    SSL_CTX* tls = nullptr; // none for plain HTTP
    int listener = -1;
    std::uint16_t port = 0;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> served{0};
    std::mutex mutex;
    std::vector<std::thread> connections; // guarded by mutex
    // Keyed by the size before compression.
    std::map<std::uint64_t, std::string> gzipped; // guarded by mutex

    void serve(int fd);
    void download(const Peer& peer, const std::string& kind, std::uint64_t size);
    void upload(const Peer& peer, std::string buffer, const std::string& head, bool text);
};

void PatternOrigin::Impl::serve(int fd) {
    Peer peer{fd, nullptr};
    if (tls) {
        peer.ssl = SSL_new(tls);
        SSL_set_fd(peer.ssl, fd);
    }
    std::string buffer;
    if ((!peer.ssl || SSL_accept(peer.ssl) == 1) && readUntil(peer, buffer, "\r\n\r\n")) {
        const auto headEnd = buffer.find("\r\n\r\n") + 4;
        const std::string head = buffer.substr(0, headEnd);
        // What remains is the start of the body, if any came along with the head; upload() takes
        // it over before reading more.
        buffer.erase(0, headEnd);
        const auto space = head.find(' ');
        const auto target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        // The proxy sends the path in origin form.
        const auto path = target.substr(target.find('/', target.find("//") == std::string::npos ? 0 : target.find("//") + 2));
        if (head.starts_with("POST ")) {
            upload(peer, std::move(buffer), head, path.starts_with("/upload-text"));
        } else {
            // A download path has the form /kind/size with a decimal size: "/gzip/1048576" gives
            // kind "gzip" and size 1048576.
            const auto kindEnd = path.find('/', 1);
            download(peer, path.substr(1, kindEnd - 1), std::stoull(path.substr(kindEnd + 1)));
        }
    }
    if (peer.ssl) {
        SSL_shutdown(peer.ssl);
        // Freeing the SSL object does not close a descriptor set with SSL_set_fd, so the socket is
        // closed separately afterwards.
        SSL_free(peer.ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// The kinds "gzip", "chunked" and "slow" are special; any other name gives the plain pattern with
// a Content-Length.
void PatternOrigin::Impl::download(const Peer& peer, const std::string& kind, std::uint64_t size) {
    if (kind == "gzip") {
        std::string body;
        {
            // Compressing under the lock makes a second request for the same size wait for the
            // first result instead of repeating the work. The copy lets the sending happen outside
            // the lock, so a slow client does not hold up the acceptor, which needs the same
            // mutex.
            std::lock_guard lock(mutex);
            auto& made = gzipped[size];
            if (made.empty()) made = gzipOfZeros(size);
            body = made;
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // Counts compressed bytes, and only once the whole body went out; the other kinds count
        // pattern bytes block by block, without chunk framing.
        if (sendAll(peer, head.data(), head.size()) && sendAll(peer, body.data(), body.size())) served += body.size();
        return;
    }
    const bool chunked = kind == "chunked";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
                             (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                      : "Content-Length: " + std::to_string(size) + "\r\n") +
                             "Connection: close\r\n\r\n";
    if (!sendAll(peer, head.data(), head.size())) return;
    std::vector<std::uint8_t> piece(block);
    for (std::uint64_t at = 0; at < size && !stopping;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - at));
        fillPattern(piece.data(), at, n);
        if (chunked) {
            char line[32];
            // The chunk size is hexadecimal: a full block of 1048576 bytes is announced as
            // "100000".
            const int length = std::snprintf(line, sizeof line, "%zx\r\n", n);
            if (!sendAll(peer, line, static_cast<std::size_t>(length))) return;
        }
        if (!sendAll(peer, piece.data(), n) || (chunked && !sendAll(peer, "\r\n", 2))) return;
        at += n;
        served += n;
        // One block per 50 ms caps the rate at about 20 MiB per second.
        if (kind == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (chunked) sendAll(peer, "0\r\n\r\n", 5);
}

// `buffer` holds the body bytes already read with the head. If the connection ends before the body
// is complete, the method returns without an answer.
void PatternOrigin::Impl::upload(const Peer& peer, std::string buffer, const std::string& head, bool text) {
    // Header names are case-insensitive, so the searches run on a lowered copy.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    std::uint64_t length = 0;
    if (const auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoull(lower.substr(at + 15));
    // A client that sent this header holds its body back until the interim response arrives or its
    // own wait runs out.
    if (lower.find("expect: 100-continue") != std::string::npos) sendAll(peer, "HTTP/1.1 100 Continue\r\n\r\n", 25);

    std::uint64_t received = 0;
    std::optional<std::uint64_t> wrong;
    // Remembers the first mismatch only and then stops comparing, but goes on counting. `received`
    // moves after the loop, so `received + i` is the absolute position throughout.
    auto take = [&](const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n && !wrong; ++i) {
            const auto expected = text ? textPatternByte(received + i) : patternByte(received + i);
            if (static_cast<std::uint8_t>(data[i]) != expected) wrong = received + i;
        }
        received += n;
    };
    char chunk[65536];
    auto fill = [&] {
        const ssize_t n = peer.receive(chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    if (chunked) {
        for (;;) {
            if (!readUntil(peer, buffer, "\r\n")) return;
            // Parsing stops at the first character that is no hex digit, so a chunk extension
            // after the size is ignored. "1000" means 4096 bytes.
            const std::uint64_t size = std::stoull(buffer.substr(0, buffer.find("\r\n")), nullptr, 16);
            buffer.erase(0, buffer.find("\r\n") + 2);
            if (size == 0) break;
            for (std::uint64_t left = size; left > 0;) {
                if (buffer.empty() && !fill()) return;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                take(buffer.data(), n);
                buffer.erase(0, n);
                left -= n;
            }
            // The line break that ends a chunk may arrive in a later read. Both bytes must be
            // there before they are dropped, or the rest would be taken for the next size line.
            while (buffer.size() < 2) {
                if (!fill()) return;
            }
            buffer.erase(0, 2);
        }
    } else {
        while (received < length) {
            if (buffer.empty() && !fill()) return;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - received, buffer.size()));
            take(buffer.data(), n);
            buffer.erase(0, n);
        }
    }
    // The verdict travels back as the response body, such as "1048576 patterned" or "1048576 wrong
    // at 4096".
    const std::string answer = std::to_string(received) + (wrong ? " wrong at " + std::to_string(*wrong) : " patterned");
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                                 "\r\nConnection: close\r\n\r\n" + answer;
    sendAll(peer, response.data(), response.size());
}

PatternOrigin::PatternOrigin(bool tls) : impl_(std::make_shared<Impl>()) {
    if (tls) {
        impl_->tls = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(impl_->tls, selfSignedIdentity().certificate.get());
        SSL_CTX_use_PrivateKey(impl_->tls, selfSignedIdentity().key.get());
    }
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one; getsockname then reads it back into
    // `address`.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(impl_->listener, 64);
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] {
        for (;;) {
            const int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor's shutdown of the listener makes accept4 fail and so ends the loop; a
            // connection that slips in once `stopping` is set is closed unserved.
            if (fd < 0 || impl->stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            std::lock_guard lock(impl->mutex);
            // Threads that have finished stay in the list until the destructor joins them.
            impl->connections.emplace_back([impl, fd] { impl->serve(fd); });
        }
    });
}

PatternOrigin::~PatternOrigin() {
    // The order matters. The flag comes first so that woken threads see it, and the acceptor is
    // joined before the listener is closed and before the list is taken, so no connection can be
    // added afterwards.
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listener);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->mutex);
        // Joining happens on a swapped-out list without the lock, since a gzip download still
        // running may need the mutex to finish.
        connections.swap(impl_->connections);
    }
    for (auto& connection : connections) connection.join();
    if (impl_->tls) SSL_CTX_free(impl_->tls);
}

std::string PatternOrigin::url(const std::string& path) const {
    // `path` is appended as it is and must bring its leading slash.
    return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port) + path;
}

std::uint64_t PatternOrigin::bytesServed() const {
    return impl_->served;
}

namespace {

// The state libcurl hands back to the callbacks through their user pointer; it must stay in place
// until the transfer has ended.
struct Transfer {
    PatternedResult result;
    bool zeros = false;
    // An optional counter owned by the caller, who can watch it from another thread while the
    // transfer runs.
    std::atomic<std::uint64_t>* received = nullptr;
    std::uint64_t uploadSize = 0;
    std::uint64_t uploaded = 0;
    bool text = false;
};

// Always reports the full count, even after a mismatch, because a smaller return value would make
// libcurl abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    auto& r = t->result;
    for (std::size_t i = 0; i < n && !r.wrong; ++i) {
        // An upload's reply goes through this check too. It is text, not the pattern: position 0
        // expects 13, so a reply starting with a digit sets `wrong` to 0. The result of an upload
        // is therefore read from `answer`.
        const std::uint8_t expected = t->zeros ? 0 : patternByte(r.bytes + i);
        if (static_cast<std::uint8_t>(data[i]) != expected) r.wrong = r.bytes + i;
    }
    // Keeps the first 256 bytes at most: with 200 held and 100 arriving, 56 are added.
    if (r.answer.size() < 256) r.answer.append(data, std::min<std::size_t>(n, 256 - r.answer.size()));
    r.bytes += n;
    if (t->received) *t->received += n;
    return n;
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Returning 0 tells libcurl that the body is complete. With 100000 bytes to send and room for
    // 65536, the calls give 65536, 34464 and then 0.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t->uploadSize - t->uploaded));
    fillPattern(reinterpret_cast<std::uint8_t*>(buffer), t->uploaded, n, t->text);
    t->uploaded += n;
    return n;
}

// Takes ownership of `headers` and frees the list at the end; libcurl does not copy it, so it has
// to live through the transfer.
PatternedResult perform(Transfer& t, const std::string& url, const std::string& proxy, curl_slist* headers,
                        long timeoutSeconds, bool upload, bool chunked, const std::string& caFile = {}) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // Keeps libcurl from using signals for timeouts, which would be a hazard with the origin's
    // threads in the same process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (upload) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onUpload);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        // A known size makes libcurl send Content-Length; a chunked upload leaves it unset.
        if (!chunked) curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.uploadSize));
    }
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    t.result.code = curl_easy_perform(easy);
    if (t.result.code != CURLE_OK) t.result.error = curl_easy_strerror(static_cast<CURLcode>(t.result.code));
    // Read after a failure as well, and before the cleanup that destroys the handle.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.result.status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return t.result;
}

} // namespace

PatternedResult downloadPatterned(const std::string& url, const std::string& proxy, bool zeros,
                                  const std::string& acceptEncoding, std::atomic<std::uint64_t>* received,
                                  long timeoutSeconds, const std::string& caFile) {
    Transfer t;
    t.zeros = zeros;
    t.received = received;
    curl_slist* headers = nullptr;
    // Set as an ordinary header rather than through libcurl's own encoding option, so libcurl does
    // not decompress the body and onBody compares the bytes as the proxy delivered them.
    if (!acceptEncoding.empty()) headers = curl_slist_append(headers, ("Accept-Encoding: " + acceptEncoding).c_str());
    return perform(t, url, proxy, headers, timeoutSeconds, false, false, caFile);
}

PatternedResult uploadPatterned(const std::string& url, const std::string& proxy, std::uint64_t size, bool chunked,
                                long timeoutSeconds, bool text) {
    Transfer t;
    t.uploadSize = size;
    t.text = text;
    curl_slist* headers =
        curl_slist_append(nullptr, text ? "Content-Type: text/plain" : "Content-Type: application/octet-stream");
    // This header is what makes libcurl frame the bytes from onUpload as chunks.
    if (chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    return perform(t, url, proxy, headers, timeoutSeconds, true, chunked);
}

} // namespace TolvanTest
