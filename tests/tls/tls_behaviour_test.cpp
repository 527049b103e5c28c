// One exchange inside TLS: the checks of the server's name, tickets kept per
// host and port, the socket's options and close, the Host header's port, the
// connect's error after its wait, each step's own deadline, one deadline for
// the whole request, and the cancel descriptor in every wait.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "delivery/request.h"
#include "delivery/tls.h"
#include "exchange_peers.h"
#include "tls_server.h"
#include "tls_support.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::exchange_outcome;
using velmora_detail::failed_step;
using velmora_test::credential;
using velmora_test::tls_mode;
using velmora_test::tls_server;
using velmora_test::tls_server_options;
using steady = std::chrono::steady_clock;

// Runs real exchanges over loopback and judges them by their outcome, by elapsed steady-clock time
// and by what the server recorded. The server takes one connection at a time on its own thread and
// adds a record only once that connection has ended, so tests call wait_for_records before they
// index records(). Tickets the client gained in one exchange carry over to later ones to the same
// host and port. In the timing tests the lower bound shows that a wait was really served, and the
// upper bound that the right limit or event ended it.
long long ms(steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Takes the port in host order. Tests pass the result as the place to connect when the endpoint
// carries a name or port that differs from the server's own.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// exchange() to `to` within `limit`; `at`, when given, is where it connects.
exchange_outcome exchange_within(const velmora_detail::endpoint& to, std::chrono::milliseconds limit,
                                 const std::string& body, const sockaddr_in* at = nullptr) {
    velmora_detail::exchange_options xo;
    xo.address = at;
    // The length narrows to 32 bits. The largest body here, 64 << 20 = 67,108,864 bytes, fits.
    return velmora_detail::exchange(to, limit, body.data(), static_cast<std::int32_t>(body.size()), nullptr, 1,
                                    xo);
}

// The options point at `id` and do not copy it, so the credential must still exist when a server
// is built from them.
tls_server_options serving(const credential& id, tls_mode mode = tls_mode::reply) {
    tls_server_options o;
    o.identity = &id;
    o.mode = mode;
    return o;
}

// Matching inside a label would let both "c*" and "*llector" cover "collector". The last two rows
// show that a whole-label wildcard and the exact name still pass, so the refusals come from the
// partial form alone.
TEST(TlsExchange, NoPartialWildcards) {
    const struct {
        const char* names;  // the certificate's
        bool delivered;     // to collector.example.com
    } rows[] = {
        {"DNS:c*.example.com", false},
        {"DNS:*llector.example.com", false},
        {"DNS:*.example.com", true},
        {"DNS:collector.example.com", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.names);
        const credential id = velmora_test::server_credential(velmora_test::test_ca(), row.names);
        tls_server server(serving(id));
        auto at = loopback(server.port());
        auto o = exchange_within({"collector.example.com", server.port()}, 5s, "body", &at);
        if (row.delivered) {
            EXPECT_EQ(o.failed, failed_step::none) << velmora_detail::describe(o);
        } else {
            EXPECT_EQ(velmora_detail::describe(o), "TLS Error:certificate verify failed: hostname mismatch\n");
            ASSERT_TRUE(server.wait_for_records(1, 5s));
            // The server counts bytes after its handshake, so zero shows that no part of the
            // request left before the name was refused.
            EXPECT_EQ(server.records()[0].request_bytes, 0u);
        }
    }
}

TEST(TlsExchange, TicketsAreKeptPerHostAndPort) {
    // Two servers that accept each other's tickets: only the client's pool
    // keeps a ticket from one being offered to the other.
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    // Version 0 sets no maximum on the server, which leaves TLS 1.3 available.
    for (int version : {0, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == 0 ? "TLS 1.3" : "TLS 1.2");
        auto o = serving(id);
        o.max_version = version;
        // Both servers of a round share one 80-byte key, the length OpenSSL expects, so each can
        // open the other's tickets. The other letter in the second round makes the first round's
        // tickets useless there.
        o.ticket_key = std::string(80, static_cast<char>(version == 0 ? 'k' : 'K'));
        tls_server a(o), b(o);
        // The order matters: a's exchanges come first, so the client already holds a ticket for a
        // when it first meets b.
        ASSERT_EQ(exchange_within(a.endpoint(), 5s, "body").failed, failed_step::none);
        ASSERT_EQ(exchange_within(a.endpoint(), 5s, "body").failed, failed_step::none);
        ASSERT_EQ(exchange_within(b.endpoint(), 5s, "body").failed, failed_step::none);
        ASSERT_EQ(exchange_within(b.endpoint(), 5s, "body").failed, failed_step::none);
        ASSERT_TRUE(a.wait_for_records(2, 5s));
        ASSERT_TRUE(b.wait_for_records(2, 5s));
        // Resumption at a shows that tickets work at all; without it, the full handshake at b
        // would prove nothing.
        EXPECT_TRUE(a.records()[1].resumed);
        EXPECT_FALSE(b.records()[0].resumed) << "a ticket for another port was offered";
        EXPECT_TRUE(b.records()[1].resumed);
    }
}

// The client's socket to `port` among this process's descriptors, or -1.
int client_socket_to(std::uint16_t port) {
    // The server's accepted socket is in this process too, but its peer port is the client's, so
    // it does not match. The listener has no peer, and a socket still connecting has none yet, so
    // getpeername fails for both.
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

TEST(TlsExchange, TheSocketSendsEachFlightAtOnce) {
    // TCP_NODELAY, seen on the exchange's own socket while it waits for a reply.
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    // A silent server reads the request and never replies, which keeps the client's socket open
    // for inspection.
    tls_server server(serving(id, tls_mode::silent));
    int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    // Written by the client thread and read here only after join(), so it needs no lock.
    exchange_outcome o;
    std::thread client([&] {
        velmora_detail::exchange_options xo;
        xo.cancel_fd = wake;
        o = velmora_detail::exchange(server.endpoint(), 10s, "body", 4, nullptr, 1, xo);
    });
    int fd = -1;
    // Up to 2500 tries 2 ms apart, about 5 s, which stays within the exchange's 10 s step limit.
    for (int i = 0; i < 2500 && fd < 0; ++i) {
        fd = client_socket_to(server.port());
        if (fd < 0) std::this_thread::sleep_for(2ms);
    }
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    // Read before the wake-up below, since cancelling ends the exchange that owns this descriptor.
    bool read = fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0;
    std::uint64_t one = 1;
    // Sent even when no socket was found, so that join() need not wait for the step limit.
    EXPECT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    client.join();
    ::close(wake);
    // Asserted only after join(): a fatal assertion returns from the test, and destroying a
    // joinable thread would terminate the process.
    ASSERT_TRUE(read) << "the exchange's socket was not found";
    EXPECT_NE(nodelay, 0);
    EXPECT_EQ(o.failed, failed_step::cancelled);
}

TEST(TlsExchange, AReplyEndsTheConnectionWithAResetNotTimeWait) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    // This mode leaves the first close to the client, the side where an ordinary close would leave
    // TIME_WAIT.
    tls_server server(serving(id, tls_mode::reply_keep_open));
    // Counted before too: a listener that had this port earlier may have left some.
    const std::size_t before = velmora_test::client_time_waits(server.port());
    for (int i = 0; i < 5; ++i) {
        auto o = exchange_within(server.endpoint(), 5s, "body");
        ASSERT_EQ(o.failed, failed_step::none) << velmora_detail::describe(o);
        ASSERT_GT(o.result, 0);
    }
    ASSERT_TRUE(server.wait_for_records(5, 5s));
    // At most, not equal: entries counted before may expire while the test runs.
    EXPECT_LE(velmora_test::client_time_waits(server.port()), before);
}

TEST(TlsExchange, HostNamesThePortUnlessItIs443) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    tls_server server(serving(id));
    auto at = loopback(server.port());
    const struct {
        std::uint16_t port;
        const char* host_line;
    } rows[] = {{443, "\nHost: 127.0.0.1\n"}, {80, "\nHost: 127.0.0.1:80\n"}, {8443, "\nHost: 127.0.0.1:8443\n"}};
    std::size_t n = 0;
    for (const auto& row : rows) {
        auto o = exchange_within({"127.0.0.1", row.port}, 5s, "b", &at);
        ASSERT_EQ(o.failed, failed_step::none) << velmora_detail::describe(o);
        ASSERT_TRUE(server.wait_for_records(++n, 5s));
        // records() returns a copy of the list, so the text is copied out before that temporary is
        // gone.
        const std::string request = server.records().back().request;
        EXPECT_NE(request.find(row.host_line), std::string::npos) << "port " << row.port << ": " << request.substr(0, 80);
    }
}

