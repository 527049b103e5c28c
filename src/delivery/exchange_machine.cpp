#include "exchange_machine.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "socket_wait.h"

#ifdef VELMORA_TLS_SUPPORT
#include <netinet/tcp.h>

#include "tls.h"
#endif

namespace velmora_detail {

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT, "one set of event bits for poll and epoll");

namespace {

bool uses_tls() noexcept {
#ifdef VELMORA_TLS_SUPPORT
    return library_tls.enabled;
#else
    return false;
#endif
}

}  // namespace

exchange_machine::exchange_machine(const endpoint& to, const sockaddr* address, socklen_t address_length,
                                   std::chrono::milliseconds limit, const char* body, std::int32_t length,
                                   const char* forward_ip, std::int32_t tp)
    : host_(to.host), to_{nullptr, to.port}, limit_(limit) {
    to_.host = host_.c_str();
    const bool address_fits = address != nullptr && address_length <= sizeof address_;
    if (address_fits) {
        std::memcpy(&address_, address, address_length);
        address_length_ = address_length;
    }
    if (!address_fits || !request_is_valid(body, length, forward_ip)) {
        finish(step_failed(failed_step::invalid, EINVAL));
        return;
    }
    // One buffer holds the request and then the reply.  The head normally
    // fits in the spare bytes; a very long forwarded address enlarges it.
    request_head head{&to_, forward_ip, tp, length};
    head.tls = uses_tls();
    std::size_t reply_room = static_cast<std::size_t>(length) + spare_bytes;
    request_size_ = head_size(head) + static_cast<std::size_t>(length) + 2;
    buffer_.reset(new char[request_size_ > reply_room ? request_size_ : reply_room]);
    write_request(head, body, buffer_.get());
    read_limit_ = reply_room > INT32_MAX ? INT32_MAX : reply_room;
}

exchange_machine::~exchange_machine() { close(); }

exchange_outcome step_failed(failed_step step, int error) noexcept {
    exchange_outcome o;
    o.failed = error == ECANCELED ? failed_step::cancelled : step;
    o.error = error;
    return o;
}

std::uint16_t default_collector_port() noexcept { return uses_tls() ? 443 : 80; }

std::size_t resumable_exchanges(const endpoint& to) {
#ifdef VELMORA_TLS_SUPPORT
    if (library_tls.enabled) return tls_tickets_waiting(to);
#endif
    (void)to;
    return SIZE_MAX;
}

#ifdef VELMORA_TLS_SUPPORT
void exchange_machine::tls_deleter::operator()(tls_connection* c) const noexcept { delete c; }
#else
void exchange_machine::tls_deleter::operator()(tls_connection*) const noexcept {}
#endif

std::string_view exchange_machine::reply() const noexcept {
    if (phase_ != phase::done || outcome_.result <= 0) return {};
    return {buffer_.get(), static_cast<std::size_t>(outcome_.result)};
}

