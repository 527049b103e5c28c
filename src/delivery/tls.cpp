#include "tls.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "diagnostic.h"
#include "ticket_pool.h"

namespace velmora_detail {

namespace {

exchange_outcome step_failure(failed_step step, int error) noexcept {
    exchange_outcome o;
    o.failed = error == ECANCELED ? failed_step::cancelled : step;
    o.error = error;
    return o;
}

// ---- the socket BIO
//
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE once the
// peer has reset the connection.  This one sends with MSG_NOSIGNAL, and keeps
// the errno of a failed call, which the handshake's and the send's messages
// report.

tls_socket* socket_of(BIO* b) noexcept { return static_cast<tls_socket*>(BIO_get_data(b)); }

// Sends what is held, then `data`, in one call; the bytes of `data` sent, or
// -1 with errno.
ssize_t send_with_held(tls_socket* s, const char* data, std::size_t size) {
    iovec parts[2] = {{s->out, s->held}, {const_cast<char*>(data), size}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = s->held > 0 ? 2 : 1;
    if (s->held == 0) m.msg_iov = parts + 1;
    ssize_t n = ::sendmsg(s->fd, &m, MSG_NOSIGNAL);
    if (n < 0) return -1;
    s->wrote = true;
    const auto sent = static_cast<std::size_t>(n);
    if (sent < s->held) {
        std::memmove(s->out, s->out + sent, s->held - sent);
        s->held = static_cast<unsigned short>(s->held - sent);
        errno = EAGAIN;  // none of `data` went: the rest of the held bytes first
        return -1;
    }
    const std::size_t of_data = sent - s->held;
    s->held = 0;
    return static_cast<ssize_t>(of_data);
}

int socket_write(BIO* b, const char* data, int size) {
    tls_socket* s = socket_of(b);
    BIO_clear_retry_flags(b);
    const auto want = static_cast<std::size_t>(size);
    s->just_wrote = true;
    if (s->hold && s->held + want <= sizeof s->out) {
        std::memcpy(s->out + s->held, data, want);
        s->held = static_cast<unsigned short>(s->held + want);
        return size;
    }
    ssize_t n = send_with_held(s, data, want);
    if (n >= 0) return static_cast<int>(n);
    s->error = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
}

int socket_read(BIO* b, char* data, int size) {
    tls_socket* s = socket_of(b);
    BIO_clear_retry_flags(b);
    const auto want = static_cast<std::size_t>(size);
    if (s->staged_at == s->staged_end) {
        if (s->just_wrote) {
            // Just written: the answer is a round trip away at least.
            s->just_wrote = false;
            BIO_set_retry_read(b);
            return -1;
        }
        // A read as large as the staging goes straight to the caller.
        const bool direct = want >= sizeof s->staged;
        ssize_t n = ::recv(s->fd, direct ? data : s->staged, direct ? want : sizeof s->staged, 0);
        if (n == 0) {
            s->eof = true;
            return 0;
        }
        if (n < 0) {
            s->error = errno;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
            return -1;
        }
        if (direct) return static_cast<int>(n);
        s->staged_at = 0;
        s->staged_end = static_cast<unsigned short>(n);
    }
    const std::size_t take = std::min<std::size_t>(want, s->staged_end - s->staged_at);
    std::memcpy(data, s->staged + s->staged_at, take);
    s->staged_at = static_cast<unsigned short>(s->staged_at + take);
    return static_cast<int>(take);
}

long socket_ctrl(BIO* b, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;                  // every write goes straight to the socket
    case BIO_CTRL_EOF:                              // tells an unexpected EOF from an error
        return socket_of(b)->eof && socket_of(b)->staged_at == socket_of(b)->staged_end;
    case BIO_CTRL_PENDING: return socket_of(b)->staged_end - socket_of(b)->staged_at;
    default: return 0;
    }
}

int socket_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// ---- session tickets (ticket_pool.h)

ticket_pool pool;

}  // namespace

std::size_t tls_tickets_waiting(const endpoint& to) { return pool.count(to.host, to.port); }

namespace {

extern "C" void pool_before_fork() { pool.lock(); }
extern "C" void pool_after_fork_parent() { pool.unlock(); }
extern "C" void pool_after_fork_child() { pool.empty_and_unlock(); }

int keep_ticket(SSL* ssl, SSL_SESSION* ticket) {
    auto* c = static_cast<tls_connection*>(SSL_get_app_data(ssl));
    // 1: the callback keeps the reference OpenSSL passed.
    return c != nullptr && c->adopt_ticket(ticket) ? 1 : 0;
}

// ---- the process's client context

struct client_context {
    SSL_CTX* ctx;
    BIO_METHOD* socket_method;
};

// One context per set of choices, each made on first use and kept for the
// process's life (with its verification store): a connection only takes a
// reference to one.
constexpr int choice_sets = 4;
std::atomic<const client_context*> context_made[choice_sets] = {};
std::mutex context_mu;
bool atfork_set = false;  // under context_mu

int choice_index(const tls_choices& how) noexcept {
    return (how.system_groups ? 1 : 0) | (how.resume_without_key_exchange ? 2 : 0);
}

// Fills `o` from OpenSSL's error queue (or `error` when it is empty) and
// empties the queue.
void context_failure(exchange_outcome& o, int error) {
    o = exchange_outcome{};
    o.failed = failed_step::tls;
    o.tls_error = ERR_peek_error();
    o.error = o.tls_error == 0 ? error : 0;
    ERR_clear_error();
}

// The trusted certificates: a directory is read lazily, one hashed file per
// issuer the handshakes need; a file is read whole now.
bool load_trust(SSL_CTX* ctx, const char* ca, exchange_outcome& o) {
    struct stat st {};
    if (::stat(ca, &st) != 0) {
        context_failure(o, errno);
        return false;
    }
    int ok = S_ISDIR(st.st_mode) ? SSL_CTX_load_verify_dir(ctx, ca) : SSL_CTX_load_verify_file(ctx, ca);
    if (ok != 1) {
        context_failure(o, EINVAL);
        return false;
    }
    return true;
}

// Made once; a failure (the CA file missing, say) is not kept, so a later
// call tries again.
const client_context* context(const tls_choices& how, exchange_outcome& o) {
    std::atomic<const client_context*>& made = context_made[choice_index(how)];
    if (const client_context* c = made.load(std::memory_order_acquire)) return c;
    std::lock_guard<std::mutex> lock(context_mu);
    if (const client_context* c = made.load(std::memory_order_relaxed)) return c;

    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        context_failure(o, ENOMEM);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // OpenSSL's TLS 1.3 client sends a key share for the first group only,
    // on full and resumed handshakes alike: the system's list may start with
    // P-384, whose generic arithmetic costs far more than X25519's.
    if (!how.system_groups && SSL_CTX_set1_groups_list(ctx, tls_library_groups) != 1) {
        context_failure(o, EINVAL);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // psk_ke offered beside psk_dhe_ke: no forward secrecy when the server takes it.
    if (how.resume_without_key_exchange) SSL_CTX_set_options(ctx, SSL_OP_ALLOW_NO_DHE_KEX);
    // The 16 KiB read and write buffers go back to the heap whenever they
    // are empty: an exchange waiting for its reply holds neither.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Records of 2 KiB at most each way when the server agrees (a request is
    // about 1 KB, a reply less): buffers of 2.4 KB in place of 16.7 KB, asked
    // for on every record that the release above frees.  A server that does
    // not take the extension gets the usual records.
    SSL_CTX_set_tlsext_max_fragment_length(ctx, TLSEXT_max_fragment_length_2048);
    // Client sessions reach keep_ticket(); OpenSSL keeps no cache of its own.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_ticket);
    if (!load_trust(ctx, library_tls.ca, o)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }

    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket");
    if (method == nullptr || BIO_meth_set_write(method, socket_write) != 1 ||
        BIO_meth_set_read(method, socket_read) != 1 || BIO_meth_set_ctrl(method, socket_ctrl) != 1 ||
        BIO_meth_set_create(method, socket_create) != 1) {
        context_failure(o, ENOMEM);
        BIO_meth_free(method);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    auto* c = new client_context{ctx, method};
    if (!atfork_set) ::pthread_atfork(pool_before_fork, pool_after_fork_parent, pool_after_fork_child);
    atfork_set = true;
    made.store(c, std::memory_order_release);
    return c;
}

}  // namespace

bool tls_context_ready(exchange_outcome& o, const tls_choices& how) { return context(how, o) != nullptr; }

tls_connection::~tls_connection() { finish(); }

bool tls_connection::adopt_ticket(SSL_SESSION* ticket) noexcept {
    if (ticket_count_ == max_tickets) return false;
    tickets_[ticket_count_++] = ticket;
    return true;
}

bool tls_connection::prepare(const endpoint& to, const tls_choices& how, exchange_outcome& o) {
    const client_context* c = context(how, o);
    if (c == nullptr) return false;
    std::size_t host_length = std::strlen(to.host);
    if (host_length >= sizeof host_) {
        o = step_failure(failed_step::tls, ENAMETOOLONG);
        return false;
    }
    std::memcpy(host_, to.host, host_length + 1);
    port_ = to.port;

    ERR_clear_error();
    ssl_ = SSL_new(c->ctx);
    BIO* bio = ssl_ != nullptr ? BIO_new(c->socket_method) : nullptr;
    if (bio == nullptr) {
        context_failure(o, ENOMEM);
        return false;
    }
    BIO_set_data(bio, &socket_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    SSL_set_connect_state(ssl_);

    // The certificate must name the host we were built for: an address in
    // its IP entries, a name in its DNS entries (sent as SNI too).
    in_addr numeric{};
    bool ok;
    if (::inet_pton(AF_INET, host_, &numeric) == 1) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_) == 1;
    } else {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl_, host_) == 1 && SSL_set1_host(ssl_, host_) == 1;
    }
    if (!ok) {
        context_failure(o, EINVAL);
        return false;
    }
    if (SSL_SESSION* ticket = pool.take(host_, port_)) {
        SSL_set_session(ssl_, ticket);  // takes its own reference
        SSL_SESSION_free(ticket);
    }
    return true;
}

exchange_outcome tls_connection::failure(failed_step step, int ssl_result) {
    int kind = SSL_get_error(ssl_, ssl_result);
    unsigned long code = ERR_peek_error();
    sound_ = false;
    exchange_outcome o;
    if (kind == SSL_ERROR_SYSCALL && code == 0) {
        o.failed = step;
        o.error = socket_.error != 0 ? socket_.error : EIO;
    } else if (kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) {
        o.failed = failed_step::tls;
        o.tls_error = code;
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED)
            o.tls_verify = SSL_get_verify_result(ssl_);
    } else {
        // The server sent close_notify where no end was due.
        o.failed = step;
        o.error = ECONNRESET;
    }
    ERR_clear_error();
    return o;
}

