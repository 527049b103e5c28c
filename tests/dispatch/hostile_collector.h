// A collector that misbehaves on purpose, for the dispatcher's tests: one
// in-process server on an ephemeral loopback port, one thread driving every
// connection with poll(), so that slow replies to many exchanges at once
// cost no thread each.  The destructor stops and joins it, closing every
// connection it holds.
#ifndef VELMORA_TEST_HOSTILE_COLLECTOR_H
#define VELMORA_TEST_HOSTILE_COLLECTOR_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/request.h"

namespace velmora_test {

enum class hostile_mode {
    status,        // answer `status` at once, close
    byte_by_byte,  // answer 200, one byte each `byte_delay`, close
    reset_mid_status,  // send the first `reset_after` bytes of a 200 reply, then reset
    every_nth,     // answer 503 to every `nth` request (the nth, 2nth, ...), 200 to the rest
    silent,        // read the request, never answer (until the mode changes or the stop)
    slow_accept,   // accept one connection per `accept_delay`, then answer 200
};

struct hostile_settings {
    hostile_mode mode = hostile_mode::status;
    int status = 200;
    std::chrono::milliseconds byte_delay{1};
    std::size_t reset_after = 10;  // "HTTP/1.1 2"
    unsigned nth = 20;
    std::chrono::milliseconds accept_delay{100};
    std::string extra_headers;  // each ending in "\r\n"
};

class hostile_collector {
public:
    explicit hostile_collector(hostile_settings s = {});
    ~hostile_collector();
    hostile_collector(const hostile_collector&) = delete;
    hostile_collector& operator=(const hostile_collector&) = delete;

    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }

    // For the requests read from now on; releases silent connections.
    void set(hostile_settings s);
    // The whole reply to a request answered with `status`.
    static std::string reply(int status, const std::string& extra_headers = "");

    std::size_t request_count() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
    // The "seq" property of each request read, in arrival order (-1 when
    // the body could not be read).
    std::vector<int> seqs() const;

private:
    struct connection;
    void run();

    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    hostile_settings settings_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::uint64_t served_ = 0;  // requests read, counting for every_nth
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace velmora_test

#endif
