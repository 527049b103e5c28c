// One exchange run both ways, for the tables that hold the machine to the
// blocking exchange: exchange() with its one-socket poll, and the same
// arguments as an exchange_machine on an exchange_loop.
#ifndef VELMORA_TEST_EXCHANGE_PAIR_H
#define VELMORA_TEST_EXCHANGE_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "delivery/exchange_machine.h"
#include "delivery/request.h"
#include "dispatch/exchange_loop.h"

namespace velmora_test {

// Runs the same exchange through two implementations and records what came out, so that a table
// can compare them. Both runners take the same endpoint, limit, body and optional cancel
// descriptor, and both fill this struct with the outcome, the reply bytes and the time taken. The
// blocking one calls exchange() directly; the looped one hands a machine to a loop and collects
// the result in a completion callback. The two classes below supply conditions for such runs: a
// peer that stays silent, and a descriptor that becomes readable on a timer.
struct ran {
    velmora_detail::exchange_outcome o;
    std::string reply;
    std::chrono::steady_clock::duration elapsed{};
};

// The failed step is cast to int so that it prints as a number; elapsed is left out.
inline std::ostream& operator<<(std::ostream& os, const ran& r) {
    return os << "{failed " << static_cast<int>(r.o.failed) << ", error " << r.o.error << ", result " << r.o.result
              << ", tls_error " << r.o.tls_error << ", verify " << r.o.tls_verify << ", reply \"" << r.reply << "\"}";
}

// Throws when resolve() reports failure, so a caller never goes on with the zeroed address.
inline sockaddr_in address_of(const velmora_detail::endpoint& to) {
    sockaddr_in a{};
    velmora_detail::exchange_outcome o;
    if (!velmora_detail::resolve(to, a, o)) throw std::runtime_error("resolve");
    return a;
}

inline ran run_blocking(const velmora_detail::endpoint& to, std::chrono::milliseconds limit,
                        const std::string& body, int cancel_fd = -1) {
    // The options hold a pointer to this local, so it has to stay in scope until exchange()
    // returns.
    sockaddr_in a = address_of(to);
    velmora_detail::exchange_options xo;
    xo.address = &a;
    xo.cancel_fd = cancel_fd;
    ran r;
    xo.reply = &r.reply;
    // Started after the address is resolved, so elapsed covers the exchange alone.
    auto start = std::chrono::steady_clock::now();
    r.o = velmora_detail::exchange(to, limit, body.data(), static_cast<std::int32_t>(body.size()), nullptr, 1, xo);
    r.elapsed = std::chrono::steady_clock::now() - start;
    return r;
}

inline ran run_looped(const velmora_detail::endpoint& to, std::chrono::milliseconds limit, const std::string& body,
                      int cancel_fd = -1) {
    velmora_detail::exchange_loop loop(cancel_fd);
    ran r;
    bool completed = false;
    auto start = std::chrono::steady_clock::now();
    // The loop takes ownership of the machine, while the body is passed as a bare pointer into the
    // caller's string, which outlives the drain below.
    loop.add(std::make_unique<velmora_detail::exchange_machine>(to, address_of(to), limit, body.data(),
                                                                static_cast<std::int32_t>(body.size()), nullptr, 1),
             [&](velmora_detail::exchange_machine& m) {
                 r.o = m.outcome();
                 // Copied into r, which is returned after the loop and its machine are gone.
                 r.reply = std::string(m.reply());
                 completed = true;
             });
    // A generous bound beyond the exchange's own limit: 1500 ms gives 6 s plus 5 s, so 11 s after
    // start. If the callback has not run by the time drain returns, the flag turns that into an
    // exception instead of an empty result.
    loop.drain(start + limit * 4 + std::chrono::seconds(5));
    r.elapsed = std::chrono::steady_clock::now() - start;
    if (!completed) throw std::runtime_error("the loop did not complete the exchange");
    return r;
}

// A listener that never accepts, with room for thousands in its queue: the
// kernel completes every connect and takes the request; no reply ever comes.
class mute_listener {
public:
    mute_listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The port in a is still zero at bind, so the kernel picks a free one and getsockname
        // writes it back into a. The chain stops at the first failing call, which leaves that
        // call's errno for the message.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error(std::string("mute listener: ") + std::strerror(errno));
        port_ = ntohs(a.sin_port);
    }
    ~mute_listener() { ::close(fd_); }
    mute_listener(const mute_listener&) = delete;
    mute_listener& operator=(const mute_listener&) = delete;
    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A descriptor that turns readable `after` its construction and stays so (a
// timerfd): a cancel descriptor with no thread behind it.
class cancel_after {
public:
    explicit cancel_after(std::chrono::milliseconds after) {
        fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("timerfd_create");
        itimerspec t{};
        t.it_value.tv_sec = after.count() / 1000;
        // Only the remainder goes here, as tv_nsec must stay below one billion: 1500 ms becomes 1
        // s and 500000000 ns. The interval stays zero, so the timer fires once.
        t.it_value.tv_nsec = (after.count() % 1000) * 1000000;
        ::timerfd_settime(fd_, 0, &t, nullptr);
    }
    ~cancel_after() { ::close(fd_); }
    cancel_after(const cancel_after&) = delete;
    cancel_after& operator=(const cancel_after&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace velmora_test

#endif
