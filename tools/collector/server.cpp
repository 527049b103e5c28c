#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef VELMORA_COLLECTOR_SERVES_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ui.h"

namespace velmora_collector {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds accept_pause{100};  // after running out of descriptors

enum class phase { handshaking, reading, writing, lingering };

// The socket under a TLS connection, as its BIO sees it.
struct tls_socket {
    int fd = -1;
    bool eof = false;  // the client closed its side
};

struct connection {
    int fd;
    std::string peer;
    request_parser parser;
    phase state = phase::reading;
    steady::time_point deadline;
    std::string reply;
    std::size_t sent = 0;
    bool closed = false;
#ifdef VELMORA_COLLECTOR_SERVES_TLS
    SSL* ssl = nullptr;  // with TLS; owns its BIO
#endif
    tls_socket socket;
    // With TLS, what the last TLS call waits for (POLLIN or POLLOUT); 0: what
    // the phase waits for.
    short tls_wait = 0;

    connection(int f, std::string p, const limits& l, steady::time_point d)
        : fd(f), peer(std::move(p)), parser(l), deadline(d) {
        socket.fd = f;
    }
    ~connection() {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        SSL_free(ssl);
#endif
        ::close(fd);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
};

enum class page_phase { reading, replying, lingering, streaming };

// A connection to the page's address: one request, then one reply or an
// event stream.  What is to be sent waits in `queue`, frames shared with the
// ring and the other viewers.
struct page_connection {
    int fd;
    std::string peer;
    std::string address;  // peer's IPv4 address, without the port
    page_request_parser parser;
    page_phase state = page_phase::reading;
    steady::time_point deadline;  // unused while streaming
    std::deque<frame> queue;
    std::size_t offset = 0;     // bytes of queue.front() already sent
    std::size_t unsent = 0;     // bytes in queue, less offset
    std::size_t allowance = 0;  // of those, still from the reply head and replay
    bool blocked = false;       // the socket is full, or a slice went: wait for POLLOUT
    // While streaming: when its socket last took bytes, or was last found
    // with room; a viewer blocked since two heartbeats before now is dropped.
    steady::time_point progress;
    bool closed = false;

    page_connection(int f, std::string p, steady::time_point d)
        : fd(f), peer(std::move(p)), address(peer.substr(0, peer.rfind(':'))), deadline(d) {}
    ~page_connection() { ::close(fd); }
    page_connection(const page_connection&) = delete;
    page_connection& operator=(const page_connection&) = delete;
};

std::string peer_name(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

[[noreturn]] void fail_listen(int err, const std::string& address, std::uint16_t port) {
    throw std::system_error(err, std::generic_category(),
                            "cannot listen on " + address + ":" + std::to_string(port));
}

// Accepts one connection from `listener`: its descriptor (non-blocking) and
// peer, or -1 when there is none to take now.  Out of descriptors or memory,
// the listener stays readable: `resume` is then set a little later, so that
// the loop waits instead of spinning on it.
int accept_one(int listener, std::string& peer, steady::time_point now, steady::time_point& resume) {
    for (;;) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer = peer_name(addr);
            return fd;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) resume = now + accept_pause;
        return -1;
    }
}

#ifdef VELMORA_COLLECTOR_SERVES_TLS

// The first of OpenSSL's reasons queued on this thread, the cause ("wrong
// version number", "No such file or directory"), and the queue cleared.
std::string tls_reason() {
    unsigned long e = ERR_peek_error();
    const char* r = e == 0                       ? nullptr
                    : ERR_SYSTEM_ERROR(e)        ? std::strerror(ERR_GET_REASON(e))
                                                 : ERR_reason_error_string(e);
    ERR_clear_error();
    return r != nullptr ? r : "unknown TLS error";
}

// A BIO over the connection's non-blocking socket: send() with MSG_NOSIGNAL,
// so that writing to a client that reset raises no SIGPIPE in the process
// the collector runs in.
int bio_write(BIO* b, const char* data, int size) {
    auto* s = static_cast<tls_socket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

int bio_read(BIO* b, char* data, int size) {
    auto* s = static_cast<tls_socket*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(size), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            s->eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return static_cast<tls_socket*>(BIO_get_data(b))->eof ? 1 : 0;
    default: return 0;
    }
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora collector socket");
        if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
            BIO_meth_set_ctrl(m, bio_ctrl) != 1)
            throw std::runtime_error("cannot set up TLS: " + tls_reason());
        return m;
    }();
    return method;
}

