#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <memory>

#include "diagnostic.h"
#include "request.h"
#include "socket_wait.h"
#include "velmora.h"

#ifdef VELMORA_TLS_SUPPORT
#include <netinet/tcp.h>

#include "tls.h"
#endif

namespace velmora_detail {

namespace {

// Closes the socket on every path.  Once a reply has been read the close is
// abortive: the exchange is over, and a normal close would leave the port in
// TIME_WAIT for a minute, which caps how many events a host can send.
struct socket_owner {
    int fd;
    bool abortive = false;
    ~socket_owner() {
        if (abortive) {
            linger no_linger{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
        }
        ::close(fd);
    }
};

struct addrinfo_deleter {
    void operator()(addrinfo* ai) const noexcept { ::freeaddrinfo(ai); }
};

exchange_outcome failure(failed_step step, int error) noexcept {
    exchange_outcome o;
    o.failed = error == ECANCELED ? failed_step::cancelled : step;
    o.error = error;
    return o;
}

// Writes all `size` bytes, starting while the connection may still be in
// progress (`connecting`): on loopback the handshake is usually over by the
// first send, and waiting for writability first costs a round of system
// calls.  A send that fails before the connection was established is the
// connect's failure.  The handshake and then the writes are each bounded by
// `limit`.  Returns the outcome of the failing step, or failed_step::none.
exchange_outcome send_request(int fd, bool connecting, const char* data, std::size_t size,
                              std::chrono::milliseconds limit, int cancel_fd) noexcept {
    auto deadline = steady::now() + limit;
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            if (connecting) {
                connecting = false;
                deadline = steady::now() + limit;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int err = wait_until(fd, POLLOUT, deadline, cancel_fd))
                return failure(connecting ? failed_step::connect : failed_step::send, err);
            if (connecting) {
                int err = 0;
                socklen_t err_len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
                if (err != 0) return failure(failed_step::connect, err);
                connecting = false;
                deadline = steady::now() + limit;
            }
        } else if (errno != EINTR) {
            return failure(connecting ? failed_step::connect : failed_step::send, errno);
        }
    }
    return {};
}


}  // namespace

