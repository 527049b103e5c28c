// An in-process TLS collector on a loopback port, for tests and benchmarks.
//
// It listens when constructed, serves connections one at a time on its own
// thread (SIGPIPE blocked there, so its own writes to a reset connection
// never touch the process), records what each connection came to, and stops
// and joins in its destructor.  Every wait is bounded.
#ifndef VELMORA_TEST_TLS_SERVER_H
#define VELMORA_TEST_TLS_SERVER_H

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/request.h"
#include "test_pki.h"

namespace velmora_test {

enum class tls_mode {
    reply,                      // handshake, read the request, reply, close_notify, close
    reply_in_records,           // as reply, one byte per record, 2 ms apart
    close_without_reply,        // handshake, read the request, close (no close_notify)
    close_notify_without_reply, // handshake, read the request, close_notify, close
    reset_after_request,        // handshake, read the request, reset
    silent,                     // handshake, read the request, never answer
    stall_handshake,            // accept, never answer the ClientHello
    trickle_handshake,          // accept, send a record header and then a byte every 20 ms
    reset_in_handshake,         // read the ClientHello, reset
    close_then_reset_in_handshake,  // read the ClientHello, FIN, then reset
    reset_in_body,              // handshake, read `reset_after` request bytes, FIN, then reset
    reply_keep_open,            // as reply, then wait for the client to close first
    deaf,                       // handshake, then never read (the client's send fills the buffers)
    slow_reader,                // handshake, then read 16 KiB a millisecond at most, never answer
    status_line_split_keep_open,  // handshake, read the request, the reply as two records (split
                                  // inside the status line) in one segment, then wait for the
                                  // client to close first
};

struct tls_server_options {
    tls_mode mode = tls_mode::reply;
    const credential* identity = nullptr;  // the server's certificate and key (required)
    std::string reply = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok";
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;                // 0: an ephemeral port
    std::size_t reset_after = 64 << 10;
    int max_version = 0;                   // e.g. TLS1_2_VERSION; 0: the highest
    bool resumption = true;                // false: no tickets nor session cache, every handshake full
    bool keep_requests = true;             // false: records count the request bytes only
    int min_version = TLS1_2_VERSION;      // the server's lowest protocol version
    int security_level = -1;               // OpenSSL's security level; -1: the default
    std::chrono::milliseconds handshake_delay{0};  // after the accept, before the handshake
    std::string ticket_key;                // 80 bytes shared by servers that resume each other's
                                           // tickets; empty: a key of its own
    bool allow_psk_ke = false;             // resumption without a new key exchange allowed
};

// What one connection came to, from the server's side.
struct tls_record {
    bool handshake_done = false;
    bool resumed = false;
    std::string sni;            // the name the client sent, if any
    std::size_t request_bytes = 0;  // application bytes received
    std::string request;        // those bytes
    int group = 0;              // NID of the key exchange group, 0 when none
    std::string psk_modes;      // the ClientHello's psk_key_exchange_modes (1: psk_dhe_ke, 0: psk_ke)
};

class tls_server {
public:
    explicit tls_server(tls_server_options options);
    ~tls_server();
    tls_server(const tls_server&) = delete;
    tls_server& operator=(const tls_server&) = delete;

    std::uint16_t port() const { return port_; }
    velmora_detail::endpoint endpoint() const { return {options_.address.c_str(), port_}; }
    velmora_detail::endpoint endpoint(const char* host) const { return {host, port_}; }

    // The connections served to their end so far.
    std::vector<tls_record> records() const;
    // Waits until `n` connections have ended or `limit` passed; true if they have.
    bool wait_for_records(std::size_t n, std::chrono::milliseconds limit) const;
    std::size_t connections_accepted() const { return accepted_.load(); }

private:
    void serve();
    tls_record handle(int fd);

    tls_server_options options_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> current_{-1};
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::vector<tls_record> records_;
    std::thread thread_;
};

}  // namespace velmora_test

#endif
