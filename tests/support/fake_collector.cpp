/*
 * Plays the server end of a request and reply exchange over a real socket, in the manner its
 * options select. The constructor binds and listens before it starts the thread; serve() accepts
 * connections and passes them to handle(), except in silent mode, where they stay open in held_.
 * handle() reads, records the request under mutex_, wakes waiting tests, then replies, drains or
 * just closes. A wake pipe ends the thread, and the destructor joins it before closing what it
 * uses.
 */
#include "fake_collector.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora_test {

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// poll() one descriptor until the deadline; true when it is ready.
bool ready(int fd, short events, steady::time_point deadline) {
    // The time left is worked out again on each pass, so an interrupting signal does not extend
    // the wait. A remainder under 1 ms truncates to 0 and counts as expired.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        // Hang-ups and errors also make rc positive, whatever events asks for; the caller's recv()
        // then reports them.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}


// The body length a complete head announces, or -1 when the head is not complete yet.
long expected_total(const std::string& data) {
    // The result is the size of the whole request, not of the body alone. A first line of 15
    // characters followed by "Content-Length: 5" puts the blank line at offset 33, so the total is
    // 33 + 2 + 5 + 2 = 42.
    auto end = data.find("\n\n");
    if (end == std::string::npos) return -1;
    auto pos = data.find("\nContent-Length: ");
    long body = 0;
    // 17 is the length of the searched text with its leading line feed. A match beyond the head is
    // body text and is ignored; without the header the body counts as 0.
    if (pos != std::string::npos && pos < end) body = std::atol(data.c_str() + pos + 17);
    return static_cast<long>(end + 2) + body + 2;
}

}  // namespace

void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

std::string read_request(int fd, std::chrono::milliseconds limit) {
    auto deadline = steady::now() + limit;
    std::string data;
    char chunk[65536];
    for (;;) {
        // Tested before waiting, so a complete request returns at once even when the client keeps
        // its connection open.
        long total = expected_total(data);
        if (total >= 0 && data.size() >= static_cast<std::size_t>(total)) return data;
        if (!ready(fd, POLLIN, deadline)) return data;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return data;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

std::size_t open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) fail("opendir /proc/self/fd");
    std::size_t n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
}

closed_port::closed_port() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fail("bind");
    }
    // The port was left 0, so bind() picked a free one, which is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

closed_port::~closed_port() { ::close(fd_); }

fake_collector::fake_collector(collector_options options) : options_(std::move(options)) {
    // An IPv4 or IPv6 literal.
    sockaddr_storage addr{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    socklen_t len = sizeof *v4;
    if (::inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(options_.port);
    } else if (::inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(options_.port);
        len = sizeof *v6;
    } else {
        fail("address");
    }
    // Non-blocking, so that a connection that vanishes between poll() and accept4() gives EAGAIN
    // instead of blocking the thread where the wake pipe goes unseen.
    listener_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) fail("socket");
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 128) != 0) {
        // close() may overwrite errno, which fail() puts in its message.
        int err = errno;
        ::close(listener_);
        errno = err;
        fail("bind/listen");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
    thread_ = std::thread([this] { serve(); });
}

fake_collector::~fake_collector() {
    // The byte is never read back, so the pipe stays readable and stops both loops that poll it: a
    // slow_reader connection ends first, then serve() returns.
    char stop = 0;
    (void)!::write(wake_[1], &stop, 1);
    // held_ has no lock, so it may be touched here only once the thread has ended. Modes that do
    // not poll the wake pipe finish their current connection first, so the join can take seconds.
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> fake_collector::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool fake_collector::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait, so requests recorded earlier count and n = 0
    // returns at once.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void fake_collector::serve() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or the like: back off instead of spinning.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++accepted_;
        if (options_.mode == behaviour::silent) {
            held_.push_back(fd);
            continue;
        }
        handle(fd);
    }
}

void fake_collector::handle(int fd) {
    constexpr std::chrono::milliseconds limit{5000};
    std::string request;
    if (options_.mode == behaviour::reset_while_reading) {
        char chunk[4096];
        auto deadline = steady::now() + limit;
        while (request.size() < options_.reset_after && ready(fd, POLLIN, deadline)) {
            // Asks for no more than is still missing, so reading stops at exactly reset_after:
            // with 4096 wanted and 1000 read, the next call takes at most 3096.
            ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, options_.reset_after - request.size()), 0);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        // Lingering with a zero timeout makes the close() at the end send a reset instead of an
        // orderly shutdown.
        linger abort_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    } else if (options_.mode == behaviour::slow_reader) {
        std::vector<char> chunk(64 << 10);
        auto deadline = steady::now() + std::chrono::seconds(60);
        // Until the client is done, or the collector stops.
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
            if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents) break;
            ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            request.append(chunk.data(), static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        // The reply is there before the client has sent its request.
        if (options_.mode == behaviour::reply_first) send_all(fd, options_.reply);
        request = read_request(fd, limit);
        if (options_.mode == behaviour::reset_after_request) {
            linger abort_close{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        }
    }
    {
        // Recorded before the replies below, so a client that has such a reply finds its request
        // in requests(). A request cut short by an error or the time limit is recorded too, even
        // when empty.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    arrived_.notify_all();

    switch (options_.mode) {
    case behaviour::reply:
        send_all(fd, options_.reply);
        break;
    case behaviour::reply_keep_open:
    case behaviour::reply_first: {
        if (options_.mode == behaviour::reply_keep_open) send_all(fd, options_.reply);
        char sink[256];
        auto deadline = steady::now() + limit;
        // Discards what still arrives until recv() returns 0 for the client's close, an error
        // occurs or 5 s pass.
        while (ready(fd, POLLIN, deadline) && ::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        break;
    }
    case behaviour::reply_byte_by_byte:
        for (char c : options_.reply) {
            send_all(fd, std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        break;
    // Nothing is sent in the remaining modes. For the two reset modes, the linger option set above
    // decides how the close() below ends the connection.
    default:
        break;
    }
    ::close(fd);
}

}  // namespace velmora_test