// Sends the held flight; false, with errno, when not all of it went.
bool flush_held(tls_socket& s) {
    while (s.held > 0) {
        ssize_t n = ::send(s.fd, s.out, s.held, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            s.error = errno;
            return false;
        }
        s.wrote = true;
        std::memmove(s.out, s.out + n, s.held - static_cast<std::size_t>(n));
        s.held = static_cast<unsigned short>(s.held - n);
    }
    return true;
}

tls_status tls_connection::held_flight_waits(bool& connecting, exchange_outcome& o) {
    if (connecting && socket_.wrote) connecting = false;
    const int error = socket_.error;
    if (error == EAGAIN || error == EWOULDBLOCK) return tls_status::want_write;
    // As a failed write inside OpenSSL: before the connection was
    // established, the connect's failure.
    o = step_failure(connecting ? failed_step::connect : failed_step::tls, error != 0 ? error : EIO);
    return tls_status::done;
}

tls_status tls_connection::handshake_step(bool& connecting, exchange_outcome& o) {
    ERR_clear_error();
    socket_.just_wrote = false;
    // A flight an earlier step could not send whole goes first.  Once it is
    // out, when OpenSSL waits only to read, its answer is a round trip away:
    // the step waits for readability without calling OpenSSL again (the
    // answer's arrival after this send is an edge for an edge-triggered
    // driver too).
    if (socket_.held > 0) {
        if (!flush_held(socket_)) return held_flight_waits(connecting, o);
        if (connecting) connecting = false;
        if (answer_due_) {
            answer_due_ = false;
            return tls_status::want_read;
        }
    }
    // What the step writes is held: a flight after which the step waits
    // leaves now; the last one (the handshake is over) goes with the request.
    socket_.hold = true;
    int rc = SSL_do_handshake(ssl_);
    socket_.hold = false;
    if (rc != 1 && socket_.held > 0) {
        // While the connect is under way a send would only meet EAGAIN: the
        // flight (the ClientHello) waits for writability, and its send then
        // reports a failed connect as the connect's failure.
        const int kind = SSL_get_error(ssl_, rc);
        answer_due_ = kind == SSL_ERROR_WANT_READ;
        if (connecting && (answer_due_ || kind == SSL_ERROR_WANT_WRITE)) return tls_status::want_write;
        if (!flush_held(socket_)) return held_flight_waits(connecting, o);
        answer_due_ = false;
    }
    // The first write went out: the connection is up.
    if (connecting && socket_.wrote) connecting = false;
    if (rc != 1) {
        int kind = SSL_get_error(ssl_, rc);
        if (kind == SSL_ERROR_WANT_READ) return tls_status::want_read;
        if (kind == SSL_ERROR_WANT_WRITE) return tls_status::want_write;
        if (connecting && kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            // A write that fails before the connection was established is
            // the connect's failure, as in the plain exchange.
            ERR_clear_error();
            o = step_failure(failed_step::connect, socket_.error != 0 ? socket_.error : EIO);
        } else {
            o = failure(failed_step::tls, rc);
        }
        return tls_status::done;
    }
    // SSL_VERIFY_PEER has already failed the handshake for a certificate
    // that did not verify; this keeps it so should that ever change.
    long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
        o = exchange_outcome{};
        o.failed = failed_step::tls;
        o.tls_error = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
        o.tls_verify = verified;
        return tls_status::done;
    }
    sound_ = true;
    o = exchange_outcome{};
    return tls_status::done;
}

