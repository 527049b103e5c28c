// The TLS exchange against an in-process TLS server: each row gives the
// server's certificate and behaviour, the result, the line on standard error
// and the wall-time bound.  Every row runs with SIGPIPE at its default
// (fatal) disposition, and checks that the library left no descriptor open.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "fake_collector.h"
#include "tls_server.h"
#include "tls_support.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::credential;
using velmora_test::tls_mode;

enum class peer { tls_server, closed_port, full_queue };

enum class identity {
    good,          // signed by the trusted CA, for localhost and 127.0.0.1
    other_name,    // signed by the trusted CA, for other.example only
    name_only,     // signed by the trusted CA, for the name localhost only (no address)
    unknown_ca,    // for localhost and 127.0.0.1, signed by a CA nobody trusts
    expired,       // signed by the trusted CA, expired yesterday
    self_signed,   // for localhost and 127.0.0.1, signed by its own key
};

struct tls_row {
    const char* name;
    peer to;
    identity cert;
    const char* host;  // the name the client connects to
    tls_mode mode;
    int max_version;   // the server's highest protocol version; 0: TLS 1.3
    std::size_t reply_size;  // 0: the server's default reply
    std::size_t body_size;
    std::chrono::milliseconds limit;
    std::int32_t min_result, max_result;
    const char* message;  // the whole line, or (ending in ':') the start of one line; "": none
    std::chrono::milliseconds bound;
    bool full_wait;       // the call ends at its limit, not before
    bool delivered;       // the server decrypted exactly the request
};

void PrintTo(const tls_row& row, std::ostream* os) { *os << row.name; }

constexpr auto fast = 3s;  // generous: what is checked is that nothing blocks
constexpr auto short_limit = 300ms;
constexpr auto after_short_limit = 1300ms;
constexpr auto ten = velmora_detail::step_limit;
constexpr std::size_t large_body = 16 << 20;  // several times what loopback holds in flight
constexpr std::size_t small_body = 10;
const std::int32_t ok_size = static_cast<std::int32_t>(velmora_test::tls_server_options{}.reply.size());
constexpr std::int32_t read_room = small_body + 1024;

