// The exchange inside verified TLS (builds with VELMORA_COLLECTOR_TLS=ON).
//
// One client context per process and set of choices (tls_choices.h), made on
// first use with its verification store, and kept: each exchange is one TLS
// connection on the exchange's own socket, stepped by the exchange's
// machine, so that its waits are bounded like the plain exchange's.  Session
// tickets are kept in a small pool, each used once, so that a fresh
// connection per event resumes instead of repeating the full handshake.
//
// What a connection costs, and why:
//  - the groups offered are X25519 then P-256 whatever the system's
//    configuration lists first (a P-384 key share costs ten times an X25519
//    one, and TLS 1.3 pays for it on every resumption too); the choice
//    system_groups keeps the configuration's list;
//  - OpenSSL's record buffers (about 34 KB) are released whenever they are
//    empty, so an exchange waiting for its reply holds none;
//  - the collector's certificate and name are verified on every full
//    handshake; a resumed one carries the verified session of an earlier
//    connection to the same host and port (a ticket never crosses names);
//  - resume_without_key_exchange (off by default) offers TLS 1.3 psk_ke as
//    well as psk_dhe_ke: when the collector picks psk_ke, a resumed
//    connection makes no new key share, and gives up forward secrecy: its
//    traffic keys derive from the ticket's secret alone, so whoever later
//    learns that secret (from the client's memory, or the collector's
//    ticket key) can decrypt every connection resumed from it.
#ifndef VELMORA_TLS_H
#define VELMORA_TLS_H

#include <chrono>
#include <cstddef>
#include <string>

#include "request.h"
#include "tls_choices.h"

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

// The socket under one connection, as its BIO sees it.  OpenSSL reads a
// record's header and then its body; bytes are received a flight at a time
// into `staged`, which the BIO hands out, so a flight of records costs one
// recv() rather than two per record.
//
// System calls a connection are saved on top: a handshake's flight is held
// while the step runs, and the last one (the client's Finished) leaves in one
// send with the request; the ClientHello, made while the connect is under
// way, is held until the connect is over (a send before would only meet
// EAGAIN), its send reports a failed connect, and once it is sent the step
// waits for the server's answer without calling OpenSSL again; and a read
// that follows a write within one step waits for readability without
// trying: what the peer sends next answers that write, so nothing is there
// yet, and its arrival makes the socket ready (an edge too) after the wait
// began; bytes read ahead into `staged` are handed out first, so the
// shortcut is taken only with none.
struct tls_socket {
    int fd = -1;
    int error = 0;       // errno of the last failed system call
    bool eof = false;    // the peer closed its side
    bool wrote = false;  // a byte was written: the connect is over
    bool hold = false;   // writes are held in `out` while a handshake step runs
    bool just_wrote = false;  // written in this step: the next read waits
    unsigned short staged_at = 0, staged_end = 0;  // bytes of `staged` not yet read
    unsigned short held = 0;  // bytes of `out` not yet sent
    char staged[1024];
    // A resumed handshake's last flight is 80 bytes, a full TLS 1.2 one about
    // 200; a ClientHello about 300, with a ticket about 550.
    char out[640];
};

// What one non-blocking step of a TLS connection came to.
enum class tls_status {
    done,        // the step is over (a failure is told apart by the outcome)
    want_read,   // call again once the socket is readable
    want_write,  // call again once the socket is writable
};

// One TLS connection over a connected (or connecting) non-blocking socket,
// driven a step at a time: each step does what the socket allows at once and
// says what it waits for.  Waiting, deadlines and cancellation are the
// caller's (exchange_machine).  The socket stays the caller's: it is neither
// closed nor shut down here.
class tls_connection {
public:
    tls_connection() = default;
    ~tls_connection();
    tls_connection(const tls_connection&) = delete;
    tls_connection& operator=(const tls_connection&) = delete;

    // Makes the context when needed and prepares the connection to `to` (SNI,
    // the name or address the certificate must carry, a ticket to resume);
    // nothing touches the network.  False, with `o` filled, on failure.
    bool prepare(const endpoint& to, const tls_choices& how, exchange_outcome& o);

    // The socket the steps read and write.
    void attach(int fd) noexcept { socket_.fd = fd; }

    // Advances the handshake.  `connecting` says the socket's connect may
    // still be in progress; it turns false once a byte went out (the connect
    // is over).  done with `o` failed_step::none once the server is verified;
    // done with `o` filled on failure (a write that fails before the
    // connection was established is the connect's failure).
    tls_status handshake_step(bool& connecting, exchange_outcome& o);

    // Writes all `size` bytes: a step that must wait is called again with the
    // same buffer and size; done once every byte was taken, or with `o` filled.
    tls_status write_step(const char* data, std::size_t size, exchange_outcome& o);

    // Reads once, at most `room` bytes into `buffer`; done with o.result as
    // the plain exchange's (bytes, 0 when the server closed without replying)
    // or with `o` filled.  Tickets that arrive first are kept, and the step
    // goes on.
    tls_status read_step(char* buffer, std::size_t room, exchange_outcome& o);

    // Bytes are waiting that read_step takes without a readable socket:
    // decrypted ones, or received ones not yet read.  A record that arrived
    // in part is not waiting: the rest must come from the socket.
    bool has_pending() const noexcept;

    // A wait of a step ended with `error` (ETIMEDOUT, ECANCELED, a poll
    // error): the outcome of `step` for it.  A write cut short (`in_record`)
    // leaves the connection without a clean end.
    exchange_outcome interrupted(failed_step step, int error, bool in_record);

    // Ends the connection: when it is still sound, marked shut down without
    // sending close_notify (the socket closes abortively after the reply) so
    // that its session stays resumable, and its tickets go to the pool.
    // Idempotent; the destructor calls it.
    void finish();

    // Takes a ticket the server sent on this connection (OpenSSL's callback);
    // false when this connection already holds as many as it keeps.
    bool adopt_ticket(ssl_session_st* ticket) noexcept;

private:
    exchange_outcome failure(failed_step step, int ssl_result);
    // The held flight could not all be sent: wait for writability, or fail.
    tls_status held_flight_waits(bool& connecting, exchange_outcome& o);

    static constexpr int max_tickets = 4;
    ssl_st* ssl_ = nullptr;
    tls_socket socket_;
    bool sound_ = false;  // handshake done and no fatal error since
    bool answer_due_ = false;  // once the held flight is sent, OpenSSL waits to read
    char host_[256] = {};
    unsigned short port_ = 0;
    ssl_session_st* tickets_[max_tickets] = {};
    int ticket_count_ = 0;
};

// The text of a failed_step::tls outcome, as OpenSSL gives it
// ("certificate verify failed: hostname mismatch").
std::string tls_error_text(const exchange_outcome& o);

// Tickets in the pool for `to` now: how many connections could resume.
std::size_t tls_tickets_waiting(const endpoint& to);

// Makes the process's client context for `how` if it does not exist yet (for
// benchmarks that weigh it); false, with `o` filled, when it cannot be made.
bool tls_context_ready(exchange_outcome& o, const tls_choices& how = {});

// The groups the library offers unless told to keep the system's list.
inline constexpr const char* tls_library_groups = "X25519:P-256";

}  // namespace velmora_detail

#endif