tls_status tls_connection::write_step(const char* data, std::size_t size, exchange_outcome& o) {
    // Without partial writes, success means every byte was taken (the
    // handshake's held flight goes first, in the same send).
    ERR_clear_error();
    socket_.just_wrote = false;
    std::size_t written = 0;
    int rc = SSL_write_ex(ssl_, data, size, &written);
    if (rc == 1) {
        o = exchange_outcome{};
        return tls_status::done;
    }
    int kind = SSL_get_error(ssl_, rc);
    if (kind == SSL_ERROR_WANT_WRITE) return tls_status::want_write;
    if (kind == SSL_ERROR_WANT_READ) return tls_status::want_read;
    o = failure(failed_step::send, rc);
    return tls_status::done;
}

// Not SSL_has_pending(): it is true for a record that arrived in part as well,
// and a caller that trusts it would spin until the rest arrives.  OpenSSL
// reads one record at a time and handles each whole record at once, so what
// it holds beyond decrypted bytes is only ever a part.
bool tls_connection::has_pending() const noexcept {
    return SSL_pending(ssl_) > 0 || socket_.staged_at != socket_.staged_end;
}

tls_status tls_connection::read_step(char* buffer, std::size_t room, exchange_outcome& o) {
    // Tickets sent after the handshake are read here, before the reply;
    // the read that returns reply bytes is the one read.
    ERR_clear_error();
    socket_.just_wrote = false;
    std::size_t n = 0;
    int rc = SSL_read_ex(ssl_, buffer, room, &n);
    o = exchange_outcome{};
    if (rc == 1) {
        o.result = static_cast<std::int32_t>(n);
        return tls_status::done;
    }
    int kind = SSL_get_error(ssl_, rc);
    if (kind == SSL_ERROR_WANT_READ) return tls_status::want_read;
    if (kind == SSL_ERROR_WANT_WRITE) return tls_status::want_write;
    if (kind == SSL_ERROR_ZERO_RETURN) {
        o.result = 0;  // closed with close_notify, without replying
        return tls_status::done;
    }
    unsigned long code = ERR_peek_error();
    if (kind == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // Closed without close_notify and without a reply: as a plain
        // collector that closes without replying.
        sound_ = false;
        ERR_clear_error();
        o.result = 0;
        return tls_status::done;
    }
    o = failure(failed_step::read, rc);
    return tls_status::done;
}

