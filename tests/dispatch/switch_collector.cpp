/*
 * Runs a small HTTP server on loopback whose treatment of connections a test can change while it
 * runs. One accept thread owns the listening socket and gives each connection a thread in serve(),
 * which copies the mode, reply and generation once and acts on that copy. set() and the destructor
 * raise generation_, which ends the holds of earlier connections, and write to the wake_ pipe to
 * get the accept thread out of poll(). mutex_ guards the mode, counters and records; handlers_ has
 * no lock of its own, since only the accept thread and, after joining it, the destructor touch it.
 */
#include "switch_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fake_collector.h"
#include "gunzip.h"

namespace velmora_test {

namespace {

// A loopback TCP socket bound with SO_REUSEPORT (so that the holder and the
// listener share the port) to `port` (0: any); -1 on failure.
int bound_socket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Must be set before bind(), and on both sockets: the kernel lets a second socket bind the
    // port only if each one has the option.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

switch_collector::switch_collector() : reply_(status_reply(200)) {
    holder_ = bound_socket(0);
    if (holder_ < 0) throw std::runtime_error(std::string("switch_collector bind: ") + std::strerror(errno));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(holder_, reinterpret_cast<sockaddr*>(&a), &len);
    // Port 0 let the kernel choose; the number is read back so that each later listener binds the
    // same port.
    port_ = ntohs(a.sin_port);
    listener_ = listen_now();
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        // Saved first, because the close() calls below may overwrite errno. The destructor does
        // not run when a constructor throws, so the descriptors are closed here.
        int err = errno;
        if (listener_ >= 0) ::close(listener_);
        ::close(holder_);
        throw std::runtime_error(std::string("switch_collector listen: ") + std::strerror(err));
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

switch_collector::~switch_collector() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Both fields change under the lock, so a handler cannot miss the change between testing
        // its predicate and going to sleep.
        stopping_ = true;
        ++generation_;
    }
    changed_.notify_all();
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    // The accept thread is joined first: after that no handler can be added, and handlers_ can be
    // walked from here. The descriptors are closed last, when no thread uses them.
    acceptor_.join();
    reap(true);
    if (listener_ >= 0) ::close(listener_);
    ::close(holder_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// A listener on the collector's port (the holder keeps it meanwhile), or -1.
int switch_collector::listen_now() {
    int fd = bound_socket(port_);
    if (fd >= 0 && ::listen(fd, 128) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The length 2 is that of the body "ok". Each header in extra_headers must bring its own "\r\n",
// or it runs into Content-Length.
std::string switch_collector::status_reply(int status, const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + extra_headers +
           "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

void switch_collector::set(collector_mode m, std::string reply) {
    std::unique_lock<std::mutex> lk(mutex_);
    mode_ = m;
    reply_ = std::move(reply);
    // The wait below releases the lock, which the accept thread needs to apply the change. The
    // test is >= because one pass may apply several calls together: if generations 3 and 4 are
    // both pending, applied_ goes straight to 4 and satisfies both callers.
    const std::uint64_t wanted = ++generation_;
    changed_.notify_all();
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    // The accept thread opens or closes the listener; from now on new
    // connections see the new mode.
    if (!changed_.wait_for(lk, std::chrono::seconds(30), [&] { return applied_ >= wanted; }))
        throw std::runtime_error("switch_collector: the accept thread did not answer");
}

void switch_collector::accept_loop() {
    for (;;) {
        bool listen_wanted;
        std::uint64_t generation;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (stopping_) return;
            listen_wanted = mode_ != collector_mode::refuse;
            // Taken together with the mode, so that the generation reported as applied below
            // belongs to the listener state made from it.
            generation = generation_;
        }
        // Only this thread touches the listener: closing it here cannot
        // pull a descriptor from under a wait.
        if (!listen_wanted && listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        } else if (listen_wanted && listener_ < 0) {
            listener_ = listen_now();
        }
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (applied_ < generation) {
                applied_ = generation;
                changed_.notify_all();
            }
        }
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        // A closed listener leaves only the pipe to watch. The 100 ms limit brings the loop back
        // to the top even without a wake byte.
        int rc = ::poll(p, listener_ >= 0 ? 2 : 1, 100);
        if (rc < 0 && errno != EINTR) return;
        if (p[0].revents) {
            char buf[64];
            (void)::read(wake_[0], buf, sizeof buf);
            // Back to the top before any accept, so that a stop or a new mode is seen first. One
            // read may swallow the bytes of several set() calls, which is harmless because the
            // state is read from the fields, not from the pipe.
            continue;
        }
        if (listener_ < 0 || !(p[1].revents & POLLIN)) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lk(mutex_);
        accepted_at_.push_back(std::chrono::steady_clock::now());
        most_open_ = std::max(most_open_, ++open_);
        // Shared by the thread and its entry in handlers_, so the flag stays at one address when
        // the vector grows and moves its entries.
        auto done = std::make_shared<std::atomic<bool>>(false);
        handlers_.push_back({std::thread([this, fd, done] {
                                 serve(fd);
                                 done->store(true);
                             }),
                             done});
        // Runs with mutex_ held, so it may join only handlers whose flag is set: those are past
        // their last use of the mutex. reap(true) here would deadlock with a handler that still
        // needs the lock to finish.
        if (handlers_.size() > 64) reap(false);
    }
}

// Joins the handlers that have finished (all of them when `all`).
void switch_collector::reap(bool all) {
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = handlers_.erase(it);
        } else {
            ++it;
        }
    }
}

void switch_collector::serve(int fd) {
    collector_mode mode;
    std::string reply;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        mode = mode_;
        reply = reply_;
        // The holds below compare against this copy, so a set() that comes between here and the
        // wait ends the hold at once.
        generation = generation_;
    }
    if (mode == collector_mode::deaf) {
        // Held unread, so that the client's send fills the socket buffers.
        std::unique_lock<std::mutex> lk(mutex_);
        ++held_;
        changed_.wait_for(lk, std::chrono::seconds(60), [&] { return generation_ != generation; });
        --held_;
        --open_;
        lk.unlock();
        ::close(fd);
        return;
    }
    std::string request = read_request(fd, std::chrono::seconds(5));
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Recorded before any reply or hold, so wait_for_requests() can return while a silent
        // connection is still open.
        requests_.push_back(request);
        changed_.notify_all();
    }
    switch (mode) {
        case collector_mode::answer: send_all(fd, reply); break;
        case collector_mode::not_http: send_all(fd, "SSH-2.0-OpenSSH_9.2\r\n"); break;
        case collector_mode::silent: {
            // Held until the mode changes or the collector stops, 60 s at most.
            std::unique_lock<std::mutex> lk(mutex_);
            ++held_;
            changed_.wait_for(lk, std::chrono::seconds(60), [&] { return generation_ != generation; });
            --held_;
            break;
        }
        // These only close the connection. Refuse can turn up here when the mode changed between
        // the accept and the copy above; deaf has already returned.
        case collector_mode::close_silently:
        case collector_mode::deaf:
        case collector_mode::refuse: break;
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        --open_;
    }
    ::close(fd);
}