const tls_row rows[] = {
    // Delivered, the very bytes of the plain request inside.
    {"delivered_to_an_address", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten,
     ok_size, ok_size, "", fast, false, true},
    {"delivered_to_a_name", peer::tls_server, identity::good, "localhost", tls_mode::reply, 0, 0, 100, ten,
     ok_size, ok_size, "", fast, false, true},
    {"delivered_over_tls_1_2", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reply, TLS1_2_VERSION, 0,
     100, ten, ok_size, ok_size, "", fast, false, true},
    {"reply_larger_than_read_buffer", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reply, 0, 64 << 10,
     small_body, ten, read_room, read_room, "", fast, false, true},

    // The server is not who it should be: nothing of the request leaves.
    {"wrong_host_name", peer::tls_server, identity::other_name, "localhost", tls_mode::reply, 0, 0, 100, ten, -1,
     -1, "TLS Error:certificate verify failed: hostname mismatch\n", fast, false, false},
    {"address_not_in_certificate", peer::tls_server, identity::name_only, "127.0.0.1", tls_mode::reply, 0, 0, 100,
     ten, -1, -1, "TLS Error:certificate verify failed: IP address mismatch\n", fast, false, false},
    {"unknown_ca", peer::tls_server, identity::unknown_ca, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten, -1, -1,
     "TLS Error:certificate verify failed: unable to get local issuer certificate\n", fast, false, false},
    {"expired", peer::tls_server, identity::expired, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten, -1, -1,
     "TLS Error:certificate verify failed: certificate has expired\n", fast, false, false},
    {"self_signed", peer::tls_server, identity::self_signed, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten, -1, -1,
     "TLS Error:certificate verify failed: self-signed certificate\n", fast, false, false},
    {"unknown_ca_over_tls_1_2", peer::tls_server, identity::unknown_ca, "127.0.0.1", tls_mode::reply,
     TLS1_2_VERSION, 0, 100, ten, -1, -1,
     "TLS Error:certificate verify failed: unable to get local issuer certificate\n", fast, false, false},

    // The handshake never ends: the limit ends it.
    {"handshake_stalls", peer::tls_server, identity::good, "127.0.0.1", tls_mode::stall_handshake, 0, 0, 100,
     short_limit, -1, -1, "TLS Error:Connection timed out\n", after_short_limit, true, false},
    {"handshake_trickles", peer::tls_server, identity::good, "127.0.0.1", tls_mode::trickle_handshake, 0, 0, 100,
     short_limit, -1, -1, "TLS Error:Connection timed out\n", after_short_limit, true, false},

    // Resets and closes.
    {"reset_in_handshake", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reset_in_handshake, 0, 0, 100,
     ten, -1, -1, "TLS Error:Connection reset by peer\n", fast, false, false},
    // FIN, then a reset: the alert OpenSSL writes for the unexpected end
    // meets a reset connection (EPIPE).
    {"closed_then_reset_in_handshake", peer::tls_server, identity::good, "127.0.0.1",
     tls_mode::close_then_reset_in_handshake, 0, 0, 100, ten, -1, -1, "TLS Error:", fast, false, false},
    // The server reads 64 KiB of the 16 MiB request, then FIN and a reset
    // while the body is still being written: EPIPE or ECONNRESET.
    {"reset_in_body", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reset_in_body, 0, 0, large_body,
     ten, -1, -1, "Send Error:", fast, false, false},
    {"reset_after_request", peer::tls_server, identity::good, "127.0.0.1", tls_mode::reset_after_request, 0, 0,
     100, ten, -1, -1, "", fast, false, false},
    {"closed_without_reply", peer::tls_server, identity::good, "127.0.0.1", tls_mode::close_without_reply, 0, 0,
     100, ten, 0, 0, "", fast, false, false},
    {"close_notify_without_reply", peer::tls_server, identity::good, "127.0.0.1",
     tls_mode::close_notify_without_reply, 0, 0, 100, ten, 0, 0, "", fast, false, false},
    {"silent_after_the_request", peer::tls_server, identity::good, "127.0.0.1", tls_mode::silent, 0, 0, 100,
     short_limit, -1, -1, "Receive Error:Connection timed out\n", after_short_limit, true, false},

    // The connect, which the TLS exchange does on its own path.
    {"refused_connection", peer::closed_port, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 100, ten, -1, -1,
     "Connect Error:Connection refused\n", fast, false, false},
    {"full_accept_queue", peer::full_queue, identity::good, "127.0.0.1", tls_mode::reply, 0, 0, 100, short_limit,
     -1, -1, "Connect Error:Connection timed out\n", after_short_limit, true, false},
};

const credential& unknown_ca() {
    static const credential ca = velmora_test::make_credential({"nobody's CA", "", true, -1, 3650}, nullptr);
    return ca;
}

credential make_identity(identity which) {
    const credential& ca = velmora_test::test_ca();
    switch (which) {
    case identity::good: return velmora_test::server_credential(ca);
    case identity::other_name: return velmora_test::server_credential(ca, "DNS:other.example");
    case identity::name_only: return velmora_test::server_credential(ca, "DNS:localhost");
    case identity::unknown_ca: return velmora_test::server_credential(unknown_ca());
    case identity::expired:
        return velmora_test::make_credential({"expired", "DNS:localhost,IP:127.0.0.1", false, -30, -1}, &ca);
    case identity::self_signed:
        return velmora_test::make_credential({"self", "DNS:localhost,IP:127.0.0.1", false, -1, 30}, nullptr);
    }
    throw std::logic_error("identity");
}

