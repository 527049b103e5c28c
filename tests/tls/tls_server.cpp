#include "tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velmora_test {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a connection is held in a mode that never finishes by itself.
constexpr auto hold_limit = 15s;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("tls_server: " + what + ": " + std::strerror(errno));
}

// Waits for `events` on `fd`, or for the stop pipe; true when `fd` is ready.
bool ready(int fd, short events, int stop, steady::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        int rc = ::poll(p, 2, static_cast<int>(left));
        if (rc > 0) return p[1].revents == 0;
        if (rc < 0 && errno != EINTR) return false;
    }
}

void reset_on_close(int fd) {
    linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

// The request's whole length once its head is complete, else -1.
long expected_total(const std::string& data) {
    auto end = data.find("\n\n");
    if (end == std::string::npos) return -1;
    auto pos = data.find("\nContent-Length: ");
    long body = 0;
    if (pos != std::string::npos && pos < end) body = std::atol(data.c_str() + pos + 17);
    return static_cast<long>(end + 2) + body + 2;
}

}  // namespace

tls_server::tls_server(tls_server_options options) : options_(std::move(options)) {
    if (options_.identity == nullptr) throw std::runtime_error("tls_server: no identity");
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, options_.identity->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, options_.identity->key.get()) != 1 ||
        SSL_CTX_set_min_proto_version(ctx_, options_.min_version) != 1 ||
        (options_.max_version != 0 && SSL_CTX_set_max_proto_version(ctx_, options_.max_version) != 1))
        fail("context");
    if (options_.security_level >= 0) {
        SSL_CTX_set_security_level(ctx_, options_.security_level);
        SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    if (!options_.ticket_key.empty() &&
        SSL_CTX_set_tlsext_ticket_keys(ctx_, options_.ticket_key.data(), static_cast<long>(options_.ticket_key.size())) != 1)
        fail("ticket key");
    if (options_.allow_psk_ke) SSL_CTX_set_options(ctx_, SSL_OP_ALLOW_NO_DHE_KEX);
    // The modes a ClientHello offers, into the record of its connection.
    SSL_CTX_set_client_hello_cb(
        ctx_,
        [](SSL* ssl, int*, void*) {
            auto* record = static_cast<tls_record*>(SSL_get_app_data(ssl));
            const unsigned char* data = nullptr;
            std::size_t length = 0;
            // A list of one length byte, then the modes.
            if (record != nullptr && SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk_kex_modes, &data, &length) == 1 &&
                length > 1)
                record->psk_modes.assign(reinterpret_cast<const char*>(data + 1), length - 1);
            return SSL_CLIENT_HELLO_SUCCESS;
        },
        nullptr);
    if (!options_.resumption) {
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx_, 0);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    }

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    socklen_t len = sizeof addr;
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener_);
        SSL_CTX_free(ctx_);
        fail("listen on " + options_.address);
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
    // Started with SIGPIPE blocked (threads inherit the mask): a write of its
    // own to a reset connection leaves the signal pending on this thread.
    sigset_t pipe_signal, old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    thread_ = std::thread([this] { serve(); });
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

tls_server::~tls_server() {
    char one = 1;
    if (::write(wake_[1], &one, 1) != 1) std::abort();
    // Ends a blocking TLS call of the server's at once.
    int fd = current_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
    SSL_CTX_free(ctx_);
}

std::vector<tls_record> tls_server::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

bool tls_server::wait_for_records(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return records_.size() >= n; });
}

void tls_server::serve() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted_.fetch_add(1);
        current_.store(fd);
        tls_record r = handle(fd);
        current_.store(-1);
        ::close(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(std::move(r));
        }
        ended_.notify_all();
    }
}

