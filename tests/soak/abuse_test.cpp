// The local collector under abuse, run in a child process so that its memory
// can be read from /proc: idle connections and a slow client must not keep a
// normal client from being served, oversized requests get 413, and what the
// collector holds stays within its limits.  Times and peak RSS are printed;
// only generous liveness and sanity bounds are asserted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "collector.h"
#include "delivery/request.h"
#include "reporting/payload.h"
#include "server.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using property_map = std::map<std::string, std::string>;

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

velmora_collector::server* child_server = nullptr;

void stop_child_server(int) {
    if (child_server != nullptr) child_server->stop();
}

// velmora-collector's default options on an ephemeral loopback port, served
// by a child process until this object goes.
class collector_process {
public:
    collector_process() {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            serve(ready[1]);  // does not return
        }
        ::close(ready[1]);
        // The port, then the end of the pipe: the child has closed its end,
        // so its descriptors are only the collector's from here on.
        std::uint16_t port = 0;
        char more = 0;
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &port, sizeof port) == sizeof port &&
            ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &more, 1) == 0)
            port_ = port;
        ::close(ready[0]);
        if (port_ == 0) {
            stop();
            throw std::runtime_error("the collector process did not start");
        }
    }
    ~collector_process() { stop(); }
    collector_process(const collector_process&) = delete;
    collector_process& operator=(const collector_process&) = delete;

    std::uint16_t port() const { return port_; }

    // A "Vm..." line of the child's /proc status, in KiB (0 if absent).
    std::size_t status_kib(const char* field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        const std::string key = std::string(field) + ":";
        while (std::getline(in, line))
            if (line.compare(0, key.size(), key) == 0) return std::stoul(line.substr(key.size()));
        return 0;
    }

    // Descriptors the child holds open.
    std::size_t descriptors() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    // Waits up to `limit` until the child holds at least `n` descriptors.
    bool wait_for_descriptors(std::size_t n, std::chrono::milliseconds limit) const {
        auto deadline = steady::now() + limit;
        while (descriptors() < n) {
            if (steady::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    [[noreturn]] static void serve(int ready) {
        try {
            velmora_collector::server_options o;
            o.port = 0;
            velmora_collector::server s(o, nullptr);
            child_server = &s;
            struct sigaction sa{};
            sa.sa_handler = stop_child_server;
            ::sigaction(SIGTERM, &sa, nullptr);
            std::uint16_t port = s.port();
            if (::write(ready, &port, sizeof port) != sizeof port) ::_exit(3);
            ::close(ready);
            s.run();
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = steady::now() + 5s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (steady::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

const property_map minimal{{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}};

std::string gz(std::string s) {
    velmora::gzip(s);
    return s;
}

// The library's request for `properties`, as post_event would send it.
std::string library_request(std::uint16_t port, property_map properties) {
    std::string payload;
    velmora_detail::build_payload(properties, payload);
    std::int32_t length = velmora::gzip(payload);
    const velmora_detail::endpoint to{"127.0.0.1", port};
    return velmora_detail::request_bytes({&to, nullptr, 1, length}, payload.data());
}

std::string head_with_length(std::size_t length) {
    return "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: 127.0.0.1\nContent-Type: text/plain\nContent-Length: " +
           std::to_string(length) + "\n\n";
}

// One event through the library's path, as post_event sends it.
std::int32_t post_minimal(std::uint16_t port) {
    property_map p = minimal;
    std::string payload;
    velmora_detail::build_payload(p, payload);
    std::int32_t length = velmora::gzip(payload);
    return velmora_detail::post_to({"127.0.0.1", port}, 5000ms, payload.data(), length, nullptr, 1);
}

const std::int32_t ok_size = static_cast<std::int32_t>(velmora_collector::reply_bytes(200, "ok").size());

// Far above what the collector needs with its default limits (a few MiB
// per connection at most), far below what a leak per connection would take.
constexpr std::size_t sanity_kib = 2u << 20;  // 2 GiB

TEST(CollectorUnderAbuse, IdleConnectionsAndASlowClientDoNotHoldUpANormalOne) {
    collector_process collector;
    const std::size_t start_kib = collector.status_kib("VmRSS");
    const std::size_t start_fds = collector.descriptors();

    constexpr std::size_t idle_count = 200;
    std::vector<std::unique_ptr<velmora_test::client>> idle;
    for (std::size_t i = 0; i < idle_count; ++i) idle.push_back(std::make_unique<velmora_test::client>(collector.port()));
    ASSERT_TRUE(collector.wait_for_descriptors(start_fds + idle_count, 5s))
        << "the collector did not accept them all: it holds " << collector.descriptors() << " descriptors, "
        << start_fds << " at start";

    // A byte every 100 ms of a real request: it would take half a minute.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> slow_sent{0};
    std::thread slow([&] {
        velmora_test::client c(collector.port());
        const std::string request = library_request(collector.port(), minimal);
        for (std::size_t i = 0; i < request.size() && !stop; ++i) {
            if (!c.send(request.substr(i, 1))) break;
            slow_sent = i + 1;
            std::this_thread::sleep_for(100ms);
        }
    });
    struct joiner {
        std::atomic<bool>& stop;
        std::thread& t;
        ~joiner() {
            stop = true;
            t.join();
        }
    } join_slow{stop, slow};
    for (auto deadline = steady::now() + 5s; slow_sent < 3 && steady::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(slow_sent, 3u);

    // Normal posts over two seconds, while the slow client goes on: each is
    // served, and quickly (5 s is a liveness bound, not a speed goal).
    constexpr int normal_posts = 20;
    const std::size_t slow_before = slow_sent;
    double worst = 0, total = 0;
    for (int i = 0; i < normal_posts; ++i) {
        const auto start = steady::now();
        EXPECT_EQ(post_minimal(collector.port()), ok_size) << "post " << i;
        const double s = seconds_since(start);
        worst = std::max(worst, s);
        total += s;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(worst, 5.0);
    EXPECT_GT(slow_sent, slow_before) << "the slow client was not still sending";

    const std::size_t hwm = collector.status_kib("VmHWM");
    std::printf("abuse: %zu idle connections + 1 slow client (%zu bytes sent): %d normal posts served, "
                "mean %.2f ms, worst %.2f ms; collector RSS %zu KiB at start, peak %zu KiB\n",
                idle_count, slow_sent.load(), normal_posts, 1000 * total / normal_posts, 1000 * worst, start_kib, hwm);
    EXPECT_LT(hwm, sanity_kib);
}

TEST(CollectorUnderAbuse, OversizedRequestsGet413AndMemoryStaysBounded) {
    collector_process collector;
    const std::uint16_t port = collector.port();
    const std::size_t start_kib = collector.status_kib("VmRSS");
    constexpr std::size_t max_body = velmora_collector::limits{}.max_body;
    constexpr std::size_t max_head = velmora_collector::limits{}.max_head;
    constexpr std::size_t max_payload = velmora_collector::limits{}.max_payload;

    std::string endless_head = "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: 127.0.0.1\n";
    while (endless_head.size() < (4u << 20)) endless_head += "X-Pad: " + std::string(1000, 'p') + "\n";
    std::string long_line = "POST /zqt.fcgi?tp=1&" + std::string(1u << 20, 'q');
    // Zeros far beyond max_payload, in a body well within max_body.
    std::string bomb = gz(std::string(64u << 20, '\0'));
    const struct {
        const char* name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"4 MiB of header lines", endless_head, "head larger than the limit of " + std::to_string(max_head) + " bytes"},
        {"a 1 MiB request line", long_line, "head larger than the limit of " + std::to_string(max_head) + " bytes"},
        {"Content-Length beyond max_body, body sent", head_with_length(2 * max_body) + std::string(2 * max_body, 'b'),
         "Content-Length " + std::to_string(2 * max_body) + " is larger than the limit of " +
             std::to_string(max_body) + " bytes"},
        {"Content-Length of 2^63", "POST /zqt.fcgi?tp=1 HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 9223372036854775808\n\n",
         "Content-Length 9223372036854775808 is larger than the limit of " + std::to_string(max_body) + " bytes"},
        {"a gzip body inflating past max_payload", head_with_length(bomb.size()) + bomb + "\n\n",
         "body inflates to more than the limit of " + std::to_string(max_payload) + " bytes"},
    };
    ASSERT_LT(bomb.size(), max_body);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora_test::client client(port);
        EXPECT_EQ(client.exchange(c.bytes), velmora_collector::reply_bytes(413, c.reason));
    }
    const std::size_t after_413_kib = collector.status_kib("VmHWM");

    // A payload of max_payload bytes made of the shortest distinct custom
    // fields: the most entries a decoded event can hold.
    std::string payload;
    {
        property_map p = minimal;
        velmora_detail::build_payload(p, payload);
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::size_t fields = 0;
    for (std::size_t n = 0; payload.size() + 9 < max_payload; ++n, ++fields) {
        payload += "&a_";
        for (std::size_t v = n; ; v /= 62) {
            payload += digits[v % 62];
            if (v < 62) break;
        }
        payload += '=';
    }
    const std::string packed = gz(payload);
    {
        velmora_test::client client(port);
        EXPECT_EQ(client.exchange(head_with_length(packed.size()) + packed + "\n\n"),
                  velmora_collector::reply_bytes(200, "ok"));
    }
    const std::size_t after_decode_kib = collector.status_kib("VmHWM");

    // 64 connections, each holding a body of max_body bytes at the same time
    // (not gzip: each is refused with 400 once complete).
    constexpr std::size_t holders = 64;
    const std::string body(max_body, 'b');
    std::vector<std::unique_ptr<velmora_test::client>> full;
    for (std::size_t i = 0; i < holders; ++i) {
        full.push_back(std::make_unique<velmora_test::client>(port));
        ASSERT_TRUE(full.back()->send(head_with_length(max_body) + body.substr(1)));
    }
    for (auto& c : full) {
        c->send(body.substr(0, 1) + "\n\n");
        EXPECT_EQ(c->read_all().rfind("HTTP/1.1 400 ", 0), 0u);
    }
    full.clear();
    const std::size_t after_bodies_kib = collector.status_kib("VmHWM");

    // Still serving normally afterwards.
    EXPECT_EQ(post_minimal(port), ok_size);
    std::printf("abuse: collector RSS %zu KiB at start; peak %zu KiB after the 413 cases, %zu KiB after decoding "
                "%zu custom fields (%zu-byte payload), %zu KiB after %zu connections held a %zu-byte body each\n",
                start_kib, after_413_kib, after_decode_kib, fields, payload.size(), after_bodies_kib, holders,
                max_body);
    EXPECT_LT(after_bodies_kib, sanity_kib);
}

}  // namespace