void exchange_machine::close() noexcept {
#ifdef VELMORA_TLS_SUPPORT
    // TLS ends (its tickets pooled) before the socket closes.
    if (tls_) tls_->finish();
    tls_.reset();
#endif
    if (wait_.fd < 0) return;
    if (abortive_) {
        // The exchange is over: a normal close would leave the port in
        // TIME_WAIT for a minute, which caps how many events a host can send.
        linger no_linger{1, 0};
        ::setsockopt(wait_.fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    }
    ::close(wait_.fd);
    wait_.fd = -1;
}

void exchange_machine::finish(const exchange_outcome& o) {
    outcome_ = o;
    phase_ = phase::done;
    wait_.events = 0;
}

void exchange_machine::start(clock::time_point now) {
    if (phase_ != phase::idle) return;
    // An IPv6 socket for an IPv6 address; otherwise IPv4, as post() has
    // always made (connect() then says what is wrong with the address).
    int fd = ::socket(address_.ss_family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return finish(step_failed(failed_step::socket, errno));
    wait_.fd = fd;
#ifdef VELMORA_TLS_SUPPORT
    if (library_tls.enabled) {
        tls_.reset(new tls_connection);
        exchange_outcome o;
        if (!tls_->prepare(to_, tls_choices_, o)) return finish(o);
        // Each handshake flight is one small write that must not wait for an
        // acknowledgement: with Nagle's algorithm a resumed handshake stalls
        // for the delayed ACK.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
#endif
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), address_length_) != 0) {
        // An interrupted connect goes on in the background, like one in progress.
        if (errno != EINPROGRESS && errno != EINTR) return finish(step_failed(failed_step::connect, errno));
        connecting_ = true;
    }
    restart_clock(now);
#ifdef VELMORA_TLS_SUPPORT
    if (tls_) {
        // Not one byte of the request before the server is verified.  The
        // ClientHello is made now, while the connect is under way, and sent
        // once it is over (tls_connection::handshake_step).
        tls_->attach(fd);
        phase_ = phase::handshake;
        return advance_handshake(now);
    }
#endif
    // A connect in progress ends in writability (or an error), whatever the
    // round trip: a send before it would only meet EAGAIN.
    phase_ = phase::send;
    if (connecting_) return await(EPOLLOUT);
    advance_send(now);
}

// Writes what the socket takes.  A send that fails before the connection was
// established is the connect's failure (the send returns the connect's
// error).  The connect, and then the whole request, are each bounded by the
// limit.
void exchange_machine::advance_send(clock::time_point now) {
    while (sent_ < request_size_) {
        ssize_t n = ::send(wait_.fd, buffer_.get() + sent_, request_size_ - sent_, MSG_NOSIGNAL);
        if (n >= 0) {
            if (connecting_) {
                connecting_ = false;
                restart_clock(now);
            }
            sent_ += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return await(EPOLLOUT);
        } else if (errno != EINTR) {
            return finish(step_failed(connecting_ ? failed_step::connect : failed_step::send, errno));
        }
    }
    phase_ = phase::reply;
    await_reply(now);
}

void exchange_machine::await_reply(clock::time_point now) {
    restart_clock(now);
    await(EPOLLIN);
}

// The one read: whatever has arrived, at most the body's length + 1024
// bytes.  With read_whole_status_line(), reads go on (all within the step's
// one deadline) until a line feed has arrived, the collector closed, or the
// room is full: at once while bytes come, since a read that returned bytes
// says nothing of a close or reset behind them (an edge-triggered driver
// reports no further readiness for those), and then each time the socket is
// ready.
void exchange_machine::read_reply() {
    for (;;) {
        ssize_t n;
        do {
            n = ::recv(wait_.fd, buffer_.get() + got_, read_limit_ - got_, 0);
        } while (n < 0 && errno == EINTR);
        const int err = errno;
        if (n > 0) {
            abortive_ = true;
            got_ += static_cast<std::size_t>(n);
        }
        if (whole_status_line_) {
            if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
            if (n > 0 && !status_line_read(n)) continue;
        }
        exchange_outcome o;
        o.result = n < 0 ? -1 : static_cast<std::int32_t>(got_);
        if (n < 0) {
            o.failed = failed_step::read;
            o.error = err;
        }
        return finish(o);
    }
}

// The last `fresh` bytes read brought a line feed, or filled the room.
bool exchange_machine::status_line_read(ssize_t fresh) const noexcept {
    const auto n = static_cast<std::size_t>(fresh);
    return got_ >= read_limit_ || std::memchr(buffer_.get() + got_ - n, '\n', n) != nullptr;
}

