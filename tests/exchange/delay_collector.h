// A collector on a loopback port that serves many connections at once and
// answers each one a fixed delay after its request arrived: concurrency
// shows without a slow link.  One thread with an epoll set, started by the
// constructor (the port listens when it returns), signals blocked in it,
// stopped and joined by the destructor.
//
// With `hold_until_open` > 0 no reply goes out until that many connections
// have been open at once (or `hold_limit` has passed since the first one
// arrived): a test of concurrency then sees what the client did, not how
// fast this thread accepted on a busy machine.
#ifndef VELMORA_TEST_DELAY_COLLECTOR_H
#define VELMORA_TEST_DELAY_COLLECTOR_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "delivery/request.h"

namespace velmora_test {

class delay_collector {
public:
    explicit delay_collector(std::chrono::milliseconds delay,
                             std::string reply = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
                             std::size_t hold_until_open = 0,
                             std::chrono::milliseconds hold_limit = std::chrono::seconds(5));
    ~delay_collector();
    delay_collector(const delay_collector&) = delete;
    delay_collector& operator=(const delay_collector&) = delete;

    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }
    // Requests read whole and answered.
    std::size_t answered() const { return answered_.load(); }
    // The most connections open at once, and how many are open now.
    std::size_t most_open() const { return most_open_.load(); }
    std::size_t open_now() const { return open_.load(); }

private:
    void serve();

    std::chrono::milliseconds delay_;
    std::string reply_;
    std::size_t hold_until_open_;
    std::chrono::milliseconds hold_limit_;
    int listener_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::size_t> most_open_{0};
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

}  // namespace velmora_test

#endif
