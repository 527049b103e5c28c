// The collector request: the pure byte layout, and delivery to an endpoint.
#ifndef VELMORA_REQUEST_H
#define VELMORA_REQUEST_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr_in;

namespace velmora_detail {

struct endpoint {
    const char* host;    // resolved, and sent in the Host header
    std::uint16_t port;  // sent in the Host header too unless it is the default (80, 443 over TLS)
};

// The endpoint the library was built for.
extern const endpoint collector;

// How long each blocking step may take.
inline constexpr std::chrono::milliseconds step_limit{10000};

// Bytes reserved beyond the body for the head, and the most reply bytes read.
inline constexpr std::size_t spare_bytes = 1024;

struct request_head {
    const endpoint* to;
    const char* forward_ip;  // may be null
    std::int32_t tp;
    std::int32_t length;     // body bytes, not negative
    bool tls = false;        // sent inside TLS: the Host header omits port 443 rather than 80
};

// True when `forward_ip` is sent: not null and longer than 6 characters.
bool sends_forward_ip(const char* forward_ip) noexcept;

// True unless `forward_ip` is sent and holds a byte that could break its
// header line: a C0 control other than TAB (CR and LF among them), or DEL.
bool forward_ip_is_clean(const char* forward_ip) noexcept;

// Exact size of the head, everything before the body.
std::size_t head_size(const request_head& h) noexcept;

// Writes head, body and the two final line feeds to `out`, which holds at
// least head_size(h) + h.length + 2 bytes; returns the number written.
std::size_t write_request(const request_head& h, const char* body, char* out) noexcept;

// The whole request as a string (for tests and tools).
std::string request_bytes(const request_head& h, const char* body);

// post() against any endpoint, each step bounded by `limit`.
std::int32_t post_to(const endpoint& to, std::chrono::milliseconds limit, const char* body,
                     std::int32_t length, const char* forward_ip, std::int32_t tp);

// The step of an exchange that failed.
// tls: the TLS layer (set-up, handshake, verification, a protocol error).
enum class failed_step { none, invalid, resolve, socket, connect, send, receive, read, cancelled, tls };

// What one exchange came to, with nothing printed.
struct exchange_outcome {
    std::int32_t result = -1;              // as post(): reply bytes, 0, or -1
    failed_step failed = failed_step::none;
    int error = 0;                         // errno, or the resolver's EAI_* code for resolve
    unsigned long tls_error = 0;           // for tls: OpenSSL's error code, when it gave one
    long tls_verify = 0;                   // for tls: why the certificate check failed, when it did
};

// The outcome of `step` failing with `error` (ECANCELED: cancelled).
exchange_outcome step_failed(failed_step step, int error) noexcept;

struct exchange_options {
    const sockaddr_in* address = nullptr;  // already resolved: skip the resolver
    int cancel_fd = -1;                    // once readable, every wait gives up (cancelled)
    std::string* reply = nullptr;          // receives the bytes of the one read
};

// The work of post_to without its message: resolve (unless given an address),
// connect, send, wait, read once.
exchange_outcome exchange(const endpoint& to, std::chrono::milliseconds limit, const char* body,
                          std::int32_t length, const char* forward_ip, std::int32_t tp,
                          const exchange_options& options);

// The line post_to prints for a failed outcome ("Connect Error:<text>\n"),
// or an empty string when it prints none.
std::string describe(const exchange_outcome& o);

// True for a failure of this host rather than of the collector or the
// network: no descriptor (EMFILE, ENFILE) at socket(), no local address or
// port left (EADDRNOTAVAIL) at connect().  Delivery may try again after a
// pause; the collector is not to blame.  (The synchronous path prints these
// as any other socket or connect failure.)
bool is_transient(const exchange_outcome& o) noexcept;

// The validity check exchange() makes before anything else.
bool request_is_valid(const char* body, std::int32_t length, const char* forward_ip) noexcept;

// Resolves `to` to its first IPv4 address; on failure fills `o` (resolve).
bool resolve(const endpoint& to, sockaddr_in& address, exchange_outcome& o);

}  // namespace velmora_detail

#endif
