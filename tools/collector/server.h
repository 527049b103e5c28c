// The local collector's network side: one thread, a poll() loop over
// non-blocking sockets, any number of connections at once up to a cap.
//
// Each connection sends one request and gets one reply, written in one piece
// with Connection: close; the collector then shuts its side down, discards
// what the client still sends (at most for a second) and closes.
//
// With the page on (server_options::ui), the same loop serves it on a second
// address (see ui.h): page requests, and event streams whose viewers are
// written to without ever blocking.  A viewer too far behind is dropped, and
// so is one whose socket has taken nothing for two heartbeats; one address
// may have only so many streams open, so that viewers that never read
// cannot take every connection the page has.
//
// With a certificate (server_options::tls, in builds with TLS support) the
// library's address speaks TLS: each connection's handshake is driven by the
// same loop, without blocking, within the connection's read_timeout; the
// page stays plain HTTP.
#ifndef VELMORA_COLLECTOR_SERVER_H
#define VELMORA_COLLECTOR_SERVER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector.h"

namespace velmora_collector {

// The page and its event streams.
struct ui_options {
    std::string address = "127.0.0.1";  // IPv4 address to serve the page on
    std::uint16_t port = 8081;           // 0: any free port, see server::ui_port()
    std::size_t ring_events = 1000;      // events held for GET /events.json and replay
    std::size_t ring_bytes = 32 * 1024 * 1024;  // and at most these bytes of them
    // A viewer with more than this unsent when the next event comes is
    // dropped (what it was sent on connecting does not count).
    std::size_t viewer_backlog = 1024 * 1024;
    // A comment to every viewer this often.  A viewer with bytes waiting
    // whose socket has taken none of them for two heartbeats is dropped.
    std::chrono::milliseconds heartbeat{15000};
    // Events for viewers are written at most this often (a 64 KB backlog
    // goes at once): fewer, larger writes under load.
    std::chrono::milliseconds flush_interval{10};
    std::size_t max_connections = 64;            // page requests and viewers together
    // Event streams one peer address may have open; more are refused (429).
    std::size_t max_streams_per_peer = 8;
};

// The library's address inside TLS (1.2 or later, session tickets on).
struct tls_options {
    std::string certificate;  // PEM file: the server's certificate, then any intermediates
    std::string key;          // PEM file: its private key
};

// Whether this build of the collector can serve TLS (OpenSSL linked).
bool tls_supported() noexcept;

struct server_options {
    std::string address = "127.0.0.1";  // IPv4 address to listen on
    std::uint16_t port = 8080;           // 0: any free port, see server::port()
    limits limit;
    // A connection that has not sent a whole request by then gets 408.
    std::chrono::milliseconds read_timeout{10000};
    // How long a reply's connection may linger for the client's last bytes.
    std::chrono::milliseconds linger_timeout{1000};
    // Connections held at once; more wait in the listen queue until one
    // closes.  Each exchange holds one for about a round trip, so the
    // default serves 5,000 events/s from a client 200 ms away (1,000 held)
    // four times over.  Each takes a descriptor: the program raises
    // RLIMIT_NOFILE to match.
    std::size_t max_connections = 4096;
    // run() returns after this many events; 0: no limit.
    std::size_t count = 0;
    // Serve the page too.
    std::optional<ui_options> ui;
    // Speak TLS on the library's address.
    std::optional<tls_options> tls;
};

// A request that was refused, or a TLS handshake that failed.
struct rejection {
    int status;          // 400, 408 or 413; 0: the TLS handshake failed, nothing was answered
    std::string reason;  // for a handshake, OpenSSL's reason ("wrong version number")
    std::string peer;    // "127.0.0.1:50432"
};

class server {
public:
    using event_sink = std::function<void(const event&)>;
    using rejection_sink = std::function<void(const rejection&)>;
    // One line about the page, without a newline: a refused page request or
    // a dropped viewer.
    using notice_sink = std::function<void(const std::string&)>;

    // Binds and listens (on the page's address too), so that port() and
    // ui_port() are valid and clients may connect as soon as the constructor
    // returns.  Throws std::system_error when an address cannot be used; its
    // what() reads "cannot listen on 127.0.0.1:8080: Address already in use".
    // With options.tls, first loads the certificate and key: std::runtime_error
    // when they cannot be used ("cannot use the certificate cert.pem: ...",
    // or "TLS is not built in" without OpenSSL).
    // The sinks run on the thread that calls run(), one at a time.
    server(server_options options, event_sink on_event, rejection_sink on_rejection = {},
           notice_sink on_notice = {});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // The page's port; 0 without the page.
    std::uint16_t ui_port() const noexcept { return ui_port_; }

    // Serves until stop() or until options.count events were decoded; after
    // the last event its reply is finished (bounded by linger_timeout).  Call
    // once, from one thread.  Returns the number of events decoded.
    std::size_t run();

    // Makes run() return soon, closing every connection.  May be called from
    // any thread, before or during run(), and from a signal handler: it only
    // writes one byte to a pipe.
    void stop() noexcept;

    // TLS handshakes completed so far, and how many of them resumed a
    // session; readable from any thread.
    std::size_t tls_handshakes() const noexcept { return handshakes_.load(); }
    std::size_t tls_resumed() const noexcept { return resumed_.load(); }
    // How many times the page's GET /events.json array was rendered so far;
    // readable from any thread.
    std::size_t page_renderings() const noexcept { return renderings_.load(); }

private:
    server_options options_;
    event_sink on_event_;
    rejection_sink on_rejection_;
    notice_sink on_notice_;
    int listener_ = -1;
    int ui_listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::uint16_t ui_port_ = 0;
    std::shared_ptr<void> tls_;  // the server context (an SSL_CTX) with options.tls
    std::atomic<std::size_t> handshakes_{0};
    std::atomic<std::size_t> resumed_{0};
    std::atomic<std::size_t> renderings_{0};
};

}  // namespace velmora_collector

#endif
