/*
 * Carries one request from arguments to result on the calling thread. The public call hands the
 * built-in collector and step limit to post_to(), which runs exchange() and prints what describe()
 * makes of a failure. exchange() checks the arguments, finds an address unless it was given one,
 * and lets an exchange_machine do the socket work. What happened travels back as an
 * exchange_outcome, so printing stays apart from delivery.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <memory>

#include "diagnostic.h"
#include "exchange_machine.h"
#include "request.h"
#include "velmora.h"

#ifdef VELMORA_TLS_SUPPORT
#include "tls.h"
#endif

namespace velmora_detail {

namespace {

struct addrinfo_deleter {
    void operator()(addrinfo* ai) const noexcept { ::freeaddrinfo(ai); }
};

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
    // A 16-bit port has at most five digits, so the terminating NUL always fits.
    char port[8];
    *std::to_chars(port, port + sizeof port - 1, to.port).ptr = '\0';
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(to.host, port, &hints, &found)) {
        // The resolver's EAI_* codes are negative, errno values positive.
        o = step_failed(failed_step::resolve, rc == EAI_SYSTEM ? errno : rc);
        return false;
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> addresses(found);
    // The AF_INET hint makes each result a sockaddr_in, so this size fits; only the first is used,
    // and the list is freed on return.
    std::memcpy(&address, found->ai_addr, sizeof address);
    return true;
}

bool request_is_valid(const char* body, std::int32_t length, const char* forward_ip) noexcept {
    // A null body passes only with length 0. A negative length must stop here, since later
    // conversions to std::size_t would turn it into a huge size.
    return length >= 0 && (body != nullptr || length == 0) && forward_ip_is_clean(forward_ip);
}

bool is_transient(const exchange_outcome& o) noexcept {
    // The step matters as well as the error: EMFILE from the resolver, for instance, is not
    // transient here.
    return (o.failed == failed_step::socket || o.failed == failed_step::connect) &&
           (o.error == EMFILE || o.error == ENFILE || o.error == EADDRNOTAVAIL);
}

exchange_outcome exchange(const endpoint& to, std::chrono::milliseconds limit, const char* body,
                          std::int32_t length, const char* forward_ip, std::int32_t tp,
                          const exchange_options& options) {
    if (!request_is_valid(body, length, forward_ip)) return step_failed(failed_step::invalid, EINVAL);

    sockaddr_in resolved{};
    const sockaddr_in* address = options.address;
    if (address == nullptr) {
        exchange_outcome o;
        if (!resolve(to, resolved, o)) return o;
        address = &resolved;
    }
    // The request is ready before connecting, so that nothing but the send
    // comes between connect and send.
    exchange_machine m(to, *address, limit, body, length, forward_ip, tp);
    run_to_end(m, options.cancel_fd);
    m.close();
    // The reply is copied out while the machine still exists, because reply() is only a view.
    // After a failure the caller's string keeps its old content; when the peer closed without
    // replying it becomes empty.
    if (m.outcome().failed == failed_step::none && options.reply != nullptr) options.reply->assign(m.reply());
    return m.outcome();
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
    // TLS failures are handled first because `error` is 0 when OpenSSL gave a code, which would
    // yield a meaningless errno text.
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
    // A failed read is silent, but its result is still returned.
    if (o.failed != failed_step::none && o.failed != failed_step::read) {
        std::string line = describe(o);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return o.result;
}

}  // namespace velmora_detail

std::int32_t velmora::post(const char* body, std::int32_t length, const char* forward_ip,
                           std::int32_t tp) {
    // The limit applies to each step, so a whole call may last longer than step_limit.
    return velmora_detail::post_to(velmora_detail::collector, velmora_detail::step_limit, body,
                                   length, forward_ip, tp);
}