void free_context(void* ctx) { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

// The server context for `o`: TLS 1.2 or later, session tickets on (OpenSSL's
// default) so that the library's fresh connection per event resumes, no
// renegotiation, and a client's close without close_notify read as an end.
std::shared_ptr<void> make_context(const tls_options& o) {
    socket_method();  // made here, before run() and its threads
    std::shared_ptr<void> ctx(SSL_CTX_new(TLS_server_method()), free_context);
    SSL_CTX* c = static_cast<SSL_CTX*>(ctx.get());
    if (c == nullptr || SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1)
        throw std::runtime_error("cannot set up TLS: " + tls_reason());
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_use_certificate_chain_file(c, o.certificate.c_str()) != 1)
        throw std::runtime_error("cannot use the certificate " + o.certificate + ": " + tls_reason());
    if (SSL_CTX_use_PrivateKey_file(c, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot use the key " + o.key + ": " + tls_reason());
    if (SSL_CTX_check_private_key(c) != 1)
        throw std::runtime_error("the key " + o.key + " is not the certificate's: " + tls_reason());
    return ctx;
}

#endif

// The state of one run() call.
class loop {
public:
    loop(const server_options& o, int listener, int ui_listener, std::uint16_t ui_port, int wake,
         const server::event_sink& on_event, const server::rejection_sink& on_rejection,
         const server::notice_sink& on_notice, void* tls, std::atomic<std::size_t>& handshakes,
         std::atomic<std::size_t>& resumed, std::atomic<std::size_t>& renderings)
        : o_(o),
          tls_(tls),
          handshakes_(handshakes),
          resumed_(resumed),
          renderings_(renderings),
          listener_(listener),
          ui_listener_(ui_listener),
          wake_(wake),
          on_event_(on_event),
          on_rejection_(on_rejection),
          on_notice_(on_notice) {
        if (o_.ui) {
            ring_.emplace(o_.ui->ring_events, o_.ui->ring_bytes);
            page_ = listen_address{o_.ui->address, ui_port};
            next_heartbeat_ = steady::now() + o_.ui->heartbeat;
        }
    }

    std::size_t run() {
        std::vector<pollfd> fds;
        for (;;) {
            if (finishing_ && conns_.empty()) break;
            auto now = steady::now();
            bool accepting = !finishing_ && conns_.size() < o_.max_connections && now >= accept_resume_;
            bool accepting_pages = ring_ && !finishing_ && pages_.size() < o_.ui->max_connections &&
                                   now >= page_accept_resume_;
            fds.clear();
            fds.push_back({wake_, POLLIN, 0});
            std::size_t listener_at = fds.size();
            if (accepting) fds.push_back({listener_, POLLIN, 0});
            std::size_t ui_listener_at = fds.size();
            if (accepting_pages) fds.push_back({ui_listener_, POLLIN, 0});
            std::size_t first = fds.size();
            for (const auto& c : conns_)
                fds.push_back({c->fd, c->tls_wait != 0                 ? c->tls_wait
                                      : c->state == phase::writing     ? static_cast<short>(POLLOUT)
                                                                       : static_cast<short>(POLLIN),
                               0});
            std::size_t first_page = fds.size();
            for (const auto& p : pages_) fds.push_back({p->fd, page_events(*p), 0});

            if (::poll(fds.data(), fds.size(), timeout(now)) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (fds[0].revents != 0) break;  // stop()

            now = steady::now();
            std::size_t existing = conns_.size();
            for (std::size_t i = 0; i < existing; ++i)
                if (fds[first + i].revents != 0) serve(*conns_[i], now);
            std::size_t existing_pages = pages_.size();
            for (std::size_t i = 0; i < existing_pages; ++i)
                if (fds[first_page + i].revents != 0) serve_page(*pages_[i], fds[first_page + i].revents, now);
            if (accepting && (fds[listener_at].revents & POLLIN)) accept_all(now);
            if (accepting_pages && (fds[ui_listener_at].revents & POLLIN)) accept_pages(now);
            for (auto& c : conns_)
                if (!c->closed && now >= c->deadline) expire(*c, now);
            if (ring_) tend_pages(now);
            conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->closed; }),
                         conns_.end());
            pages_.erase(std::remove_if(pages_.begin(), pages_.end(), [](const auto& p) { return p->closed; }),
                         pages_.end());
        }
        conns_.clear();
        pages_.clear();
        return events_;
    }

private:
    int timeout(steady::time_point now) const {
        std::optional<steady::time_point> next;
        auto consider = [&](steady::time_point t) {
            if (!next || t < *next) next = t;
        };
        for (const auto& c : conns_) consider(c->deadline);
        if (now < accept_resume_) consider(accept_resume_);
        if (ring_) {
            for (const auto& p : pages_) {
                if (p->state != page_phase::streaming)
                    consider(p->deadline);
                else if (p->blocked)
                    consider(p->progress + stall_limit());
            }
            if (now < page_accept_resume_) consider(page_accept_resume_);
            consider(next_heartbeat_);
            if (waiting_flush_) consider(last_flush_ + o_.ui->flush_interval);
        }
        if (!next) return -1;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    void accept_all(steady::time_point now) {
        std::string peer;
        while (conns_.size() < o_.max_connections) {
            int fd = accept_one(listener_, peer, now, accept_resume_);
            if (fd < 0) return;
            conns_.push_back(std::make_unique<connection>(fd, std::move(peer), o_.limit, now + o_.read_timeout));
            if (tls_ != nullptr) start_tls(*conns_.back());
        }
    }

    // The handshake waits for the ClientHello; its deadline is the read's.
    void start_tls(connection& c) {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        // Each handshake flight and the reply go out at once.
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        BIO* bio = c.ssl != nullptr ? BIO_new(socket_method()) : nullptr;
        if (bio == nullptr) {
            ERR_clear_error();
            c.closed = true;  // out of memory: the client sees the connection closed
            return;
        }
        BIO_set_data(bio, &c.socket);
        BIO_set_init(bio, 1);
        SSL_set_bio(c.ssl, bio, bio);
        SSL_set_accept_state(c.ssl);
        c.state = phase::handshaking;
        c.tls_wait = POLLIN;
#else
        c.closed = true;  // not reached: the constructor refuses TLS options
#endif
    }

    void handshake(connection& c, steady::time_point now) {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        ERR_clear_error();
        int r = SSL_do_handshake(c.ssl);
        if (r == 1) {
            handshakes_.fetch_add(1);
            if (SSL_session_reused(c.ssl) == 1) resumed_.fetch_add(1);
            c.state = phase::reading;
            c.tls_wait = 0;
            serve(c, now);  // the request may have come with the client's last flight
            return;
        }
        switch (SSL_get_error(c.ssl, r)) {
        case SSL_ERROR_WANT_READ: c.tls_wait = POLLIN; return;
        case SSL_ERROR_WANT_WRITE: c.tls_wait = POLLOUT; return;
        case SSL_ERROR_SSL:
            // Not TLS, or a client that refused the certificate: said once.
            if (on_rejection_) on_rejection_(rejection{0, tls_reason(), c.peer});
            c.closed = true;
            return;
        default:
            // Closed or reset before the handshake was done: a port probe or
            // a client that gave up.  Nothing to say.
            ERR_clear_error();
            c.closed = true;
            return;
        }
#else
        (void)now;
        c.closed = true;
#endif
    }

    // Reads what is there: bytes, 0 at the client's end, or -1 when nothing
    // is there now or the connection failed (then `closed` is set).
    ssize_t receive(connection& c, char* buf, std::size_t size) {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        if (c.ssl != nullptr) {
            ERR_clear_error();
            int n = SSL_read(c.ssl, buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            c.tls_wait = 0;
            if (n > 0) return n;
            switch (SSL_get_error(c.ssl, n)) {
            case SSL_ERROR_WANT_READ: return -1;
            case SSL_ERROR_WANT_WRITE: c.tls_wait = POLLOUT; return -1;
            case SSL_ERROR_ZERO_RETURN: return 0;  // close_notify, or the TCP end
            default:
                ERR_clear_error();
                c.closed = true;
                return -1;
            }
        }
#endif
        ssize_t n = ::recv(c.fd, buf, size, 0);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.closed = true;
        return n;
    }

    // Sends what the connection takes now: bytes, or -1 (`closed` set on failure).
    ssize_t transmit(connection& c, const char* data, std::size_t size) {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        if (c.ssl != nullptr) {
            ERR_clear_error();
            // Retried with the same bytes after WANT_*, as SSL_write requires.
            int n = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            c.tls_wait = 0;
            if (n > 0) return n;
            switch (SSL_get_error(c.ssl, n)) {
            case SSL_ERROR_WANT_READ: c.tls_wait = POLLIN; return -1;
            case SSL_ERROR_WANT_WRITE: return -1;
            default:
                ERR_clear_error();
                c.closed = true;
                return -1;
            }
        }
#endif
        ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.closed = true;
        return n;
    }

    // After the reply: close_notify, so that the client sees a sound end
    // (best effort: a client that resets first loses nothing).
    void end_tls(connection& c) {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        if (c.ssl == nullptr) return;
        ERR_clear_error();
        SSL_shutdown(c.ssl);
        ERR_clear_error();
        c.tls_wait = 0;
#else
        (void)c;
#endif
    }

    void serve(connection& c, steady::time_point now) {
        char buf[65536];
        if (c.state == phase::handshaking) {
            handshake(c, now);
            return;
        }
        if (c.state == phase::writing) {
            write_reply(c, now);
            return;
        }
        if (c.state == phase::lingering) {
            // Beneath TLS: the client's close_notify, or its reset, ends it as well.
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                c.closed = true;  // the client is done; what it sent is dropped
            return;
        }
        ssize_t n = receive(c, buf, sizeof buf);
        if (n < 0) return;
        if (n == 0) {
            // A connection that never sent a byte (a port probe) is closed quietly.
            if (c.parser.bytes_seen() == 0) {
                c.closed = true;
                return;
            }
            c.parser.finish();
        } else {
            c.parser.feed(buf, static_cast<std::size_t>(n));
        }
        if (c.parser.status() != parse_status::incomplete) {
            answer(c, now);
            return;
        }
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        // Bytes TLS has already taken from the socket do not make it readable again.
        if (c.ssl != nullptr && SSL_has_pending(c.ssl) == 1) serve(c, now);
#endif
    }

    void answer(connection& c, steady::time_point now) {
        if (c.parser.status() == parse_status::complete) {
            outcome o = process(c.parser.result(), o_.limit);
            if (o.status == 200) {
                ++events_;
                if (on_event_) on_event_(*o.decoded);
                start_reply(c, reply_bytes(200, "ok"), now);
                // Viewers are only queued to here; they are written to after
                // this round's replies, and never waited for.
                if (ring_) publish(ring_->add(render_json(*o.decoded)));
                if (o_.count != 0 && events_ >= o_.count) finish(now);
                return;
            }
            refuse(c, o.status, o.reason, now);
            return;
        }
        refuse(c, c.parser.http_status(), c.parser.reason(), now);
    }

    void refuse(connection& c, int status, const std::string& reason, steady::time_point now) {
        if (on_rejection_) on_rejection_(rejection{status, reason, c.peer});
        start_reply(c, reply_bytes(status, reason), now);
    }

    void start_reply(connection& c, std::string reply, steady::time_point now) {
        c.state = phase::writing;
        c.reply = std::move(reply);
        c.sent = 0;
        c.deadline = now + o_.linger_timeout;
        write_reply(c, now);
    }

    // The reply goes out in one send(); a full socket buffer (not expected for
    // a reply this small) only delays the rest until POLLOUT.
    void write_reply(connection& c, steady::time_point now) {
        ssize_t n = transmit(c, c.reply.data() + c.sent, c.reply.size() - c.sent);
        if (n < 0) return;
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.reply.size()) return;
        // Closing now with unread client bytes (the two line feeds after the
        // body, or the rest of a refused body) would reset the connection and
        // could destroy the reply; shut down and read to the client's end.
        end_tls(c);
        ::shutdown(c.fd, SHUT_WR);
        c.state = phase::lingering;
        c.deadline = now + o_.linger_timeout;
    }

    void expire(connection& c, steady::time_point now) {
        if (c.state == phase::handshaking) {
            if (on_rejection_)
                on_rejection_(rejection{0, "no TLS handshake within " + std::to_string(o_.read_timeout.count()) +
                                               " ms",
                                        c.peer});
            c.closed = true;
            return;
        }
        if (c.state != phase::reading) {
            c.closed = true;
            return;
        }
        refuse(c, 408, "no complete request within " + std::to_string(o_.read_timeout.count()) + " ms", now);
    }

    // After the last event: no new connections, and the ones still reading
    // are told so; run() returns once every reply is out.
    void finish(steady::time_point now) {
        finishing_ = true;
        for (auto& c : conns_) {
            if (!c->closed && c->state == phase::reading)
                start_reply(*c, reply_bytes(503, "the collector is stopping"), now);
            else if (c->state == phase::handshaking)
                c->closed = true;  // no request yet to answer
        }
    }

    // ---- the page

    short page_events(const page_connection& p) const {
        switch (p.state) {
        case page_phase::replying: return POLLOUT;
        case page_phase::streaming: return static_cast<short>(POLLIN | (p.blocked ? POLLOUT : 0));
        default: return POLLIN;
        }
    }

    void accept_pages(steady::time_point now) {
        std::string peer;
        while (pages_.size() < o_.ui->max_connections) {
            int fd = accept_one(ui_listener_, peer, now, page_accept_resume_);
            if (fd < 0) return;
            // Frames are gathered here (flush_interval); Nagle's algorithm
            // would hold a small write back for the viewer's delayed ACK.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pages_.push_back(std::make_unique<page_connection>(fd, std::move(peer), now + o_.read_timeout));
        }
    }

    void serve_page(page_connection& p, short revents, steady::time_point now) {
        bool writing = p.state == page_phase::replying || (p.state == page_phase::streaming && p.blocked);
        if (writing && (revents & (POLLOUT | POLLHUP | POLLERR))) {
            p.blocked = false;
            flush(p, now);  // finds an error, if that is what came
        }
        if (p.closed || p.state == page_phase::replying || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[16384];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) p.closed = true;
            return;
        }
        switch (p.state) {
        case page_phase::reading:
            if (n == 0 && p.parser.bytes_seen() == 0) {
                p.closed = true;  // a probe
                return;
            }
            if (n == 0)
                p.parser.finish();
            else
                p.parser.feed(buf, static_cast<std::size_t>(n));
            if (p.parser.status() == parse_status::complete) {
                page_answer a = answer_page(p.parser.result(), page_, *ring_);
                if (a.stream && streams_of(p.address) >= o_.ui->max_streams_per_peer)
                    a = too_many_streams(p.address, o_.ui->max_streams_per_peer);
                renderings_.store(ring_->renderings());  // before the client can see the reply
                answer(p, std::move(a), now);
            }
            else if (p.parser.status() != parse_status::incomplete)
                answer(p, refuse_page(p.parser.http_status(), p.parser.reason()), now);
            return;
        case page_phase::streaming:
        case page_phase::lingering:
            if (n == 0) p.closed = true;  // the viewer left, or the client is done; what it sent is dropped
            return;
        case page_phase::replying: return;  // not reached
        }
    }

    void answer(page_connection& p, page_answer a, steady::time_point now) {
        if (a.status != 200) notice("page: " + std::to_string(a.status) + " to " + p.peer + ": " + a.refusal);
        if (a.cleared) publish(reset_frame());
        push(p, std::make_shared<const std::string>(std::move(a.bytes)));
        if (a.body) push(p, std::move(a.body));
        for (auto& f : a.replay) push(p, std::move(f));
        if (a.stream) {
            p.state = page_phase::streaming;
            p.allowance = p.unsent;
            p.progress = now;
        } else {
            p.state = page_phase::replying;
            p.deadline = now + o_.linger_timeout;
        }
        flush(p, now);
    }

    // Event streams open from `address`.
    std::size_t streams_of(const std::string& address) const {
        std::size_t n = 0;
        for (const auto& p : pages_)
            if (!p->closed && p->state == page_phase::streaming && p->address == address) ++n;
        return n;
    }

    std::chrono::milliseconds stall_limit() const { return 2 * o_.ui->heartbeat; }

    void push(page_connection& p, frame f) {
        p.unsent += f->size();
        p.queue.push_back(std::move(f));
    }

    // Queues a frame for every viewer; a viewer still holding more than its
    // backlog allows is dropped instead.
    void publish(const frame& f) {
        for (auto& p : pages_) {
            if (p->closed || p->state != page_phase::streaming) continue;
            if (p->unsent > p->allowance + o_.ui->viewer_backlog) {
                notice("page viewer " + p->peer + " dropped: " + std::to_string(p->unsent) +
                       " bytes unread (it reads too slowly, or not at all)");
                p->closed = true;
                continue;
            }
            push(*p, f);
        }
    }

    // Sends what the socket takes now, without waiting, and at most a slice
    // of a large queue (a replay of the ring), so that the library's
    // requests are served in between.
    void flush(page_connection& p, steady::time_point now) {
        constexpr std::size_t max_iov = 64;
        constexpr std::size_t slice = 256 * 1024;
        for (std::size_t written = 0; !p.queue.empty(); ) {
            if (written >= slice) {
                p.blocked = true;  // the rest on POLLOUT, at once when the socket has room
                return;
            }
            iovec iov[max_iov];
            std::size_t n = 0, total = 0, skip = p.offset;
            for (auto it = p.queue.begin(); it != p.queue.end() && n < max_iov && written + total < slice; ++it, ++n) {
                iov[n].iov_base = const_cast<char*>((*it)->data() + skip);
                iov[n].iov_len = std::min((*it)->size() - skip, slice - written - total);
                total += iov[n].iov_len;
                skip = 0;
            }
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = n;
            ssize_t sent = ::sendmsg(p.fd, &m, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    p.blocked = true;
                else
                    p.closed = true;
                return;
            }
            consume(p, static_cast<std::size_t>(sent));
            written += static_cast<std::size_t>(sent);
            if (sent > 0) p.progress = now;
            if (static_cast<std::size_t>(sent) < total) {
                p.blocked = true;
                return;
            }
        }
        if (p.state == page_phase::replying) {
            // As for the library's replies: read to the client's end before closing.
            ::shutdown(p.fd, SHUT_WR);
            p.state = page_phase::lingering;
            p.deadline = now + o_.linger_timeout;
        }
    }

    static void consume(page_connection& p, std::size_t sent) {
        p.unsent -= sent;
        p.allowance -= std::min(p.allowance, sent);
        while (sent > 0) {
            std::size_t left = p.queue.front()->size() - p.offset;
            if (sent < left) {
                p.offset += sent;
                return;
            }
            sent -= left;
            p.offset = 0;
            p.queue.pop_front();
        }
    }

    // Deadlines, the heartbeat, and the frames queued this round.
    void tend_pages(steady::time_point now) {
        for (auto& p : pages_) {
            if (p->closed || p->state == page_phase::streaming || now < p->deadline) continue;
            if (p->state == page_phase::reading)
                answer(*p, refuse_page(408, "no complete request within " + std::to_string(o_.read_timeout.count()) +
                                                " ms"),
                       now);
            else
                p->closed = true;
        }
        // A viewer whose socket has taken nothing for two heartbeats does not
        // read (the heartbeats alone, 13 bytes each, would take hours to
        // fill its backlog): it is dropped, so that it holds no connection.
        for (auto& p : pages_) {
            if (p->closed || p->state != page_phase::streaming || !p->blocked || now < p->progress + stall_limit())
                continue;
            notice("page viewer " + p->peer + " dropped: it took nothing for " +
                   std::to_string(stall_limit().count()) + " ms (two heartbeats) with " + std::to_string(p->unsent) +
                   " bytes unsent");
            p->closed = true;
        }
        if (now >= next_heartbeat_) {
            publish(heartbeat_frame());
            next_heartbeat_ = now + o_.ui->heartbeat;
        }
        // Viewers are written to at most once per flush_interval, unless a
        // queue grows large: under load many events then go out in one
        // write, which costs the page one task, not one for each event.
        constexpr std::size_t large = 64 * 1024;
        bool due = now >= last_flush_ + o_.ui->flush_interval;
        waiting_flush_ = false;
        for (auto& p : pages_) {
            if (p->closed || p->state != page_phase::streaming || p->blocked || p->queue.empty()) continue;
            if (due || p->unsent >= large) {
                p->progress = now;  // it had room: any wait starts now
                flush(*p, now);
                if (due) last_flush_ = now;
            } else {
                waiting_flush_ = true;
            }
        }
    }

    void notice(const std::string& line) {
        if (on_notice_) on_notice_(line);
    }

    const server_options& o_;
    void* tls_;  // the SSL_CTX with TLS, else null
    std::atomic<std::size_t>& handshakes_;
    std::atomic<std::size_t>& resumed_;
    std::atomic<std::size_t>& renderings_;  // the ring's renderings(), for tests
    int listener_;
    int ui_listener_;
    int wake_;
    const server::event_sink& on_event_;
    const server::rejection_sink& on_rejection_;
    const server::notice_sink& on_notice_;
    std::vector<std::unique_ptr<connection>> conns_;
    std::size_t events_ = 0;
    bool finishing_ = false;
    steady::time_point accept_resume_{};

    std::optional<event_ring> ring_;  // set when the page is served
    listen_address page_;
    std::vector<std::unique_ptr<page_connection>> pages_;
    steady::time_point page_accept_resume_{};
    steady::time_point next_heartbeat_{};
    steady::time_point last_flush_{};  // when viewers were last written to on the interval
    bool waiting_flush_ = false;       // a viewer has frames waiting for it
};

