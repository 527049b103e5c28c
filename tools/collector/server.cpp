#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora_collector {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds accept_pause{100};  // after running out of descriptors

enum class phase { reading, writing, lingering };

struct connection {
    int fd;
    std::string peer;
    request_parser parser;
    phase state = phase::reading;
    steady::time_point deadline;
    std::string reply;
    std::size_t sent = 0;
    bool closed = false;

    connection(int f, std::string p, const limits& l, steady::time_point d)
        : fd(f), peer(std::move(p)), parser(l), deadline(d) {}
    ~connection() { ::close(fd); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
};

std::string peer_name(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

[[noreturn]] void fail_listen(int err, const std::string& address, std::uint16_t port) {
    throw std::system_error(err, std::generic_category(),
                            "cannot listen on " + address + ":" + std::to_string(port));
}

// The state of one run() call.
class loop {
public:
    loop(const server_options& o, int listener, int wake, const server::event_sink& on_event,
         const server::rejection_sink& on_rejection)
        : o_(o), listener_(listener), wake_(wake), on_event_(on_event), on_rejection_(on_rejection) {}

    std::size_t run() {
        std::vector<pollfd> fds;
        for (;;) {
            if (finishing_ && conns_.empty()) break;
            auto now = steady::now();
            bool accepting = !finishing_ && conns_.size() < o_.max_connections && now >= accept_resume_;
            fds.clear();
            fds.push_back({wake_, POLLIN, 0});
            if (accepting) fds.push_back({listener_, POLLIN, 0});
            std::size_t first = fds.size();
            for (const auto& c : conns_)
                fds.push_back({c->fd, static_cast<short>(c->state == phase::writing ? POLLOUT : POLLIN), 0});

            if (::poll(fds.data(), fds.size(), timeout(now)) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (fds[0].revents != 0) break;  // stop()

            now = steady::now();
            std::size_t existing = conns_.size();
            for (std::size_t i = 0; i < existing; ++i)
                if (fds[first + i].revents != 0) serve(*conns_[i], now);
            if (accepting && (fds[1].revents & POLLIN)) accept_all(now);
            for (auto& c : conns_)
                if (!c->closed && now >= c->deadline) expire(*c, now);
            conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->closed; }),
                         conns_.end());
        }
        conns_.clear();
        return events_;
    }

private:
    int timeout(steady::time_point now) const {
        std::optional<steady::time_point> next;
        for (const auto& c : conns_)
            if (!next || c->deadline < *next) next = c->deadline;
        if (now < accept_resume_ && (!next || accept_resume_ < *next)) next = accept_resume_;
        if (!next) return -1;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    void accept_all(steady::time_point now) {
        while (conns_.size() < o_.max_connections) {
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: the listener stays readable,
                // so wait a little instead of spinning on it.
                if (errno != EAGAIN && errno != EWOULDBLOCK) accept_resume_ = now + accept_pause;
                return;
            }
            conns_.push_back(std::make_unique<connection>(fd, peer_name(addr), o_.limit, now + o_.read_timeout));
        }
    }

    void serve(connection& c, steady::time_point now) {
        char buf[65536];
        if (c.state == phase::writing) {
            write_reply(c, now);
            return;
        }
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.closed = true;
            return;
        }
        if (c.state == phase::lingering) {
            if (n == 0) c.closed = true;  // the client is done; what it sent is dropped
            return;
        }
        if (n == 0) {
            // A connection that never sent a byte (a port probe) is closed quietly.
            if (c.parser.bytes_seen() == 0) {
                c.closed = true;
                return;
            }
            c.parser.finish();
        } else {
            c.parser.feed(buf, static_cast<std::size_t>(n));
        }
        if (c.parser.status() != parse_status::incomplete) answer(c, now);
    }

    void answer(connection& c, steady::time_point now) {
        if (c.parser.status() == parse_status::complete) {
            outcome o = process(c.parser.result(), o_.limit);
            if (o.status == 200) {
                ++events_;
                if (on_event_) on_event_(*o.decoded);
                start_reply(c, reply_bytes(200, "ok"), now);
                if (o_.count != 0 && events_ >= o_.count) finish(now);
                return;
            }
            refuse(c, o.status, o.reason, now);
            return;
        }
        refuse(c, c.parser.http_status(), c.parser.reason(), now);
    }

    void refuse(connection& c, int status, const std::string& reason, steady::time_point now) {
        if (on_rejection_) on_rejection_(rejection{status, reason, c.peer});
        start_reply(c, reply_bytes(status, reason), now);
    }

    void start_reply(connection& c, std::string reply, steady::time_point now) {
        c.state = phase::writing;
        c.reply = std::move(reply);
        c.sent = 0;
        c.deadline = now + o_.linger_timeout;
        write_reply(c, now);
    }

    // The reply goes out in one send(); a full socket buffer (not expected for
    // a reply this small) only delays the rest until POLLOUT.
    void write_reply(connection& c, steady::time_point now) {
        ssize_t n = ::send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.closed = true;
            return;
        }
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.reply.size()) return;
        // Closing now with unread client bytes (the two line feeds after the
        // body, or the rest of a refused body) would reset the connection and
        // could destroy the reply; shut down and read to the client's end.
        ::shutdown(c.fd, SHUT_WR);
        c.state = phase::lingering;
        c.deadline = now + o_.linger_timeout;
    }

    void expire(connection& c, steady::time_point now) {
        if (c.state != phase::reading) {
            c.closed = true;
            return;
        }
        refuse(c, 408, "no complete request within " + std::to_string(o_.read_timeout.count()) + " ms", now);
    }

    // After the last event: no new connections, and the ones still reading
    // are told so; run() returns once every reply is out.
    void finish(steady::time_point now) {
        finishing_ = true;
        for (auto& c : conns_)
            if (!c->closed && c->state == phase::reading)
                start_reply(*c, reply_bytes(503, "the collector is stopping"), now);
    }

    const server_options& o_;
    int listener_;
    int wake_;
    const server::event_sink& on_event_;
    const server::rejection_sink& on_rejection_;
    std::vector<std::unique_ptr<connection>> conns_;
    std::size_t events_ = 0;
    bool finishing_ = false;
    steady::time_point accept_resume_{};
};

}  // namespace

server::server(server_options options, event_sink on_event, rejection_sink on_rejection)
    : options_(std::move(options)), on_event_(std::move(on_event)), on_rejection_(std::move(on_rejection)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
        fail_listen(EINVAL, options_.address, options_.port);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail_listen(errno, options_.address, options_.port);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, SOMAXCONN) != 0) {
        int err = errno;
        ::close(listener_);
        fail_listen(err, options_.address, options_.port);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        int err = errno;
        ::close(listener_);
        throw std::system_error(err, std::generic_category(), "pipe");
    }
}

server::~server() {
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::size_t server::run() {
    loop l(options_, listener_, wake_[0], on_event_, on_rejection_);
    return l.run();
}

void server::stop() noexcept {
    int saved = errno;  // a signal handler must leave errno as it found it
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    errno = saved;
}

}  // namespace velmora_collector