TEST(TlsExchange, AConnectThatFailsDuringItsWaitIsTheConnectsFailure) {
    velmora_test::late_listener peer(velmora_test::late_listener::then_close, 300ms);
    // With room in the queue the connect would complete at once and there would be no wait to fail
    // in.
    ASSERT_TRUE(peer.queue_full()) << "no full accept queue on this machine";
    auto start = steady::now();
    auto o = exchange_within(peer.endpoint(), 5s, "b");
    auto took = steady::now() - start;
    EXPECT_EQ(velmora_detail::describe(o), "Connect Error:Connection refused\n");
    // At least 300 ms shows that the refusal came during the wait; under 5000 ms, that it was not
    // the time limit.
    EXPECT_GE(ms(took), 300);
    EXPECT_LT(ms(took), 5000);
}

TEST(TlsExchange, ARefusedConnectWithATicketToOfferIsTheConnectsFailure) {
    // The ClientHello is made while the connect is under way.  Carrying a
    // ticket, it is held for the connect under an address, and sent by
    // OpenSSL itself under a long name (too large to hold with its SNI):
    // either send meets the refusal.
    const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                                  std::string(60, 'c') + ".example";
    // The long name has 60 + 1 + 60 + 1 + 60 + 8 = 190 characters, each label within DNS's limit
    // of 63.
    for (const std::string& name : {std::string(), long_name}) {
        const credential id = name.empty() ? velmora_test::server_credential(velmora_test::test_ca())
                                           : velmora_test::server_credential(velmora_test::test_ca(), "DNS:" + name);
        for (int version : {0, TLS1_2_VERSION}) {
            SCOPED_TRACE(std::string(version == 0 ? "TLS 1.3, " : "TLS 1.2, ") + (name.empty() ? "an address" : "a name"));
            auto so = serving(id);
            so.max_version = version;
            // Held by pointer so that the server can be destroyed halfway through the round.
            auto server = std::make_unique<tls_server>(so);
            const std::string host = name.empty() ? std::string(server->endpoint().host) : name;
            const velmora_detail::endpoint to{host.c_str(), server->port()};
            const sockaddr_in at = loopback(server->port());
            // This full exchange brings the ticket that the second one offers.
            ASSERT_EQ(exchange_within(to, 5s, "body", &at).failed, failed_step::none);
            // The destructor joins the server's thread and closes the listener, so the port now
            // refuses connections.
            server.reset();
            // Without a waiting ticket the next exchange would take a different path and the case
            // would go untested.
            ASSERT_GT(velmora_detail::tls_tickets_waiting(to), 0u);
            EXPECT_EQ(velmora_detail::describe(exchange_within(to, 5s, "body", &at)),
                      "Connect Error:Connection refused\n");
        }
    }
}