// The peer one row talks to, alive as long as this object.
class row_peer {
public:
    explicit row_peer(const tls_row& row) : cert_(make_identity(row.cert)) {
        switch (row.to) {
        case peer::tls_server: {
            velmora_test::tls_server_options o;
            o.mode = row.mode;
            o.identity = &cert_;
            o.max_version = row.max_version;
            if (row.reply_size != 0) {
                o.reply = "HTTP/1.1 200 OK\n\n";
                o.reply.resize(row.reply_size, 'r');
            }
            server_ = std::make_unique<velmora_test::tls_server>(o);
            to_ = server_->endpoint(row.host);
            break;
        }
        case peer::closed_port:
            closed_ = std::make_unique<velmora_test::closed_port>();
            to_ = closed_->endpoint();
            break;
        case peer::full_queue:
            full_ = std::make_unique<velmora_test::full_listener>();
            to_ = full_->endpoint();
            break;
        }
    }

    velmora_detail::endpoint endpoint() const { return to_; }
    velmora_test::tls_server* server() const { return server_.get(); }
    bool ready() const { return !full_ || full_->queue_full(); }

private:
    credential cert_;
    std::unique_ptr<velmora_test::tls_server> server_;
    std::unique_ptr<velmora_test::closed_port> closed_;
    std::unique_ptr<velmora_test::full_listener> full_;
    velmora_detail::endpoint to_{};
};

// What differs between a call and its row; empty when the call behaved.
std::string mismatch(const tls_row& row, const velmora_test::tls_call& c) {
    std::ostringstream why;
    if (c.result < row.min_result || c.result > row.max_result)
        why << "result " << c.result << ", expected " << row.min_result << ".." << row.max_result << "; ";
    const std::string& err = c.stderr_text;
    std::string message = row.message;
    if (message.empty() || message.back() == '\n') {
        if (err != message) why << "stderr \"" << err << "\", expected \"" << message << "\"; ";
    } else if (err.rfind(message, 0) != 0 || err.size() < message.size() + 2 || err.back() != '\n' ||
               err.find('\n') != err.size() - 1) {
        why << "stderr \"" << err << "\", expected one line starting \"" << message << "\"; ";
    }
    if (c.elapsed > row.bound)
        why << "took " << velmora_test::seconds(c.elapsed) << " s, bound " << velmora_test::seconds(row.bound)
            << " s; ";
    if (row.full_wait && c.elapsed < row.limit)
        why << "ended after " << velmora_test::seconds(c.elapsed) << " s, before its limit; ";
    return why.str();
}

class TlsRow : public testing::TestWithParam<tls_row> {};

TEST_P(TlsRow, ReturnsItsResultWithinItsBound) {
    const tls_row& row = GetParam();
    const std::string body(row.body_size, 'b');
    velmora_test::default_sigpipe fatal_sigpipe;
    const std::size_t fds = velmora_test::open_descriptors();
    velmora_test::tls_call c{};
    {
        row_peer target(row);
        ASSERT_TRUE(target.ready()) << "the peer could not be set up on this machine";
        c = velmora_test::post_within(target.endpoint(), body, row.limit, "198.51.100.7", 7);
        std::printf("%-32s result %6d  %.4f s  %s", row.name, c.result, velmora_test::seconds(c.elapsed),
                    c.stderr_text.empty() ? "\n" : c.stderr_text.c_str());
        EXPECT_EQ(mismatch(row, c), "");

        if (auto* server = target.server()) {
            ASSERT_TRUE(server->wait_for_records(1, 10s));
            const velmora_test::tls_record r = server->records().at(0);
            if (row.delivered) {
                EXPECT_TRUE(r.handshake_done);
                EXPECT_EQ(r.request, velmora_test::expected_request(target.endpoint(), "198.51.100.7", 7, body));
                // SNI carries a name, never an address.
                EXPECT_EQ(r.sni, std::strcmp(row.host, "localhost") == 0 ? "localhost" : "");
            }
            if (row.min_result == -1 && row.mode == tls_mode::reply) {
                // Refused during verification: no request byte reached the server.
                EXPECT_FALSE(r.handshake_done);
                EXPECT_EQ(r.request_bytes, 0u);
            }
        }
    }
    // Counted once the peer is gone, so only the library's descriptors remain.
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

std::string row_name(const testing::TestParamInfo<tls_row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Tls, TlsRow, testing::ValuesIn(rows), row_name);

}  // namespace
