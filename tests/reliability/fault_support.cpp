/*
 * Provides a loopback listener that stops taking connections, and a timed call of post_to that
 * captures what it prints. The full_listener constructor fills the accept queue with connections
 * that nothing accepts, and queue_full then waits until the kernel reports the queue as full.
 * Check queue_full before timing a call, or the connection may still get through.
 */
#include "fault_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace velmora_test {

namespace {

using steady = std::chrono::steady_clock;

// The reason comes from errno, which must still hold the error of the failed call.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The port stays 0, so bind picks a free one; the constructor reads it back through bound_port
// before connecting the fillers.
sockaddr_in loopback_any_port() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    return ntohs(addr.sin_port);
}

}  // namespace

full_listener::full_listener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    sockaddr_in addr = loopback_any_port();
    // With a backlog of 0, a single queued connection already exceeds the limit.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0) {
        ::close(listener_);
        fail("bind/listen");
    }
    port_ = bound_port(listener_);
    addr.sin_port = htons(port_);
    // Non-blocking: once the queue is full the second filler may itself hang
    // in SYN_SENT, which is fine; it only has to keep the queue occupied.
    for (int& fd : fillers_) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) fail("socket");
        // A non-blocking connect normally reports EINPROGRESS while the handshake is under way, so
        // only other errors count as failure.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
            fail("connect");
    }
}

full_listener::~full_listener() {
    for (int fd : fillers_)
        if (fd >= 0) ::close(fd);
    ::close(listener_);
}

bool full_listener::queue_full() const {
    // For a listener, TCP_INFO reports the accept queue's length in
    // tcpi_unacked and its limit in tcpi_sacked; the kernel drops SYNs once
    // the length exceeds the limit.
    auto deadline = steady::now() + std::chrono::seconds(2);
    // The fillers' handshakes may finish after the constructor returns, hence the polling. With
    // one connection queued and a limit of 0, the test 1 > 0 succeeds.
    do {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
        if (info.tcpi_unacked > info.tcpi_sacked) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (steady::now() < deadline);
    return false;
}

// Capture starts before the clock and is read after it stops, so its cost stays out of elapsed.
// GoogleTest allows one stderr capture at a time, so callers must not have one open.
timed_call timed_post(const velmora_detail::endpoint& to, const std::string& body,
                      const char* forward_ip, std::int32_t tp) {
    testing::internal::CaptureStderr();
    auto start = steady::now();
    std::int32_t r = velmora_detail::post_to(to, velmora_detail::step_limit, body.data(),
                                             static_cast<std::int32_t>(body.size()), forward_ip, tp);
    auto elapsed = steady::now() - start;
    return {r, testing::internal::GetCapturedStderr(), elapsed};
}

double seconds(std::chrono::steady_clock::duration d) {
    // The floating-point duration keeps fractions: 10500 ms gives 10.5.
    return std::chrono::duration<double>(d).count();
}

}  // namespace velmora_test