TEST(TlsExchange, TheHandshakesDeadlineIsItsOwnNotTheConnectsLeftover) {
    // The connect takes about a second; the peer then never answers the
    // ClientHello, so the handshake waits out its whole limit from there.
    velmora_test::late_listener peer(velmora_test::late_listener::then_accept, 300ms);
    ASSERT_TRUE(peer.queue_full()) << "no full accept queue on this machine";
    constexpr auto limit = 1500ms;
    auto start = steady::now();
    auto o = exchange_within(peer.endpoint(), limit, "b");
    auto took = steady::now() - start;
    steady::time_point connected{};
    ASSERT_TRUE(peer.accepted(0ms, connected)) << velmora_detail::describe(o);
    EXPECT_EQ(velmora_detail::describe(o), "TLS Error:Connection timed out\n");
    const auto connect_took = ms(connected - start);
    // If the connect took 1000 ms, the exchange must last at least 1000 + 1500 - 100 = 2400 ms; a
    // deadline shared with the connect would end it near 1500 ms.
    EXPECT_GE(ms(took), connect_took + ms(limit) - 100) << "connect took " << connect_took << " ms";
    EXPECT_LT(ms(took), connect_took + ms(limit) + 2000);
}

TEST(TlsExchange, TheSendsDeadlineIsItsOwnNotTheHandshakesLeftover) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    // A deaf server completes the handshake and then reads nothing, so a 32 MiB body fills the
    // socket buffers and the send blocks.
    auto so = serving(id, tls_mode::deaf);
    so.handshake_delay = 600ms;
    tls_server server(so);
    constexpr auto limit = 1000ms;
    auto start = steady::now();
    auto o = exchange_within(server.endpoint(), limit, std::string(32 << 20, 's'));
    auto took = steady::now() - start;
    EXPECT_EQ(velmora_detail::describe(o), "Send Error:Connection timed out\n");
    // The handshake ended after the server's delay; the send had its whole limit after it.
    EXPECT_GE(ms(took), 600 + ms(limit) - 100);
    // The bounds are 1500 and 3600 ms. A limit counted from the start of the handshake would end
    // near 1000 ms, below the lower one.
    EXPECT_LT(ms(took), 600 + ms(limit) + 2000);
}

