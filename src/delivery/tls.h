// The exchange inside verified TLS (builds with VELMORA_COLLECTOR_TLS=ON).
//
// One client context per process, made on first use; each exchange is one
// TLS connection on the exchange's own socket, every wait a poll bounded like
// the plain exchange's.  Session tickets are kept in a small pool, each used
// once, so that a fresh connection per event resumes instead of repeating
// the full handshake.
#ifndef VELMORA_TLS_H
#define VELMORA_TLS_H

#include <chrono>
#include <cstddef>
#include <string>

#include "request.h"

struct ssl_st;
struct ssl_session_st;

namespace velmora_detail {

// How a library built from these objects reaches its collector; each library
// defines it next to its endpoint (endpoint.cpp), fixed at build time.
struct tls_settings {
    bool enabled;    // every exchange runs inside TLS
    const char* ca;  // the CA certificates trusted: a PEM file, or a hashed directory
};
extern const tls_settings library_tls;

// The socket under one connection, as its BIO sees it.
struct tls_socket {
    int fd = -1;
    int error = 0;       // errno of the last failed system call
    bool eof = false;    // the peer closed its side
    bool wrote = false;  // a byte was written: the connect is over
};

// One TLS connection over a connected (or connecting) socket.  The socket
// stays the caller's: it is neither closed nor shut down here.
class tls_connection {
public:
    tls_connection() = default;
    ~tls_connection();
    tls_connection(const tls_connection&) = delete;
    tls_connection& operator=(const tls_connection&) = delete;

    // Makes the context when needed and prepares the connection to `to` (SNI,
    // the name or address the certificate must carry, a ticket to resume);
    // nothing touches the network.  False, with `o` filled, on failure.
    bool prepare(const endpoint& to, exchange_outcome& o);

    // The handshake on `fd`, whose connect may still be in progress
    // (`connecting`): the connect, then the handshake, each bounded by
    // `limit`.  Returns failed_step::none once the server is verified.
    exchange_outcome handshake(int fd, bool connecting, std::chrono::milliseconds limit, int cancel_fd);

    // Writes all `size` bytes within `limit`.
    exchange_outcome send(const char* data, std::size_t size, std::chrono::milliseconds limit,
                          int cancel_fd);

    // Waits up to `limit` for the reply and reads it once, at most `room`
    // bytes into `buffer`: result as the plain exchange's (bytes, 0 when the
    // server closed without replying, -1).  Tickets that arrive first are kept.
    exchange_outcome receive(char* buffer, std::size_t room, std::chrono::milliseconds limit,
                             int cancel_fd);

    // Ends the connection: close_notify when it is still sound (without it the
    // session's tickets would be marked unusable), and its tickets go to the
    // pool.  Idempotent; the destructor calls it.
    void finish();

    // Takes a ticket the server sent on this connection (OpenSSL's callback);
    // false when this connection already holds as many as it keeps.
    bool adopt_ticket(ssl_session_st* ticket) noexcept;

private:
    exchange_outcome failure(failed_step step, int ssl_result);

    static constexpr int max_tickets = 4;
    ssl_st* ssl_ = nullptr;
    tls_socket socket_;
    bool sound_ = false;  // handshake done and no fatal error since
    char host_[256] = {};
    unsigned short port_ = 0;
    ssl_session_st* tickets_[max_tickets] = {};
    int ticket_count_ = 0;
};

// The text of a failed_step::tls outcome, as OpenSSL gives it
// ("certificate verify failed: hostname mismatch").
std::string tls_error_text(const exchange_outcome& o);

// Makes the process's client context if it does not exist yet (for
// benchmarks that weigh it); false, with `o` filled, when it cannot be made.
bool tls_context_ready(exchange_outcome& o);

}  // namespace velmora_detail

#endif