bool resolve(const endpoint& to, sockaddr_in& address, exchange_outcome& o) {
    // A numeric address needs no resolver (and none of its allocations).
    sockaddr_in numeric{};
    if (::inet_pton(AF_INET, to.host, &numeric.sin_addr) == 1) {
        numeric.sin_family = AF_INET;
        numeric.sin_port = htons(to.port);
        address = numeric;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char port[8];
    *std::to_chars(port, port + sizeof port - 1, to.port).ptr = '\0';
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(to.host, port, &hints, &found)) {
        // The resolver's EAI_* codes are negative, errno values positive.
        o = failure(failed_step::resolve, rc == EAI_SYSTEM ? errno : rc);
        return false;
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> addresses(found);
    std::memcpy(&address, found->ai_addr, sizeof address);
    return true;
}

exchange_outcome exchange(const endpoint& to, std::chrono::milliseconds limit, const char* body,
                          std::int32_t length, const char* forward_ip, std::int32_t tp,
                          const exchange_options& options) {
    if (length < 0 || (body == nullptr && length > 0) || !forward_ip_is_clean(forward_ip))
        return failure(failed_step::invalid, EINVAL);

    sockaddr_in resolved{};
    const sockaddr_in* address = options.address;
    if (address == nullptr) {
        exchange_outcome o;
        if (!resolve(to, resolved, o)) return o;
        address = &resolved;
    }

    // The request is ready before connecting, so that nothing but the send
    // comes between connect and send.  One buffer holds the request and then
    // the reply.  The head normally fits in the spare bytes; a very long
    // forwarded address enlarges the buffer.
    request_head head{&to, forward_ip, tp, length};
#ifdef VELMORA_TLS_SUPPORT
    head.tls = library_tls.enabled;
#endif
    std::size_t reply_room = static_cast<std::size_t>(length) + spare_bytes;
    std::size_t request_size = head_size(head) + static_cast<std::size_t>(length) + 2;
    std::unique_ptr<char[]> buffer(new char[request_size > reply_room ? request_size : reply_room]);
    write_request(head, body, buffer.get());
    std::size_t read_limit = reply_room > INT32_MAX ? INT32_MAX : reply_room;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(failed_step::socket, errno);
    socket_owner sock{fd};

#ifdef VELMORA_TLS_SUPPORT
    if (library_tls.enabled) {
        // Declared after the socket, so that it ends (close_notify) before
        // the socket is closed.
        tls_connection tls;
        exchange_outcome o;
        if (!tls.prepare(to, o)) return o;
        // Each handshake flight is one small write that must not wait for an
        // acknowledgement: with Nagle's algorithm a resumed handshake stalls
        // for the delayed ACK.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool connecting = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) {
            if (errno != EINPROGRESS && errno != EINTR) return failure(failed_step::connect, errno);
            connecting = true;
        }
        // Not one byte of the request before the server is verified.
        o = tls.handshake(fd, connecting, limit, options.cancel_fd);
        if (o.failed != failed_step::none) return o;
        o = tls.send(buffer.get(), request_size, limit, options.cancel_fd);
        if (o.failed != failed_step::none) return o;
        o = tls.receive(buffer.get(), read_limit, limit, options.cancel_fd);
        tls.finish();
        sock.abortive = o.result > 0;
        if (o.result > 0 && options.reply != nullptr)
            options.reply->assign(buffer.get(), static_cast<std::size_t>(o.result));
        return o;
    }
#endif

    bool connecting = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) {
        // An interrupted connect goes on in the background, like one in progress.
        if (errno != EINPROGRESS && errno != EINTR) return failure(failed_step::connect, errno);
        connecting = true;
    }
    exchange_outcome sent = send_request(fd, connecting, buffer.get(), request_size, limit, options.cancel_fd);
    if (sent.failed != failed_step::none) return sent;
    if (int err = wait_until(fd, POLLIN, steady::now() + limit, options.cancel_fd))
        return failure(failed_step::receive, err);
    ssize_t n;
    do {
        n = ::recv(fd, buffer.get(), read_limit, 0);
    } while (n < 0 && errno == EINTR);
    sock.abortive = n > 0;
    exchange_outcome o;
    o.result = static_cast<std::int32_t>(n);
    if (n < 0) {
        o.failed = failed_step::read;
        o.error = errno;
    } else if (options.reply != nullptr) {
        options.reply->assign(buffer.get(), static_cast<std::size_t>(n));
    }
    return o;
}

std::string describe(const exchange_outcome& o) {
    const char* format = nullptr;
    switch (o.failed) {
        case failed_step::invalid: format = "Send Error:%s\n"; break;
        case failed_step::resolve: format = "Gethostname error, %s\n"; break;
        case failed_step::socket: format = "Socket  Error:%s\n"; break;
        case failed_step::connect: format = "Connect Error:%s\n"; break;
        case failed_step::send: format = "Send Error:%s\n"; break;
        case failed_step::receive: format = "Receive Error:%s\n"; break;
        case failed_step::cancelled: format = "Cancelled:%s\n"; break;
        case failed_step::tls: format = "TLS Error:%s\n"; break;
        case failed_step::none:
        case failed_step::read: return {};
    }
    char buf[128];
#ifdef VELMORA_TLS_SUPPORT
    if (o.failed == failed_step::tls) return format_line(format, tls_error_text(o).c_str());
#endif
    const char* text = o.failed == failed_step::resolve && o.error < 0
                           ? ::gai_strerror(o.error)
                           : error_text(o.error, buf, sizeof buf);
    return format_line(format, text);
}

std::int32_t post_to(const endpoint& to, std::chrono::milliseconds limit, const char* body,
                     std::int32_t length, const char* forward_ip, std::int32_t tp) {
    exchange_outcome o = exchange(to, limit, body, length, forward_ip, tp, {});
    if (o.failed != failed_step::none && o.failed != failed_step::read) {
        std::string line = describe(o);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return o.result;
}

}  // namespace velmora_detail

std::int32_t velmora::post(const char* body, std::int32_t length, const char* forward_ip,
                           std::int32_t tp) {
    return velmora_detail::post_to(velmora_detail::collector, velmora_detail::step_limit, body,
                                   length, forward_ip, tp);
}