void exchange_machine::on_ready(std::uint32_t, clock::time_point now) {
    switch (phase_) {
    case phase::send:
        // A connect that failed fails the first send with its error (the one
        // SO_ERROR would give): advance_send() tells it from a send's failure.
        return advance_send(now);
    case phase::reply:
        return read_reply();
#ifdef VELMORA_TLS_SUPPORT
    case phase::handshake:
        // As in phase::send, a connect that failed fails the ClientHello's
        // send with its error, which handshake_step() tells as the connect's.
        return advance_handshake(now);
    case phase::tls_send:
        return advance_tls_send(now);
    case phase::tls_reply:
        return advance_tls_reply();
#endif
    default:
        return;
    }
}

void exchange_machine::on_timeout(clock::time_point now) {
    if (phase_ == phase::idle || phase_ == phase::done || now < wait_.deadline) return;
    abort(ETIMEDOUT);
}

void exchange_machine::abort(int error) {
    switch (phase_) {
    case phase::done:
        return;
    case phase::idle:
        return finish(step_failed(failed_step::connect, error));
    case phase::send:
        return finish(step_failed(connecting_ ? failed_step::connect : failed_step::send, error));
    case phase::reply:
        return finish(step_failed(failed_step::receive, error));
#ifdef VELMORA_TLS_SUPPORT
    case phase::handshake:
        return finish(tls_->interrupted(connecting_ ? failed_step::connect : failed_step::tls, error, false));
    case phase::tls_send:
        return finish(tls_->interrupted(failed_step::send, error, true));
    case phase::tls_reply:
        return finish(tls_->interrupted(failed_step::receive, error, false));
#endif
    default:
        return finish(step_failed(failed_step::connect, error));
    }
}

#ifdef VELMORA_TLS_SUPPORT
void exchange_machine::advance_handshake(clock::time_point now) {
    exchange_outcome o;
    bool was_connecting = connecting_;
    tls_status s = tls_->handshake_step(connecting_, o);
    if (was_connecting && !connecting_) restart_clock(now);
    if (s == tls_status::want_read) return await(EPOLLIN);
    if (s == tls_status::want_write) return await(EPOLLOUT);
    if (o.failed != failed_step::none) return finish(o);
    phase_ = phase::tls_send;
    restart_clock(now);
    advance_tls_send(now);
}

void exchange_machine::advance_tls_send(clock::time_point now) {
    exchange_outcome o;
    tls_status s = tls_->write_step(buffer_.get(), request_size_, o);
    if (s == tls_status::want_read) return await(EPOLLIN);
    if (s == tls_status::want_write) return await(EPOLLOUT);
    if (o.failed != failed_step::none) return finish(o);
    phase_ = phase::tls_reply;
    await_reply(now);
    if (tls_->has_pending()) advance_tls_reply();
}

void exchange_machine::advance_tls_reply() {
    for (;;) {
        exchange_outcome o;
        tls_status s = tls_->read_step(buffer_.get() + got_, read_limit_ - got_, o);
        if (s == tls_status::done) {
            if (o.result > 0) {
                abortive_ = true;
                got_ += static_cast<std::size_t>(o.result);
                // Read on until the socket has nothing more (see read_reply()).
                if (whole_status_line_ && !status_line_read(o.result)) continue;
                o.result = static_cast<std::int32_t>(got_);
            } else if (o.failed == failed_step::none && got_ > 0) {
                o.result = static_cast<std::int32_t>(got_);  // closed after part of the status line
            }
            return finish(o);
        }
        await(s == tls_status::want_read ? EPOLLIN : EPOLLOUT);
        if (!tls_->has_pending()) return;
    }
}
#else
void exchange_machine::advance_handshake(clock::time_point) {}
void exchange_machine::advance_tls_send(clock::time_point) {}
void exchange_machine::advance_tls_reply() {}
#endif

void run_to_end(exchange_machine& m, int cancel_fd) {
    m.start(steady::now());
    while (!m.done()) {
        const exchange_wait& w = m.wait();
        if (int err = wait_until(w.fd, static_cast<short>(w.events), w.deadline, cancel_fd)) {
            m.abort(err);
        } else {
            m.on_ready(w.events, steady::now());
        }
    }
}

}  // namespace velmora_detail