std::size_t switch_collector::most_open() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return most_open_;
}

std::vector<std::chrono::steady_clock::time_point> switch_collector::accept_times() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return accepted_at_;
}

std::vector<std::string> switch_collector::requests() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return requests_;
}

// Works on the copy made by requests(), so inflating does not hold the lock. Requests that are too
// short or do not inflate are left out, so the result can be shorter than requests() and its
// indexes may differ.
std::vector<std::string> switch_collector::payloads() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
        auto head_end = r.find("\n\n");
        if (head_end == std::string::npos || r.size() < head_end + 4) continue;
        // The body lies between the blank line and two closing bytes. With head_end 100 and a size
        // of 150 it starts at 102 and is 46 bytes long.
        auto body = std::string_view(r).substr(head_end + 2, r.size() - head_end - 4);
        if (auto p = gunzip_single_member(body)) out.push_back(*p);
    }
    return out;
}

std::size_t switch_collector::request_count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return requests_.size();
}

// Counts from the collector's start, not from this call, so it returns at once if `n` requests are
// already in.
bool switch_collector::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(mutex_);
    return changed_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

std::size_t switch_collector::held() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return held_;
}

std::string payload_value(const std::string& payload, const std::string& key) {
    std::string needle = key + "=";
    // The last match wins, and the leading "&" keeps a key from matching the tail of a longer one;
    // a pair at the very start is therefore not found. In "x=1&a=2&b=3" key "a" matches at 3, its
    // value starts at 6 and ends before the "&" at 7.
    std::size_t at = payload.rfind("&" + needle);
    if (at == std::string::npos) return {};
    at += 1 + needle.size();
    std::size_t end = payload.find('&', at);
    return payload.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace velmora_test