tls_record tls_server::handle(int fd) {
    tls_record r;
    const int stop = wake_[0];
    const auto held_until = steady::now() + hold_limit;
    // Blocking calls of the server's own, each bounded.
    timeval step{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step);
    // Each handshake flight and the reply go out at once, as a TLS front
    // (nginx's tcp_nodelay) sends them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const tls_mode mode = options_.mode;

    // Modes that never start the handshake.
    if (mode == tls_mode::stall_handshake) {
        // Until the client gives up (its close makes the socket readable).
        char b[4096];
        while (ready(fd, POLLIN, stop, held_until) && ::recv(fd, b, sizeof b, 0) > 0) {
        }
        return r;
    }
    if (mode == tls_mode::trickle_handshake) {
        // After the ClientHello, a handshake record announcing 16 KiB, sent a
        // byte at a time: the client always has a byte that just arrived and
        // never a whole record.
        char b[4096];
        if (!ready(fd, POLLIN, stop, steady::now() + 5s) || ::recv(fd, b, sizeof b, 0) <= 0) return r;
        const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        const auto trickle_until = steady::now() + 5s;
        for (std::size_t i = 0; steady::now() < trickle_until; ++i) {
            char byte = i < sizeof header ? header[i] : 0x01;
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
            // Readable again only when the client closes (or sends an alert).
            if (ready(fd, POLLIN, stop, steady::now() + 20ms)) break;
        }
        return r;
    }
    if (mode == tls_mode::reset_in_handshake || mode == tls_mode::close_then_reset_in_handshake) {
        char hello[4096];
        if (ready(fd, POLLIN, stop, steady::now() + 5s)) (void)::recv(fd, hello, sizeof hello, 0);
        if (mode == tls_mode::close_then_reset_in_handshake) ::shutdown(fd, SHUT_WR);
        reset_on_close(fd);
        return r;
    }

    if (options_.handshake_delay.count() > 0) {
        // Ended early only by the stop pipe (the client's ClientHello does not count).
        pollfd p{stop, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(options_.handshake_delay.count())) != 0) return r;
    }

    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return r;
    SSL_set_fd(ssl, fd);
    SSL_set_app_data(ssl, &r);
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return r;
    }
    r.handshake_done = true;
    r.resumed = SSL_session_reused(ssl) == 1;
    r.group = SSL_get_negotiated_group(ssl);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) r.sni = name;

    if (mode == tls_mode::deaf) {
        // Until the client resets the connection or the server stops: the
        // request arrives, unread (POLLRDHUP: a FIN behind unread bytes).
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {stop, POLLIN, 0}};
        (void)::poll(p, 2, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(hold_limit).count()));
        SSL_free(ssl);
        return r;
    }
    if (mode == tls_mode::slow_reader) {
        char piece[16384];
        while (steady::now() < held_until) {
            int n = SSL_read(ssl, piece, sizeof piece);
            if (n <= 0) break;
            r.request_bytes += static_cast<std::size_t>(n);
            pollfd p{stop, POLLIN, 0};
            if (::poll(&p, 1, 1) != 0) break;
        }
        ERR_clear_error();
        SSL_free(ssl);
        return r;
    }

    // Reads the request (or, resetting in the body, its first bytes).
    std::size_t want = mode == tls_mode::reset_in_body ? options_.reset_after : 0;
    char chunk[16384];
    for (;;) {
        long total = expected_total(r.request);
        if (want == 0 && total >= 0 && r.request.size() >= static_cast<std::size_t>(total)) break;
        if (want != 0 && r.request.size() >= want) break;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        r.request.append(chunk, static_cast<std::size_t>(n));
    }
    r.request_bytes = r.request.size();
    if (!options_.keep_requests) std::string().swap(r.request);

    bool notify = false;
    switch (mode) {
    case tls_mode::reply:
        SSL_write(ssl, options_.reply.data(), static_cast<int>(options_.reply.size()));
        notify = true;
        break;
    case tls_mode::reply_in_records:
        for (char c : options_.reply) {
            if (SSL_write(ssl, &c, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        notify = true;
        break;
    case tls_mode::reply_keep_open:
        SSL_write(ssl, options_.reply.data(), static_cast<int>(options_.reply.size()));
        // The client closes first; its close_notify may come before its FIN.
        while (ready(fd, POLLIN, stop, held_until) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        break;
    case tls_mode::status_line_split_keep_open: {
        // Both records into memory, then out in one send: they arrive together.
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, out);
        const std::size_t split = std::min<std::size_t>(5, options_.reply.size());
        SSL_write(ssl, options_.reply.data(), static_cast<int>(split));
        SSL_write(ssl, options_.reply.data() + split, static_cast<int>(options_.reply.size() - split));
        char* bytes = nullptr;
        long size = BIO_get_mem_data(out, &bytes);
        (void)::send(fd, bytes, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        while (ready(fd, POLLIN, stop, held_until) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        break;
    }
    case tls_mode::close_notify_without_reply: notify = true; break;
    case tls_mode::close_without_reply: break;
    case tls_mode::silent:
        while (ready(fd, POLLIN, stop, held_until) && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        break;
    case tls_mode::reset_in_body: ::shutdown(fd, SHUT_WR); [[fallthrough]];
    case tls_mode::reset_after_request: reset_on_close(fd); break;
    default: break;
    }
    if (notify) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    return r;
}

}  // namespace velmora_test