TEST(TlsExchange, TheSendLimitBoundsTheWholeRequestNotEachWait) {
    // 16 MB/s at most: the 64 MiB request cannot leave within 500 ms, though
    // each single wait for room is short.
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    // The server reads at most 16 KiB, then pauses 1 ms. The request is 4096 such pieces, so it
    // needs about 4 s.
    tls_server server(serving(id, tls_mode::slow_reader));
    auto start = steady::now();
    auto o = exchange_within(server.endpoint(), 500ms, std::string(64 << 20, 's'));
    auto took = steady::now() - start;
    EXPECT_EQ(velmora_detail::describe(o), "Send Error:Connection timed out\n");
    EXPECT_GE(ms(took), 500);
    // Below the 4 s a complete send needs. A limit renewed at each wait would not expire while the
    // server keeps reading.
    EXPECT_LT(ms(took), 3000);
}

TEST(TlsExchange, TheCancelDescriptorEndsEveryWait) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    const struct {
        const char* name;
        bool full_queue;
        tls_mode mode;
        std::size_t body;
    } rows[] = {
        {"connect", true, tls_mode::reply, 10},
        {"handshake", false, tls_mode::stall_handshake, 10},
        {"send", false, tls_mode::deaf, 32 << 20},
        {"reply", false, tls_mode::silent, 10},
    };
    // Each row stops the exchange in a different step. The connect row uses the full listener and
    // leaves the TLS server idle; the send row's 32 MiB outgrow the socket buffers.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tls_server server(serving(id, row.mode));
        velmora_test::full_listener full;
        ASSERT_TRUE(full.queue_full());
        auto c = velmora_test::exchange_cancelled_after(row.full_queue ? full.endpoint() : server.endpoint(),
                                                        std::string(row.body, 'b'), 150ms);
        EXPECT_EQ(c.outcome.failed, failed_step::cancelled) << velmora_detail::describe(c.outcome);
        EXPECT_EQ(c.outcome.result, -1);
        // Ending no sooner than the cancel shows that the exchange was still waiting when it came.
        EXPECT_GE(ms(c.elapsed), 150);
        EXPECT_LT(ms(c.elapsed), 2000);  // the step limit is 10 s
    }
}

}  // namespace