// A listening socket on address:port, non-blocking; its port is written to `bound`.
int open_listener(const std::string& address, std::uint16_t port, std::uint16_t& bound) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) fail_listen(EINVAL, address, port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_listen(errno, address, port);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        fail_listen(err, address, port);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

bool tls_supported() noexcept {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
    return true;
#else
    return false;
#endif
}

server::server(server_options options, event_sink on_event, rejection_sink on_rejection, notice_sink on_notice)
    : options_(std::move(options)),
      on_event_(std::move(on_event)),
      on_rejection_(std::move(on_rejection)),
      on_notice_(std::move(on_notice)) {
    if (options_.tls) {
#ifdef VELMORA_COLLECTOR_SERVES_TLS
        tls_ = make_context(*options_.tls);
#else
        throw std::runtime_error("TLS is not built in (configure with -DVELMORA_COLLECTOR_TLS=ON)");
#endif
    }
    listener_ = open_listener(options_.address, options_.port, port_);
    try {
        if (options_.ui) ui_listener_ = open_listener(options_.ui->address, options_.ui->port, ui_port_);
    } catch (...) {
        ::close(listener_);
        throw;
    }
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        int err = errno;
        ::close(listener_);
        if (ui_listener_ >= 0) ::close(ui_listener_);
        throw std::system_error(err, std::generic_category(), "pipe");
    }
}

server::~server() {
    ::close(listener_);
    if (ui_listener_ >= 0) ::close(ui_listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::size_t server::run() {
    loop l(options_, listener_, ui_listener_, ui_port_, wake_[0], on_event_, on_rejection_, on_notice_, tls_.get(),
           handshakes_, resumed_, renderings_);
    return l.run();
}

void server::stop() noexcept {
    int saved = errno;  // a signal handler must leave errno as it found it
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    errno = saved;
}

}  // namespace velmora_collector
