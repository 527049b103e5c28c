// Peers and probes for tests of one exchange: a listener that answers a
// connect only after the client's SYN is retransmitted, the TIME_WAIT
// entries a finished connection left, and an exchange cancelled midway.
#ifndef VELMORA_TEST_EXCHANGE_PEERS_H
#define VELMORA_TEST_EXCHANGE_PEERS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "delivery/request.h"

namespace velmora_detail {

// The step's name in test messages.
inline void PrintTo(failed_step s, std::ostream* os) {
    static const char* const names[] = {"none", "invalid", "resolve", "socket", "connect",
                                        "send", "receive", "read", "cancelled", "tls"};
    *os << names[static_cast<int>(s)];
}

}  // namespace velmora_detail

namespace velmora_test {

// A loopback listener whose accept queue is full when it is made, so that
// the kernel drops a client's SYN and the client's connect waits for its
// retransmission (1 s later on Linux).  After `after`, it either frees the
// queue and accepts the next connection (then_accept: the retransmitted SYN
// completes the connect, and the connection is held unread until the
// destructor), or closes the listener (then_close: the retransmitted SYN is
// answered with a reset, and the connect fails after its wait).
class late_listener {
public:
    enum action { then_accept, then_close };
    late_listener(action what, std::chrono::milliseconds after);
    ~late_listener();
    late_listener(const late_listener&) = delete;
    late_listener& operator=(const late_listener&) = delete;

    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }
    // True once the accept queue is full (waits up to 2 s).
    bool queue_full() const;
    // Waits up to `limit` for the connection accepted after the delay; true
    // with the time it was accepted.
    bool accepted(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point& at) const;

private:
    void run(action what, std::chrono::milliseconds after);

    int listener_ = -1;
    int fillers_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    int held_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool accepted_ = false;
    std::chrono::steady_clock::time_point accepted_at_{};
    std::thread thread_;
};

// Connections to `port` on loopback in TIME_WAIT, on the client's side (their
// remote port is `port`), from /proc/net/tcp.
std::size_t client_time_waits(std::uint16_t port);

struct cancelled_call {
    velmora_detail::exchange_outcome outcome;
    std::chrono::steady_clock::duration elapsed;
};

// exchange() to `to` with the library's step limit and a cancel descriptor
// made readable `after` into the call.
cancelled_call exchange_cancelled_after(const velmora_detail::endpoint& to, const std::string& body,
                                        std::chrono::milliseconds after);

}  // namespace velmora_test

#endif
