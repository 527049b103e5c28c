/*
 * Makes TCP connects slow or fail on purpose, counts sockets left in TIME_WAIT and cancels an
 * exchange from a second thread. The late_listener constructor fills its own accept queue, then
 * starts run(), which waits out the delay, empties the queue and either closes the listener or
 * accepts one more connection. mutex_ covers changes to the listener descriptor and the accept
 * result, which the test's thread reads through queue_full() and accepted().
 */
#include "exchange_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora_test {

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("late_listener ") + what + ": " + std::strerror(errno));
}

enum class woke { ready, timeout, stopped };

// Waits up to `limit` for `fd` (none when -1) to be readable, or for `stop` to be.
woke wait_readable(int fd, int stop, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a poll cut short by EINTR resumes with only the time left.
    // Less than a whole millisecond left counts as a timeout.
    auto deadline = steady::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return woke::timeout;
        pollfd p[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
        int rc = ::poll(p, fd < 0 ? 1 : 2, static_cast<int>(left));
        // `stop` wins when both are readable. A poll error other than EINTR is also reported as
        // stopped, which makes run() give up.
        if (rc > 0) return p[0].revents != 0 ? woke::stopped : woke::ready;
        if (rc < 0 && errno != EINTR) return woke::stopped;
    }
}

}  // namespace

late_listener::late_listener(action what, std::chrono::milliseconds after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free port, and getsockname reads it back into addr for the
    // fillers to connect to. On Linux a backlog of 0 still admits one connection: the queue is
    // full when its length exceeds the limit, here 1 > 0.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener_);
        fail("listen");
    }
    port_ = ntohs(addr.sin_port);
    for (int& fd : fillers_) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) fail("socket");
        // A filler whose SYN is dropped stays in progress; on a blocking socket it would hold up
        // the constructor.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
            fail("connect");
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
    thread_ = std::thread([this, what, after] { run(what, after); });
}

late_listener::~late_listener() {
    char b = 0;
    // Nothing reads this byte, so the pipe stays readable and ends whichever wait run() is in or
    // comes to next.
    if (::write(wake_[1], &b, 1) != 1) std::abort();
    thread_.join();
    for (int fd : fillers_)
        if (fd >= 0) ::close(fd);
    if (held_ >= 0) ::close(held_);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

bool late_listener::queue_full() const {
    auto deadline = steady::now() + std::chrono::seconds(2);
    do {
        tcp_info info{};
        socklen_t len = sizeof info;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            // run() closes the listener under the same lock, so the descriptor can't go away
            // between the check and the call.
            if (listener_ < 0 || ::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
        }
        // For a listener: the accept queue's length and its limit.
        if (info.tcpi_unacked > info.tcpi_sacked) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (steady::now() < deadline);
    return false;
}

bool late_listener::accepted(std::chrono::milliseconds limit, steady::time_point& at) const {
    std::unique_lock<std::mutex> lk(mutex_);
    if (!changed_.wait_for(lk, limit, [&] { return accepted_; })) return false;
    at = accepted_at_;
    return true;
}

void late_listener::run(action what, std::chrono::milliseconds after) {
    if (wait_readable(-1, wake_[0], after) != woke::timeout) return;
    std::unique_lock<std::mutex> lk(mutex_);
    // The fillers go first (one of them may itself be waiting to retransmit
    // its SYN), then what they left in the queue.
    for (int& fd : fillers_) {
        ::close(fd);
        fd = -1;
    }
    if (what == then_close) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    for (;;) {
        // The listener is non-blocking, so this fails once the queue is empty and ends the loop.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        ::close(fd);
    }
    // Holding the lock through the next wait would stall queue_full() and accepted() for up to 10
    // s.
    lk.unlock();
    if (wait_readable(listener_, wake_[0], std::chrono::seconds(10)) != woke::ready) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    lk.lock();
    if (fd < 0) return;
    held_ = fd;
    accepted_ = true;
    accepted_at_ = steady::now();
    changed_.notify_all();
}

std::size_t client_time_waits(std::uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    std::size_t n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = remote.find(':');
        if (colon == std::string::npos) continue;
        if (state == "06" && std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == port) ++n;
    }
    return n;
}

cancelled_call exchange_cancelled_after(const velmora_detail::endpoint& to, const std::string& body,
                                        std::chrono::milliseconds after) {
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) throw std::runtime_error("eventfd");
    velmora_detail::exchange_options xo;
    xo.cancel_fd = wake;
    std::thread canceller([wake, after] {
        std::this_thread::sleep_for(after);
        std::uint64_t one = 1;
        if (::write(wake, &one, sizeof one) != sizeof one) std::abort();
    });
    auto start = steady::now();
    cancelled_call c;
    c.outcome = velmora_detail::exchange(to, velmora_detail::step_limit, body.data(),
                                         static_cast<std::int32_t>(body.size()), nullptr, 1, xo);
    // Taken before the join, which waits out the rest of `after` when the exchange ends early. The
    // eventfd is closed only after the join, because the canceller still writes to it.
    c.elapsed = steady::now() - start;
    canceller.join();
    ::close(wake);
    return c;
}

}  // namespace velmora_test