exchange_outcome tls_connection::interrupted(failed_step step, int error, bool in_record) {
    // A record is half written: the connection cannot be closed cleanly.
    if (in_record) sound_ = false;
    ERR_clear_error();
    return step_failure(step, error);
}

void tls_connection::finish() {
    if (ssl_ == nullptr) return;
    bool keep = sound_;
    if (sound_) {
        // Marked shut down without sending close_notify: the reply is read
        // and the socket closes abortively, so the alert would be one more
        // send and segment that the server never needs.  Marked, the session
        // stays resumable (SSL_free would otherwise spoil its tickets).
        ERR_clear_error();
        SSL_set_quiet_shutdown(ssl_, 1);
        SSL_shutdown(ssl_);
        // A TLS 1.2 session may be resumed again: back to the pool when the
        // server did not issue a new one.
        if (ticket_count_ == 0 && SSL_session_reused(ssl_) && SSL_version(ssl_) < TLS1_3_VERSION)
            if (SSL_SESSION* again = SSL_get1_session(ssl_)) adopt_ticket(again);
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    if (keep && ticket_count_ > 0) {
        pool.put(host_, port_, tickets_, ticket_count_);
    } else {
        for (int i = 0; i < ticket_count_; ++i) SSL_SESSION_free(tickets_[i]);
    }
    ticket_count_ = 0;
    sound_ = false;
}

std::string tls_error_text(const exchange_outcome& o) {
    char buf[256];
    if (o.tls_error == 0) return error_text(o.error, buf, sizeof buf);
    std::string text;
    if (const char* reason = ERR_reason_error_string(o.tls_error)) {
        text = reason;
    } else {
        ERR_error_string_n(o.tls_error, buf, sizeof buf);
        text = buf;
    }
    if (o.tls_verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(o.tls_verify);
    }
    return text;
}

}  // namespace velmora_detail
