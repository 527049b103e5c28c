// One exchange with the collector as a state machine that never blocks.
//
// The machine does the work of exchange(): connect, send the request, wait
// for the reply, read it once, close (abortively once a reply was read), in a
// TLS build inside TLS when the library speaks it.  It makes each system call
// only when its socket is ready, and says what it waits for next; a driver
// (the one-socket poll of exchange(), or exchange_loop for many at once)
// does the waiting.  Its outcome and reply bytes are exchange()'s for the
// same peer: same bytes on the wire, same failed step, error and result.
// The dispatcher asks for one difference (read_whole_status_line()): a
// reply that arrives in pieces is read until its status line is whole.
//
// Contract for drivers:
//  - start(now) once; then, while !done(), wait for wait().events on
//    wait().fd until wait().deadline, and call on_ready() when the socket is
//    ready (any event, an error or hang-up too: the next call tells), or
//    on_timeout() once the deadline has passed.  wait() may change after
//    every call (the events, and the deadline: each step has its own).
//    Before it waits again for the same readiness, the machine has made its
//    system call until EAGAIN, so an edge-triggered driver misses nothing.
//  - abort(error) ends it at once with the current step failed with `error`
//    (ECANCELED: cancelled).  Valid in any state, also before start().
//  - Once done(), outcome() and reply() hold; the socket is still open until
//    close() or the destructor (a driver that registered it removes it from
//    its poll set first).
//  - One thread at a time; no threads, no signals, no allocation after the
//    constructor apart from TLS's own.  Not movable: TLS keeps its address.
#ifndef VELMORA_EXCHANGE_MACHINE_H
#define VELMORA_EXCHANGE_MACHINE_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "request.h"
#include "tls_choices.h"

namespace velmora_detail {

class tls_connection;

// What a machine waits for: `events` (EPOLLIN or EPOLLOUT, which equal
// POLLIN and POLLOUT) on `fd`, until `deadline`.
struct exchange_wait {
    int fd = -1;
    std::uint32_t events = 0;
    std::chrono::steady_clock::time_point deadline{};
};

class exchange_machine {
public:
    using clock = std::chrono::steady_clock;

    // The request for `to` (its Host header, and in TLS the name the server
    // must prove) with `body` of `length` bytes, `forward_ip` (may be null)
    // and `tp`, built now by write_request; `address` is where to connect:
    // an AF_INET6 address, or else an AF_INET one, of `address_length`
    // bytes (copied; larger than sockaddr_storage is refused as invalid).
    // Each step may take `limit`.  Arguments exchange() would refuse make a
    // machine that is done at once, failed_step::invalid with EINVAL.  `to`
    // is copied.
    exchange_machine(const endpoint& to, const sockaddr* address, socklen_t address_length,
                     std::chrono::milliseconds limit, const char* body, std::int32_t length,
                     const char* forward_ip, std::int32_t tp);
    // An IPv4 address.
    exchange_machine(const endpoint& to, const sockaddr_in& address, std::chrono::milliseconds limit,
                     const char* body, std::int32_t length, const char* forward_ip, std::int32_t tp)
        : exchange_machine(to, reinterpret_cast<const sockaddr*>(&address), sizeof address, limit, body,
                           length, forward_ip, tp) {}
    ~exchange_machine();
    exchange_machine(const exchange_machine&) = delete;
    exchange_machine& operator=(const exchange_machine&) = delete;

    // Creates the socket and connects; sends what the socket takes at once
    // only if the connect completed at once (else it waits for writability).
    void start(clock::time_point now);
    // The socket had `events` (as epoll or poll gave them; not needed for
    // the next step, which the system calls tell).
    void on_ready(std::uint32_t events, clock::time_point now);
    // Fails the current step with ETIMEDOUT when `now` is past its deadline;
    // does nothing before it.
    void on_timeout(clock::time_point now);
    // Fails the current step with `error` (ECANCELED: failed_step::cancelled).
    void abort(int error);
    // Before start(): the reply is read until its first line feed (the
    // whole status line), not once.
    void read_whole_status_line() noexcept { whole_status_line_ = true; }
    // Before start(): the choices its TLS connection is made with (TLS
    // builds, when the library speaks TLS; the defaults otherwise).
    void use_tls(const tls_choices& how) noexcept { tls_choices_ = how; }

    bool done() const noexcept { return phase_ == phase::done; }
    const exchange_wait& wait() const noexcept { return wait_; }
    const exchange_outcome& outcome() const noexcept { return outcome_; }
    // The reply bytes read (those of the one read, or the status line's
    // reads) when outcome().result > 0, else empty.
    std::string_view reply() const noexcept;
    // The request exactly as it goes out.
    std::string_view request() const noexcept { return {buffer_.get(), request_size_}; }

    // Ends TLS (its tickets pooled when sound) and closes the socket, abortively
    // after a reply.  Idempotent; the destructor calls it.
    void close() noexcept;

private:
    enum class phase { idle, send, reply, handshake, tls_send, tls_reply, done };

    void advance_send(clock::time_point now);
    void await_reply(clock::time_point now);
    void read_reply();
    bool status_line_read(ssize_t fresh) const noexcept;
    void finish(const exchange_outcome& o);
    void await(std::uint32_t events) noexcept { wait_.events = events; }
    void restart_clock(clock::time_point now) noexcept { wait_.deadline = now + limit_; }
    // TLS builds only.
    void advance_handshake(clock::time_point now);
    void advance_tls_send(clock::time_point now);
    void advance_tls_reply();

    std::string host_;
    endpoint to_;
    sockaddr_storage address_{};
    socklen_t address_length_ = 0;
    std::chrono::milliseconds limit_;
    std::unique_ptr<char[]> buffer_;  // the request, then the reply
    std::size_t request_size_ = 0;
    std::size_t sent_ = 0;
    std::size_t read_limit_ = 0;
    std::size_t got_ = 0;  // reply bytes read so far
    phase phase_ = phase::idle;
    bool connecting_ = false;  // the connect may still be in progress
    bool abortive_ = false;    // a reply was read: close without TIME_WAIT
    bool whole_status_line_ = false;
    tls_choices tls_choices_;
    exchange_wait wait_;
    exchange_outcome outcome_;
    struct tls_deleter {
        void operator()(tls_connection* c) const noexcept;
    };
    std::unique_ptr<tls_connection, tls_deleter> tls_;  // TLS builds, when the library speaks TLS
};

// How many exchanges to `to` could start now with a resumed TLS session (a
// ticket in the pool); SIZE_MAX when the library does not speak TLS.
std::size_t resumable_exchanges(const endpoint& to);

// The port of a collector given without one: 443 when the library speaks TLS, else 80.
std::uint16_t default_collector_port() noexcept;

// Drives `m` to its end on the calling thread: one poll at a time, each
// bounded by the machine's deadline and resuming after signals with the time
// left, giving up (cancelled) once `cancel_fd` (when not -1) is readable.
void run_to_end(exchange_machine& m, int cancel_fd);

}  // namespace velmora_detail

#endif
