// An in-process collector on a loopback port, for tests.
//
// It listens as soon as it is constructed (the port is ready when the
// constructor returns), serves connections one at a time on its own thread,
// records every request it reads, and stops and joins in its destructor.
#ifndef VELMORA_TEST_FAKE_COLLECTOR_H
#define VELMORA_TEST_FAKE_COLLECTOR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/request.h"

namespace velmora_test {

enum class behaviour {
    reply,                // read the request, send `reply`, close
    reply_keep_open,      // read the request, send `reply`, wait for the client to close
    reply_byte_by_byte,   // read the request, send `reply` one byte every millisecond, close
    silent,               // accept and never answer; connections close when the collector stops
    close_without_reply,  // read the request and close
    reset_while_reading,  // read `reset_after` bytes, then reset the connection
    reset_after_request,  // read the whole request, then reset the connection
    slow_reader,          // reads 64 KiB a millisecond at most (for 60 s at most), never answers
    reply_first,          // send `reply` at once, read the request, wait for the client to close
};

struct collector_options {
    behaviour mode = behaviour::reply;
    std::string reply = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok";
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::size_t reset_after = 4096;
};

class fake_collector {
public:
    explicit fake_collector(collector_options options = {});
    ~fake_collector();
    fake_collector(const fake_collector&) = delete;
    fake_collector& operator=(const fake_collector&) = delete;

    std::uint16_t port() const { return port_; }
    // host is the listening address, so requests name it in their Host line.
    velmora_detail::endpoint endpoint() const { return {options_.address.c_str(), port_}; }

    // The requests read so far, each whole as it arrived (for modes that read).
    std::vector<std::string> requests() const;
    // Waits until `n` requests were read or `limit` passed; true if they were.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
    std::size_t connections_accepted() const { return accepted_.load(); }

private:
    void serve();
    void handle(int fd);

    collector_options options_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::vector<int> held_;  // silent connections, closed on stop
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port bound by this process but not listening: a connection to it
// is refused, and no other socket can take the port while this one lives.
class closed_port {
public:
    closed_port();
    ~closed_port();
    closed_port(const closed_port&) = delete;
    closed_port& operator=(const closed_port&) = delete;

    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Reads one request of the collector format from `fd` (head up to the blank
// line, Content-Length body bytes, then the two trailing line feeds) within
// `limit`; returns what was read, complete or not.
std::string read_request(int fd, std::chrono::milliseconds limit);

// Writes all of `data` to `fd` (without SIGPIPE), giving up on an error.
void send_all(int fd, const std::string& data);

// Descriptors open in this process.
std::size_t open_descriptors();

}  // namespace velmora_test

#endif
