// Test helpers: a raw loopback client, and a collector server on its own thread.
#ifndef VELMORA_TEST_COLLECTOR_CLIENT_H
#define VELMORA_TEST_COLLECTOR_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "time_scale.h"

namespace velmora_test {

using steady = std::chrono::steady_clock;

// A blocking client socket connected to 127.0.0.1:port; closed on destruction.
class client {
public:
    explicit client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Sends what it can; false once the collector no longer takes bytes
    // (it may close early).
    bool send(const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Everything the peer sends until it closes, or until `limit` passed
    // (by default 5 s, scaled for slower builds).
    std::string read_all(std::chrono::milliseconds limit = scaled(std::chrono::milliseconds(5000))) {
        auto deadline = steady::now() + limit;
        std::string out;
        char buf[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
            if (left <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Sends `data` on a thread while reading the reply here: a collector that
    // refuses early may stop reading before the client has sent everything.
    std::string exchange(const std::string& data) {
        std::thread sender([&] { send(data); });
        std::string reply = read_all();
        ::shutdown(fd_, SHUT_RDWR);  // unblocks the sender if it is still sending
        sender.join();
        return reply;
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A collector on an ephemeral loopback port, run() on its own thread,
// recording what it decodes and refuses and its lines about the page; stopped
// and joined on destruction.
class running_collector {
public:
    explicit running_collector(velmora_collector::server_options o = options())
        : server_(std::move(o), [this](const velmora_collector::event& e) { record(e); },
                  [this](const velmora_collector::rejection& r) { record(r); },
                  [this](const std::string& line) { record(line); }),
          thread_([this] { served_ = server_.run(); }) {}
    ~running_collector() { stop(); }

    static velmora_collector::server_options options() {
        velmora_collector::server_options o;
        o.port = 0;
        return o;
    }

    // The same with the page on an ephemeral loopback port.
    static velmora_collector::server_options with_page() {
        auto o = options();
        o.ui.emplace();
        o.ui->port = 0;
        return o;
    }

    std::uint16_t port() const { return server_.port(); }
    std::uint16_t ui_port() const { return server_.ui_port(); }
    const velmora_collector::server& server() const { return server_; }

    // Stops the server and waits for run() to return; returns the events it counted.
    std::size_t stop() {
        server_.stop();
        return join();
    }
    // Waits for run() to return on its own.
    std::size_t join() {
        if (thread_.joinable()) thread_.join();
        return served_;
    }

    std::vector<velmora_collector::event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<velmora_collector::rejection> rejections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rejections_;
    }
    bool wait_for_rejections(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return rejections_.size() >= n; });
    }
    std::vector<std::string> notices() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    bool wait_for_notices(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return notices_.size() >= n; });
    }

private:
    void record(const velmora_collector::event& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        changed_.notify_all();
    }
    void record(const velmora_collector::rejection& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        rejections_.push_back(r);
        changed_.notify_all();
    }
    void record(const std::string& notice) {
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.push_back(notice);
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<velmora_collector::event> events_;
    std::vector<velmora_collector::rejection> rejections_;
    std::vector<std::string> notices_;
    velmora_collector::server server_;
    std::size_t served_ = 0;
    std::thread thread_;
};

}  // namespace velmora_test

#endif
