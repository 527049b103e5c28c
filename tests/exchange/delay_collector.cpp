/*
 * Answers every connection from a single epoll thread, a set delay after its request is complete.
 * A connection starts in `reading`, collecting bytes until complete() accepts them, then moves to
 * `waiting` with its due time, and is closed once the reply is sent. Both containers belong to
 * serve() alone; other threads see only the atomic counters. The destructor stops the loop through
 * an eventfd and joins the thread before closing the descriptors it uses.
 */
#include "delay_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <unordered_map>

namespace velmora_test {

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// True once `data` holds a whole request of the collector format.
bool complete(const std::string& data) {
    // A request is a head, a blank line, the body and two closing bytes. With the blank line at 80
    // and a Content-Length of 50, it is whole at 80 + 2 + 50 + 2 = 134 bytes. Without the header
    // the body counts as empty.
    auto end = data.find("\n\n");
    if (end == std::string::npos) return false;
    auto pos = data.find("\nContent-Length: ");
    std::size_t body = 0;
    // Only a match inside the head counts, not the same text in the body; 17 is the length of the
    // string searched for.
    if (pos != std::string::npos && pos < end) body = std::strtoul(data.c_str() + pos + 17, nullptr, 10);
    return data.size() >= end + 2 + body + 2;
}

}  // namespace

delay_collector::delay_collector(std::chrono::milliseconds delay, std::string reply, std::size_t hold_until_open,
                                 std::chrono::milliseconds hold_limit)
    : delay_(delay), reply_(std::move(reply)), hold_until_open_(hold_until_open), hold_limit_(hold_limit) {
    // Non-blocking, because serve() accepts in a loop until accept4() fails and must not get stuck
    // there.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(listener_);
        fail("listen");
    }
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        ::close(listener_);
        fail("eventfd");
    }
    // A new thread inherits its creator's signal mask, so everything is blocked just before the
    // thread starts and the caller's mask is put back right after. Signals for the process then go
    // to other threads.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { serve(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

delay_collector::~delay_collector() {
    std::uint64_t one = 1;
    // Without this write the thread might never leave epoll_wait() and the join would hang, so
    // failure aborts.
    if (::write(stop_, &one, sizeof one) < 0) std::abort();
    thread_.join();
    ::close(stop_);
    ::close(listener_);
}

void delay_collector::serve() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) std::abort();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
    ev.data.fd = stop_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);

    std::unordered_map<int, std::string> reading;
    struct due {
        steady::time_point at;
        int fd;
    };
    std::deque<due> waiting;  // one delay for all: in order of their due time
    auto drop = [&](int fd) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    };
    auto note_open = [&] {
        // A connection is in exactly one of the two containers, so the sum is the number open.
        // Moving from one to the other does not change it, which is why noting it at each accept
        // is enough.
        std::size_t open = reading.size() + waiting.size();
        if (open > most_open_.load()) most_open_.store(open);
    };
    // Replies wait while the hold is on: until enough connections were open
    // at once, or its limit from the first connection.
    steady::time_point first_accept = steady::time_point::max();
    auto holding = [&](steady::time_point now) {
        // most_open_ never falls, so once the target is reached the hold is over for good, even if
        // connections close afterwards.
        return hold_until_open_ > 0 && most_open_.load() < hold_until_open_ &&
               (first_accept == steady::time_point::max() || now < first_accept + hold_limit_);
    };

    epoll_event events[256];
    for (;;) {
        // With nothing waiting, no reply is due and the thread sleeps until a descriptor is ready.
        int timeout = -1;
        if (!waiting.empty()) {
            auto at = waiting.front().at;
            // Something is waiting, so first_accept has been set and the sum cannot overflow. If a
            // new connection ends the hold sooner, its event wakes the loop anyway.
            if (holding(steady::now())) at = std::max(at, first_accept + hold_limit_);
            // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and spin until
            // the reply is due.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(at - steady::now()).count();
            timeout = left < 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
        }
        int n = ::epoll_wait(ep, events, 256, timeout);
        if (n < 0 && errno != EINTR) break;
        bool stopping = false;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == stop_) {
                stopping = true;
            } else if (fd == listener_) {
                for (;;) {
                    int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    if (first_accept == steady::time_point::max()) first_accept = steady::now();
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    reading.emplace(c, std::string());
                    note_open();
                }
            } else {
                auto it = reading.find(fd);
                if (it == reading.end()) {
                    // Waiting for its reply: the client went away.
                    continue;
                }
                char chunk[65536];
                // One read per event is enough: epoll is level-triggered here and reports the
                // descriptor again while bytes remain.
                ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    reading.erase(it);
                    drop(fd);
                    continue;
                }
                it->second.append(chunk, static_cast<std::size_t>(got));
                if (complete(it->second)) {
                    reading.erase(it);
                    // Nothing more to read: only the reply is due.
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    // The delay runs from the end of the request, not from the accept. Added at
                    // the back with the same delay, entries stay sorted by due time.
                    waiting.push_back({steady::now() + delay_, fd});
                }
            }
        }
        if (stopping) break;
        // Published before the replies go out, so a reader can see this round's connections before
        // the loop below closes some.
        open_.store(reading.size() + waiting.size());
        auto now = steady::now();
        // The front is the earliest, so the loop can stop at the first entry not yet due. With a
        // delay of 200 ms and requests complete at 0 and 5 ms, a pass at 203 ms answers only the
        // first.
        while (!waiting.empty() && waiting.front().at <= now && !holding(now)) {
            int fd = waiting.front().fd;
            waiting.pop_front();
            // MSG_NOSIGNAL turns a client that has gone into an error return instead of SIGPIPE.
            ssize_t sent = ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            (void)sent;
            ::close(fd);
            answered_.fetch_add(1);
        }
        open_.store(reading.size() + waiting.size());
    }
    // On a stop, connections still open are closed without a reply, including those whose delay
    // had not run out.
    for (auto& r : reading) ::close(r.first);
    for (auto& w : waiting) ::close(w.fd);
    ::close(ep);
}

}  // namespace velmora_test
