// Certificate issuing and TLS handshakes through the engine, beside the bare OpenSSL costs they
// are made of.
#include "CoreTolvan/TLS/KeyCertPair.h"
#include "CoreTolvan/TLS/OpenSSLInit.h"
#include "CoreTolvan/TLS/SSLAbstractServer.h"
#include "CoreTolvan/TLS/SSLCtx.h"
#include "CoreTolvan/TLS/SecIndentityPool.h"
#include "CoreTolvan/Util/DispatchQueue.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace CoreTolvan;

namespace {

const KeyCertPair& root() {
    static const KeyCertPair pair = [] {
        OpenSSLInit::run();
        return KeyCertPair::makeRootCA("Tolvan Bench CA", "Tolvan Bench CA");
    }();
    return pair;
}

// A client as a browser would be: one context, a new connection (and a full handshake) each time.
SSL_CTX* clientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(c), root().cert->x509());
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    return ctx;
}

void BM_RsaSignatureWithTheRootKey(benchmark::State& state) {
    EVP_PKEY* key = root().key->pkey();
    const std::string tbs(600, 'x'); // about the size of a leaf's signed part
    std::vector<unsigned char> signature(512);
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        size_t length = signature.size();
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(md, signature.data(), &length, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size());
        EVP_MD_CTX_free(md);
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_RsaSignatureWithTheRootKey)->Unit(benchmark::kMicrosecond);

void BM_IssueLeafForANewHost(benchmark::State& state) {
    SecIndentityPool pool(root());
    std::size_t n = 0;
    for (auto _ : state) {
        auto pair = pool.identityForHost("host" + std::to_string(n++) + ".example.test");
        benchmark::DoNotOptimize(pair.cert.get());
    }
}
BENCHMARK(BM_IssueLeafForANewHost)->Unit(benchmark::kMicrosecond);

void BM_LeafForACachedHost(benchmark::State& state) {
    SecIndentityPool pool(root());
    pool.identityForHost("cached.example.test");
    for (auto _ : state) benchmark::DoNotOptimize(pool.identityForHost("cached.example.test").cert.get());
}
BENCHMARK(BM_LeafForACachedHost);

// Full handshakes over a socket pair, the client on this thread doing what a browser does for a
// new connection (full handshake, verification, wait for the first byte from the server), against:
// - the engine as the proxy runs it: the socket read on the proxy queue, the engine made there for
//   a host the pool already holds, every OpenSSL step on the "TLS Queue";
// - a bare OpenSSL server on its own thread: one context for all connections, blocking calls on
//   the socket, the same key, certificate and cipher list.
// Both servers send one byte once their handshake is done, and the client waits for it. The CPU
// column is the whole process (client, server and queue threads): the work a handshake costs,
// apart from waiting for a busy machine.

bool clientHandshake(int fd, const char* host, std::string& cipher) {
    SSL* ssl = SSL_new(clientContext());
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set1_host(ssl, host);
    char byte = 0;
    const bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK && SSL_read(ssl, &byte, 1) == 1;
    if (ok) cipher = SSL_get_cipher_name(ssl);
    SSL_free(ssl);
    close(fd);
    return ok && byte == 'K';
}

constexpr const char* kHost = "cached.example.test";

class EngineConnection final : public SSLAbstractServerDelegate,
                               public std::enable_shared_from_this<EngineConnection> {
public:
    EngineConnection(std::shared_ptr<SerialQueue> queue, std::shared_ptr<SecIndentityPool> pool, int fd,
                     std::atomic<int>& live)
        : queue_(std::move(queue)), pool_(std::move(pool)), socket_(queue_->context()), live_(live) {
        socket_.assign(asio::local::stream_protocol(), fd);
        ++live_;
    }
    ~EngineConnection() override { --live_; }

    void read() {
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            if (ec) {
                self->server_.reset();
                return;
            }
            if (!self->server_) {
                // Made on the proxy queue once the first bytes are in, as the TLS layer does.
                self->server_ = SSLAbstractServer::make(self->pool_, kHost, self->queue_);
                self->server_->setDelegate(self);
                self->server_->writePlain({'K'});
            }
            self->server_->input({self->buffer_.begin(), self->buffer_.begin() + static_cast<std::ptrdiff_t>(n)});
            self->read();
        });
    }

    void didDecrypt(std::vector<std::uint8_t>) override {}
    void sendEncrypted(std::vector<std::uint8_t> data) override {
        std::error_code ec;
        asio::write(socket_, asio::buffer(data), ec);
    }
    void tlsDidClose(std::exception_ptr) override {}

private:
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<SecIndentityPool> pool_;
    asio::local::stream_protocol::socket socket_;
    std::array<std::uint8_t, 16384> buffer_;
    std::shared_ptr<SSLAbstractServer> server_;
    std::atomic<int>& live_;
};

void BM_EngineHandshake(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    auto proxy = std::make_shared<SerialQueue>("bench.proxy");
    auto pool = std::make_shared<SecIndentityPool>(root());
    SSLAbstractServer::tlsQueue().sync([&] { pool->identityForHost(kHost); });
    std::atomic<int> live{0};
    std::string cipher;
    for (auto _ : state) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        proxy->async([&, fd = fds[1]] { std::make_shared<EngineConnection>(proxy, pool, fd, live)->read(); });
        if (!clientHandshake(fds[0], kHost, cipher)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    while (live.load() != 0) proxy->sync([] {});
    state.SetLabel(cipher);
}
BENCHMARK(BM_EngineHandshake)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_BareOpenSSLHandshake(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    SecIndentityPool pool(root());
    const auto pair = pool.identityForHost(kHost);
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_use_PrivateKey(ctx, pair.key->pkey());
    SSL_CTX_use_certificate(ctx, pair.cert->x509());
    SSL_CTX_set_cipher_list(ctx, SSLCtx::tlsCipherList());

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int> pending; // -1 stops the server
    std::thread server([&] {
        for (;;) {
            int fd;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return !pending.empty(); });
                fd = pending.front();
                pending.pop_front();
            }
            if (fd < 0) return;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) SSL_write(ssl, "K", 1);
            SSL_free(ssl);
            close(fd);
        }
    });
    auto hand = [&](int fd) {
        {
            std::lock_guard lock(mutex);
            pending.push_back(fd);
        }
        wake.notify_one();
    };

    std::string cipher;
    for (auto _ : state) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        hand(fds[1]);
        if (!clientHandshake(fds[0], kHost, cipher)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    hand(-1);
    server.join();
    SSL_CTX_free(ctx);
    state.SetLabel(cipher);
}
BENCHMARK(BM_BareOpenSSLHandshake)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// What the engine adds per connection that a bare server does not: one new context.
void BM_NewServerContext(benchmark::State& state) {
    SecIndentityPool pool(root());
    const auto pair = pool.identityForHost("cached.example.test");
    for (auto _ : state) {
        SSLCtx ctx(*pair.key, *pair.cert);
        benchmark::DoNotOptimize(ctx.ctx());
    }
}
BENCHMARK(BM_NewServerContext)->Unit(benchmark::kMicrosecond);

} // namespace
