#include "hostile_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "gunzip.h"
#include "switch_collector.h"  // payload_value

namespace velmora_test {

namespace {

using steady = std::chrono::steady_clock;

// Bytes of a whole request of the collector format (head, blank line,
// Content-Length body bytes, two line feeds), or -1 before the head is in.
long request_total(const std::string& data) {
    auto end = data.find("\n\n");
    if (end == std::string::npos) return -1;
    auto pos = data.find("\nContent-Length: ");
    long body = 0;
    if (pos != std::string::npos && pos < end) body = std::atol(data.c_str() + pos + 17);
    return static_cast<long>(end + 2) + body + 2;
}

const char* phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

struct hostile_collector::connection {
    int fd = -1;
    std::string in;
    bool answering = false;
    std::string out;
    std::size_t sent = 0;
    std::size_t stop_at = 0;          // reset once this many bytes are out (0: send all, close)
    std::chrono::milliseconds pace{0};  // between bytes (0: all at once)
    steady::time_point next_byte{};
    bool hold = false;                // silent: until the generation changes
    std::uint64_t generation = 0;
    bool finished = false;
};

hostile_collector::hostile_collector(hostile_settings s) : settings_(std::move(s)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string("hostile_collector listen: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listener_ = fd;
    thread_ = std::thread([this] { run(); });
}

hostile_collector::~hostile_collector() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string hostile_collector::reply(int status, const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " " + phrase(status) + "\r\n" + extra_headers +
           "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

void hostile_collector::set(hostile_settings s) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        settings_ = std::move(s);
        ++generation_;
    }
    char b = 0;
    (void)::write(wake_[1], &b, 1);
}

std::size_t hostile_collector::request_count() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return requests_.size();
}

bool hostile_collector::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(mutex_);
    return arrived_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

std::vector<int> hostile_collector::seqs() const {
    std::vector<std::string> all;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        all = requests_;
    }
    std::vector<int> out;
    for (const auto& r : all) {
        auto head_end = r.find("\n\n");
        std::optional<std::string> p;
        if (head_end != std::string::npos && r.size() >= head_end + 4)
            p = gunzip_single_member(std::string_view(r).substr(head_end + 2, r.size() - head_end - 4));
        std::string v = p ? payload_value(*p, "a_seq") : "";
        out.push_back(v.empty() ? -1 : std::atoi(v.c_str()));
    }
    return out;
}

// One thread: accepts, reads each request whole, then answers as the
// settings of the moment say.  Every wait is a poll of 50 ms at most.
void hostile_collector::run() {
    std::vector<std::unique_ptr<connection>> conns;
    steady::time_point next_accept{};
    for (;;) {
        hostile_settings s;
        std::uint64_t generation;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (stopping_) break;
            s = settings_;
            generation = generation_;
        }
        auto now = steady::now();
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        const bool may_accept = s.mode != hostile_mode::slow_accept || now >= next_accept;
        fds.push_back({listener_, static_cast<short>(may_accept ? POLLIN : 0), 0});
        steady::time_point until = now + std::chrono::milliseconds(50);
        if (!may_accept) until = std::min(until, next_accept);
        for (auto& c : conns) {
            short events = 0;
            if (!c->answering) {
                events = POLLIN;
            } else if (c->hold) {
                events = 0;
            } else if (c->pace.count() > 0 && now < c->next_byte) {
                until = std::min(until, c->next_byte);
            } else {
                events = POLLOUT;
            }
            fds.push_back({c->fd, events, 0});
        }
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait_ms, 0)));
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        now = steady::now();
        for (std::size_t i = 0; i < conns.size(); ++i) {
            connection& c = *conns[i];
            const short got = fds[i + 2].revents;
            if (!c.answering) {
                if (!got) continue;
                char chunk[65536];
                ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    c.finished = true;
                    continue;
                }
                c.in.append(chunk, static_cast<std::size_t>(n));
                long total = request_total(c.in);
                if (total < 0 || c.in.size() < static_cast<std::size_t>(total)) continue;
                std::uint64_t nth;
                {
                    std::lock_guard<std::mutex> lk(mutex_);
                    requests_.push_back(c.in);
                    nth = ++served_;
                }
                arrived_.notify_all();
                c.answering = true;
                c.generation = generation;
                switch (s.mode) {
                    case hostile_mode::status: c.out = reply(s.status, s.extra_headers); break;
                    case hostile_mode::every_nth:
                        c.out = reply(s.nth > 0 && nth % s.nth == 0 ? 503 : 200, s.extra_headers);
                        break;
                    case hostile_mode::byte_by_byte:
                        c.out = reply(200, s.extra_headers);
                        c.pace = s.byte_delay;
                        c.next_byte = now;
                        break;
                    case hostile_mode::reset_mid_status:
                        c.out = reply(200, s.extra_headers);
                        c.stop_at = std::min(s.reset_after, c.out.size());
                        break;
                    case hostile_mode::silent: c.hold = true; break;
                    case hostile_mode::slow_accept: c.out = reply(200, s.extra_headers); break;
                }
                continue;
            }
            if (c.hold) {
                // Released by a change of settings: closed without a reply.
                if (c.generation != generation) c.finished = true;
                continue;
            }
            if (c.pace.count() > 0 && now < c.next_byte) continue;
            if (!(got & (POLLOUT | POLLERR | POLLHUP))) continue;
            const std::size_t end = c.stop_at > 0 ? c.stop_at : c.out.size();
            const std::size_t want = c.pace.count() > 0 ? 1 : end - c.sent;
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, want, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                c.finished = true;
                continue;
            }
            c.sent += static_cast<std::size_t>(n);
            c.next_byte = now + c.pace;
            if (c.sent < end) continue;
            if (c.stop_at > 0) {
                linger reset{1, 0};
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            c.finished = true;
        }
        conns.erase(std::remove_if(conns.begin(), conns.end(),
                                   [](const std::unique_ptr<connection>& c) {
                                       if (c->finished) ::close(c->fd);
                                       return c->finished;
                                   }),
                    conns.end());
        if (may_accept && (fds[1].revents & POLLIN)) {
            // One at a time when slow, else all that wait (a bounded batch).
            for (int k = 0; k < (s.mode == hostile_mode::slow_accept ? 1 : 256); ++k) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                auto c = std::make_unique<connection>();
                c->fd = fd;
                conns.push_back(std::move(c));
            }
            next_accept = now + s.accept_delay;
        }
    }
    for (auto& c : conns) ::close(c->fd);
}

}  // namespace velmora_test
