// An in-process collector on an ephemeral loopback port whose behaviour can
// be switched while it runs, for the dispatcher's tests.  Each connection is
// served on a thread of its own (so that silent connections do not hold up
// others); every thread is joined by the destructor.
//
// Refusing keeps the port: a socket bound to it (not listening) holds it
// while the listener is closed, so no other socket of the machine can take
// it meanwhile.  Only the accept thread opens and closes the listener, so
// nothing closes a descriptor that thread may be waiting on; set() returns
// once the accept thread has applied the change.
#ifndef VELMORA_TEST_SWITCH_COLLECTOR_H
#define VELMORA_TEST_SWITCH_COLLECTOR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/request.h"

namespace velmora_test {

enum class collector_mode {
    answer,         // read the request, send reply(), close
    refuse,         // not listening: connections are refused
    silent,         // accept, read, never answer (until the mode changes or the collector stops)
    close_silently, // read the request, close without a reply
    not_http,       // read the request, answer bytes that are not HTTP
    deaf,           // accept, never read nor answer (until the mode changes or the collector stops)
};

class switch_collector {
public:
    switch_collector();
    ~switch_collector();
    switch_collector(const switch_collector&) = delete;
    switch_collector& operator=(const switch_collector&) = delete;

    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }

    // Switches the behaviour for connections accepted from now on; `reply` is
    // the whole reply for answer (default 200 OK).
    void set(collector_mode m, std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    static std::string status_reply(int status, const std::string& extra_headers = "");

    // Requests read so far (whole), and their inflated payloads.
    std::vector<std::string> requests() const;
    std::vector<std::string> payloads() const;
    std::size_t request_count() const;
    // Waits until `n` requests were read or `limit` passed.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
    // Connections accepted and not yet closed by the collector (silent ones).
    std::size_t held() const;
    // The most connections open at once so far, and when each was accepted.
    std::size_t most_open() const;
    std::vector<std::chrono::steady_clock::time_point> accept_times() const;

private:
    int listen_now();
    void accept_loop();
    void serve(int fd);

    std::uint16_t port_ = 0;
    int holder_ = -1;    // bound to port_ for the collector's life
    int listener_ = -1;  // the accept thread's own
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    collector_mode mode_ = collector_mode::answer;
    std::string reply_;
    std::uint64_t generation_ = 0;  // bumps on every set(), releasing silent connections
    std::uint64_t applied_ = 0;     // the generation whose listening state the accept thread has made
    bool stopping_ = false;
    std::size_t held_ = 0;
    std::size_t open_ = 0, most_open_ = 0;
    std::vector<std::chrono::steady_clock::time_point> accepted_at_;
    std::vector<std::string> requests_;
    struct handler {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap(bool all);
    std::vector<handler> handlers_;
    std::thread acceptor_;
};

// The value of custom property `name` ("a_<name>=...") in a payload, or "".
std::string payload_value(const std::string& payload, const std::string& key);

}  // namespace velmora_test

#endif
