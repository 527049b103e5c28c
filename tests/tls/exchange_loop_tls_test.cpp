// The TLS exchange as a machine on a loop, held to the blocking TLS
// exchange: the same outcome (failed step, errno, OpenSSL's error and the
// verification result), reply and decrypted request for every server
// behaviour, and resumption through the loop with the same ticket pool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "exchange_pair.h"
#include "fake_collector.h"
#include "tls_server.h"
#include "tls_support.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::exchange_loop;
using velmora_detail::exchange_machine;
using velmora_detail::failed_step;
using velmora_test::credential;
using velmora_test::ran;
using velmora_test::tls_mode;

// Picks the far end of a row. A closed port refuses the connect and a full accept queue leaves it
// unanswered, so neither reaches TLS; the two servers do, and fail later if at all.
enum class peer { tls_server, closed_port, full_queue, stops_reading };

// A TLS server that completes each handshake and then reads nothing more
// until the client goes away: the request's send waits for room.  One
// connection at a time on its own thread (signals blocked), stopped and
// joined by the destructor; every wait is bounded by the stop descriptor.
class stops_reading_server {
public:
    explicit stops_reading_server(const credential& id) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        // Zeroed, so the port is 0 and bind() picks a free one; getsockname() then writes the
        // chosen port back into the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The order within the condition matters: || stops at the first failure, and getsockname()
        // reports a port only after bind() has assigned it.
        if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, id.cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_, id.key.get()) != 1 || listener_ < 0 || stop_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("stops_reading_server");
        port_ = ntohs(a.sin_port);
        sigset_t all, old;
        // A new thread inherits its creator's signal mask, so everything is blocked just before
        // the thread starts and the old mask is put back right after. Blocking inside serve()
        // instead would leave a moment in which the thread could take a signal.
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        thread_ = std::thread([this] { serve(); });
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~stops_reading_server() {
        // Nothing reads the eventfd back, so after this one write it stays readable and whichever
        // wait() the thread is in, or enters next, returns false.
        std::uint64_t one = 1;
        // Without the wake-up the join below could block forever, so a failed write ends the
        // process instead.
        if (::write(stop_, &one, sizeof one) < 0) std::abort();
        // The thread still uses both descriptors and the context, so it must have finished before
        // they are released.
        thread_.join();
        ::close(stop_);
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    stops_reading_server(const stops_reading_server&) = delete;
    stops_reading_server& operator=(const stops_reading_server&) = delete;
    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }

private:
    // Waits for `fd` to have `events` or the stop; false on the stop.
    bool wait(int fd, short events) const {
        // The poll has no timeout of its own and relies on stop_ being in the set. An interrupted
        // poll is simply started again.
        for (;;) {
            pollfd p[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
            int rc = ::poll(p, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            // The stop wins when both descriptors are ready at once. Any event on `fd` counts,
            // including the errors and hang-ups poll() reports unasked, so a true result does not
            // promise that `events` itself occurred.
            return rc > 0 && p[1].revents == 0;
        }
    }
    // Serves until a wait reports the stop. After the handshake it waits for POLLRDHUP rather than
    // POLLIN, because the unread request makes the socket readable at once and would end the stall
    // that the client's send is meant to run into.
    void serve() {
        while (wait(listener_, POLLIN)) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A connection that vanished before it was accepted is no reason to stop; the loop
            // waits for the next.
            if (c < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // When the handshake fails the wait is skipped, `stopped` stays false, and the
            // connection is dropped before the next one is taken.
            bool up = SSL_accept(ssl) == 1;
            // Nothing more is read; the client's close (or the stop) ends it.
            bool stopped = up && !wait(c, POLLRDHUP);
            // SSL_set_fd() does not hand over ownership of the descriptor, so freeing the SSL
            // leaves `c` open and it needs its own close.
            SSL_free(ssl);
            ::close(c);
            if (stopped) return;
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};
// Each bad identity is wrong in one respect: other_name is signed by the trusted CA but names
// another host, unknown_ca has the usual names but an untrusted signer. A failure therefore points
// at one check.
enum class identity { good, other_name, unknown_ca };

// One scenario, run twice against the same peer: first blocking, then through the loop. The table
// states what the blocking run must give, and the looped run is compared with that run.
struct tls_pair_row {
    const char* name;
    peer to;
    identity cert;
    const char* host;
    tls_mode mode;
    int max_version;
    std::size_t reply_size;  // 0: the server's default
    std::size_t body_size;
    // Handed to both exchanges. A value below `ten` also switches on the check that the looped run
    // lasted at least this long.
    std::chrono::milliseconds limit;
    failed_step failed;
    bool exact;          // error and result equal too (no race of the peer's)
    // May be true only with peer::tls_server, since the check reads the records of that server and
    // the other peers leave its pointer null.
    bool delivered;      // the server decrypted exactly the request, both times
    int cancel_after_ms;  // > 0: the cancel descriptor turns readable then
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the struct's bytes.
void PrintTo(const tls_pair_row& r, std::ostream* os) { *os << r.name; }

constexpr auto ten = velmora_detail::step_limit;

// Bodies are sized to the step under test: 100 bytes leave in one go, while 64 << 20 (67,108,864
// bytes) is meant to exceed what the socket buffers take, so the send has to wait. A server that
// closes without replying still gives failed_step::none, whereas silence fails in receive and a
// reset after the request in read. reset_in_body is the one row without `exact`, because the reset
// may meet the send at different points in the two runs.
const tls_pair_row rows[] = {
    {"delivered_to_an_address", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten,
     failed_step::none, true, true, 0},
    {"delivered_to_a_name", peer::tls_server, identity::good, "localhost", tls_mode::reply, 0, 0, 100, ten,
     failed_step::none, true, true, 0},
    {"delivered_over_tls_1_2", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reply, TLS1_2_VERSION, 0,
     100, ten, failed_step::none, true, true, 0},
    {"large_body_and_reply", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reply, 0, 64 << 10, 4 << 20,
     ten, failed_step::none, true, true, 0},
    {"wrong_host_name", peer::tls_server, identity::other_name, "localhost", tls_mode::reply, 0, 0, 100, ten,
     failed_step::tls, true, false, 0},
    {"unknown_ca", peer::tls_server, identity::unknown_ca, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten,
     failed_step::tls, true, false, 0},
    {"handshake_stalls", peer::tls_server, identity::good, "127.0.0.1", tls_mode::stall_handshake, 0, 0, 100,
     300ms, failed_step::tls, true, false, 0},
    {"reset_in_handshake", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reset_in_handshake, 0, 0, 100,
     ten, failed_step::tls, true, false, 0},
    {"reset_in_body", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reset_in_body, 0, 0, 16 << 20, ten,
     failed_step::send, false, false, 0},
    {"reset_after_request", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reset_after_request, 0, 0,
     100, ten, failed_step::read, true, true, 0},
    {"closed_without_reply", peer::tls_server, identity::good, "127.0.0.1", tls_mode::close_without_reply, 0, 0,
     100, ten, failed_step::none, true, true, 0},
    {"close_notify_without_reply", peer::tls_server, identity::good, "127.0.0.1",
     tls_mode::close_notify_without_reply, 0, 0, 100, ten, failed_step::none, true, true, 0},
    {"silent_after_the_request", peer::tls_server, identity::good, "127.0.0.1", tls_mode::silent, 0, 0, 100,
     300ms, failed_step::receive, true, true, 0},
    {"refused", peer::closed_port, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten,
     failed_step::connect, true, false, 0},
    {"connect_never_answered", peer::full_queue, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 100, 300ms,
     failed_step::connect, true, false, 0},
    {"cancelled_in_connect", peer::full_queue, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten,
     failed_step::cancelled, true, false, 100},
    {"cancelled_in_handshake", peer::tls_server, identity::good, "127.0.0.1", tls_mode::stall_handshake, 0, 0, 100,
     ten, failed_step::cancelled, true, false, 100},
    {"cancelled_in_send", peer::stops_reading, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 64 << 20, ten,
     failed_step::cancelled, true, false, 100},
    // A request the server never takes ends at the send's limit.
    {"send_outlasts_its_limit", peer::stops_reading, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 64 << 20,
     300ms, failed_step::send, true, false, 0},
    {"cancelled_waiting_for_the_reply", peer::tls_server, identity::good, "127.0.0.1", tls_mode::silent, 0, 0, 100,
     ten, failed_step::cancelled, true, false, 100},
};

// Self-signed with a key of its own, and made once on first use, so it shares nothing with the CA
// the library trusts.
const credential& unknown_ca() {
    static const credential ca = velmora_test::make_credential({"nobody's CA", "", true, -1, 3650}, nullptr);
    return ca;
}

credential make_identity(identity which) {
    const credential& ca = velmora_test::test_ca();
    switch (which) {
    case identity::good: return velmora_test::server_credential(ca);
    case identity::other_name: return velmora_test::server_credential(ca, "DNS:other.example");
    case identity::unknown_ca: return velmora_test::server_credential(unknown_ca());
    }
    // Reached only for a value outside the enumerators; without it, control would run off the end
    // of a function that returns a value.
    throw std::logic_error("identity");
}

// Runs the row once, by the path `looped` selects. Each call builds its own cancel timer, so the
// second run gets the full delay again instead of a descriptor that is already readable.
ran run_row(const tls_pair_row& r, const velmora_detail::endpoint& to, bool looped) {
    std::string body(r.body_size, 'b');
    if (r.cancel_after_ms > 0) {
        // Must stay in scope around the whole run: the return expression is evaluated before
        // `cancel` is destroyed, so its descriptor is there for as long as the exchange polls it.
        velmora_test::cancel_after cancel(std::chrono::milliseconds(r.cancel_after_ms));
        return looped ? velmora_test::run_looped(to, r.limit, body, cancel.fd())
                      : velmora_test::run_blocking(to, r.limit, body, cancel.fd());
    }
    return looped ? velmora_test::run_looped(to, r.limit, body) : velmora_test::run_blocking(to, r.limit, body);
}

class TlsSameOutcome : public testing::TestWithParam<tls_pair_row> {};

TEST_P(TlsSameOutcome, ThroughTheLoopAsThroughTheBlockingExchange) {
    const tls_pair_row& r = GetParam();
    velmora_test::default_sigpipe fatal_sigpipe;
    // Counted before any peer exists and compared after the inner block has destroyed them, so a
    // difference means that an exchange or a peer left a descriptor open.
    const std::size_t fds = velmora_test::open_descriptors();
    ran blocking, looped;
    {
        // Declared before the servers because the options keep a pointer to it; destruction runs
        // in reverse, so the server goes first.
        credential cert = make_identity(r.cert);
        // One of these four is filled in, according to r.to. Holding them out here keeps the
        // chosen peer alive across both runs.
        std::unique_ptr<velmora_test::tls_server> server;
        std::unique_ptr<velmora_test::closed_port> closed;
        std::unique_ptr<velmora_test::full_listener> full;
        std::unique_ptr<stops_reading_server> stalled;
        velmora_detail::endpoint to{};
        if (r.to == peer::tls_server) {
            velmora_test::tls_server_options o;
            o.mode = r.mode;
            o.identity = &cert;
            o.max_version = r.max_version;
            if (r.reply_size != 0) {
                o.reply = "HTTP/1.1 200 OK\n\n";
                // The head is 17 characters, so a reply_size of 65,536 appends 65,519 'r's. A size
                // below 17 would cut the head itself.
                o.reply.resize(r.reply_size, 'r');
            }
            server = std::make_unique<velmora_test::tls_server>(o);
            to = server->endpoint(r.host);
        } else if (r.to == peer::stops_reading) {
            stalled = std::make_unique<stops_reading_server>(cert);
            to = stalled->endpoint();
        } else if (r.to == peer::closed_port) {
            closed = std::make_unique<velmora_test::closed_port>();
            to = closed->endpoint();
        } else {
            full = std::make_unique<velmora_test::full_listener>();
            // A connect that found room in the queue would succeed, and the row would no longer
            // test an unanswered connect.
            ASSERT_TRUE(full->queue_full()) << "the peer could not be set up on this machine";
            to = full->endpoint();
        }
        blocking = run_row(r, to, false);
        looped = run_row(r, to, true);
        if (r.delivered) {
            // Two records, one per run. The server notes them on its own side, so they may arrive
            // after the client has returned.
            ASSERT_TRUE(server->wait_for_records(2, 10s));
            const auto records = server->records();
            // The filler has to match the one run_row() sends. Both runs are held to the same
            // bytes, so the loop may not frame the request differently.
            const std::string expected = velmora_test::expected_request(to, nullptr, 1, std::string(r.body_size, 'b'));
            for (const auto& rec : records) {
                // EXPECT_TRUE rather than EXPECT_EQ: a mismatch in the 4 MiB row would otherwise
                // print both requests in full.
                EXPECT_TRUE(rec.request == expected);
                EXPECT_EQ(rec.sni, std::string(r.host) == "localhost" ? "localhost" : "");
            }
        }
    }
    EXPECT_EQ(blocking.o.failed, r.failed) << blocking;
    EXPECT_EQ(looped.o.failed, blocking.o.failed) << looped << " vs " << blocking;
    if (r.exact) {
        EXPECT_EQ(looped.o.error, blocking.o.error);
        EXPECT_EQ(looped.o.result, blocking.o.result);
        EXPECT_EQ(looped.o.tls_error, blocking.o.tls_error);
        EXPECT_EQ(looped.o.tls_verify, blocking.o.tls_verify);
        EXPECT_EQ(looped.reply, blocking.reply);
        EXPECT_EQ(velmora_detail::describe(looped.o), velmora_detail::describe(blocking.o));
    }
    // The descriptor turns readable after 100 ms; the 3 s bound leaves room for a slow machine
    // while staying well under the limit.
    if (r.failed == failed_step::cancelled) {
        EXPECT_LT(looped.elapsed, 3s);  // the cancel ended the wait, not the 10 s limit
    }
    if (r.limit < ten && r.failed != failed_step::cancelled) {
        EXPECT_GE(looped.elapsed, r.limit);  // it waited out the limit, not less
    }
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Tls, TlsSameOutcome, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<tls_pair_row>& p) { return std::string(p.param.name); });

// Builds a machine for a small request with the address already looked up. The body is a string
// literal and the 4 its length, so the bytes outlive the machine however long it stays on the
// loop.
std::unique_ptr<exchange_machine> machine_for(const velmora_detail::endpoint& to) {
    return std::make_unique<exchange_machine>(to, velmora_test::address_of(to), ten, "body", 4, nullptr, 1);
}

// Handshakes through the loop resume with the tickets of earlier ones, from
// the loop and from the blocking path alike (one pool), and a server on
// another port is never offered them.
TEST(TlsExchangeLoop, HandshakesResumeFromTheOnePool) {
    const credential id = velmora_test::server_credential(velmora_test::test_ca());
    velmora_test::tls_server_options o;
    o.identity = &id;
    // Both servers present the same certificate under the same host, which leaves the port as what
    // tells them apart.
    velmora_test::tls_server a(o), b(o);
    exchange_loop loop;
    int ok = 0;
    auto count_ok = [&](exchange_machine& m) {
        // A missing failed step is not enough, since an exchange that got no reply also reports
        // none; the positive result shows that reply bytes came.
        if (m.outcome().failed == failed_step::none && m.outcome().result > 0) ++ok;
    };
    // The first, full handshake on the blocking path; then ten at once on the loop.
    ASSERT_EQ(velmora_test::run_blocking(a.endpoint(), ten, "body").o.failed, failed_step::none);
    // Waiting here makes the blocking handshake record 0, ahead of those from the loop.
    ASSERT_TRUE(a.wait_for_records(1, 5s));
    // All ten are added before the loop is drained, so their handshakes overlap instead of each
    // one waiting for the previous one's tickets.
    for (int i = 0; i < 10; ++i) loop.add(machine_for(a.endpoint()), count_ok);
    EXPECT_EQ(loop.drain(std::chrono::steady_clock::now() + 20s), exchange_loop::run_end::idle);
    // Added once the pool has had ten more connections' worth of tickets for `a`, so a full
    // handshake here cannot be put down to an empty pool.
    loop.add(machine_for(b.endpoint()), count_ok);
    EXPECT_EQ(loop.drain(std::chrono::steady_clock::now() + 20s), exchange_loop::run_end::idle);
    // Ten to `a` and one to `b`; the blocking exchange does not go through count_ok. Server `a`
    // sees it, though, and so also reaches 11 records.
    EXPECT_EQ(ok, 11);
    ASSERT_TRUE(a.wait_for_records(11, 5s));
    ASSERT_TRUE(b.wait_for_records(1, 5s));
    const auto records = a.records();
    EXPECT_FALSE(records[0].resumed);
    // The pool holds what the first connection left; once the loop's first
    // handshakes bring tickets of their own, the rest resume.
    std::size_t resumed = 0;
    for (std::size_t i = 1; i < records.size(); ++i) resumed += records[i].resumed ? 1 : 0;
    // One is the guaranteed minimum: how many of the ten overlapping handshakes find a ticket
    // depends on timing.
    EXPECT_GE(resumed, 1u);
    EXPECT_FALSE(b.records()[0].resumed);
}

}  // namespace
