#include "tests/Support/TestClients.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace TolvanTest {

// MARK: - RawClient

int connectTcp(std::uint16_t port, const std::string& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) return -1;
        length = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) return -1;
        length = sizeof *sa;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

RawClient::RawClient(std::uint16_t port, const std::string& address) : fd_(connectTcp(port, address)) {}

RawClient::~RawClient() {
    close();
}

bool RawClient::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

bool RawClient::readSome(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || closedByPeer_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(wait, 1))) <= 0) return false;
    char buffer[64 * 1024];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        closedByPeer_ = true;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return std::exchange(pending_, {});
}

std::string RawClient::readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto at = pending_.find(marker); at != std::string::npos) {
            auto out = pending_.substr(0, at + marker.size());
            pending_.erase(0, at + marker.size());
            return out;
        }
        if (!readSome(deadline)) return std::exchange(pending_, {});
    }
}

void RawClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
    if (fd_ < 0) return;
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// MARK: - libcurl

std::optional<std::string> CurlResult::header(std::string_view name) const {
    // The final head is the last one in `headers`.
    auto start = headers.rfind("HTTP/");
    if (start == std::string::npos) return std::nullopt;
    std::string_view head(headers);
    head.remove_prefix(start);
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const auto line = head.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 2);
    }
    return std::nullopt;
}

namespace {

std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

} // namespace

namespace {

// One transfer's handle and what it fills in; released with it.
struct CurlTransfer {
    CurlTransfer(const CurlRequest& request, CurlResult& result) : result(result) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        curl = curl_easy_init();
        for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                         static_cast<long>(request.offerHttp2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
        curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
        if (request.tunnel) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (request.insecure) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (request.method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (request.method != "GET" || request.body) {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (request.watch) {
            watch = request.watch;
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watchedHeader);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, watchedBody);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        } else {
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
        }
        if (request.giveUpWhen) {
            giveUpWhen = request.giveUpWhen;
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, giveUp);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        }
    }
    ~CurlTransfer() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    void finish(CURLcode code) {
        result.code = code;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        result.error = errorBuffer;
    }

    static int giveUp(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<CurlTransfer*>(transfer)->giveUpWhen() ? 1 : 0;
    }

    // Returning less than was handed over ends the transfer.
    static std::size_t watchedHeader(char* data, std::size_t size, std::size_t count, void* transfer) {
        auto* t = static_cast<CurlTransfer*>(transfer);
        t->result.headers.append(data, size * count);
        return t->watch(t->result.headers, t->result.body) ? 0 : size * count;
    }
    static std::size_t watchedBody(char* data, std::size_t size, std::size_t count, void* transfer) {
        auto* t = static_cast<CurlTransfer*>(transfer);
        t->result.body.append(data, size * count);
        return t->watch(t->result.headers, t->result.body) ? 0 : size * count;
    }

    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::function<bool()> giveUpWhen;
    std::function<bool(const std::string&, const std::string&)> watch;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CurlResult& result;
};

} // namespace

CurlResult performCurl(const CurlRequest& request) {
    CurlResult result;
    CurlTransfer transfer(request, result);
    transfer.finish(curl_easy_perform(transfer.curl));
    return result;
}

std::vector<CurlResult> performCurlAtOnce(const std::vector<CurlRequest>& requests, std::size_t atOnce) {
    std::vector<CurlResult> results(requests.size());
    CURLM* multi = curl_multi_init();
    std::map<CURL*, std::unique_ptr<CurlTransfer>> running;
    std::size_t next = 0;
    while (next < requests.size() || !running.empty()) {
        while (next < requests.size() && running.size() < std::max<std::size_t>(atOnce, 1)) {
            auto transfer = std::make_unique<CurlTransfer>(requests[next], results[next]);
            ++next;
            curl_multi_add_handle(multi, transfer->curl);
            running.emplace(transfer->curl, std::move(transfer));
        }
        int active = 0;
        curl_multi_perform(multi, &active);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto found = running.find(message->easy_handle);
            curl_multi_remove_handle(multi, message->easy_handle);
            found->second->finish(message->data.result);
            running.erase(found);
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_cleanup(multi);
    return results;
}

} // namespace TolvanTest
