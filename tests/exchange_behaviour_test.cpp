// One plain exchange: the connect's wait and its error, the send's own
// deadline, the cancel descriptor in every wait, the abortive close after a
// reply and the Host header's port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "delivery/request.h"
#include "exchange_peers.h"
#include "fake_collector.h"
#include "fault_support.h"  // full_listener
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::exchange_outcome;
using velmora_detail::failed_step;
using velmora_test::late_listener;
using steady = std::chrono::steady_clock;

long long ms(steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

exchange_outcome exchange_within(const velmora_detail::endpoint& to, std::chrono::milliseconds limit,
                                 const std::string& body, const velmora_detail::exchange_options& xo = {}) {
    return velmora_detail::exchange(to, limit, body.data(), static_cast<std::int32_t>(body.size()), nullptr, 1,
                                    xo);
}

TEST(Exchange, AConnectThatFailsDuringItsWaitIsTheConnectsFailure) {
    // The first SYN is dropped; the retransmitted one meets a closed port.
    late_listener peer(late_listener::then_close, 300ms);
    ASSERT_TRUE(peer.queue_full()) << "no full accept queue on this machine";
    auto start = steady::now();
    auto o = exchange_within(peer.endpoint(), 5s, "b");
    auto took = steady::now() - start;
    EXPECT_EQ(o.failed, failed_step::connect) << velmora_detail::describe(o);
    EXPECT_EQ(o.error, ECONNREFUSED) << velmora_detail::describe(o);
    EXPECT_EQ(o.result, -1);
    EXPECT_GE(ms(took), 300);  // it was the wait that ended, not the connect call
    EXPECT_LT(took, velmora_test::within(300ms, 4700ms));
}

TEST(Exchange, TheSendsDeadlineIsItsOwnNotTheConnectsLeftover) {
    // The connect takes about a second (a SYN retransmission); the peer then
    // reads nothing, so the send waits out its whole limit from there.
    // On a loaded machine the first SYN may be taken at once: then the
    // connect took no time to leave over, and the case is tried again.
    constexpr auto limit = 1500ms;
    const std::string body(32 << 20, 's');  // more than loopback's buffers hold
    velmora_detail::exchange_outcome o;
    std::chrono::steady_clock::duration took{};
    long connect_took = 0;
    for (int attempt = 0; attempt < 3 && connect_took < 300; ++attempt) {
        late_listener peer(late_listener::then_accept, 300ms);
        ASSERT_TRUE(peer.queue_full()) << "no full accept queue on this machine";
        auto start = steady::now();
        o = exchange_within(peer.endpoint(), limit, body);
        took = steady::now() - start;
        steady::time_point connected{};
        ASSERT_TRUE(peer.accepted(0ms, connected)) << velmora_detail::describe(o);
        connect_took = static_cast<long>(ms(connected - start));
    }
    EXPECT_EQ(o.failed, failed_step::send) << velmora_detail::describe(o);
    EXPECT_EQ(o.error, ETIMEDOUT);
    EXPECT_GE(connect_took, 300);
    EXPECT_GE(ms(took), connect_took + ms(limit) - 100) << "connect took " << connect_took << " ms";
    EXPECT_LT(took, velmora_test::within(std::chrono::milliseconds(connect_took) + limit, 2000ms));
}

TEST(Exchange, TheCancelDescriptorEndsEveryWait) {
    using velmora_test::behaviour;
    const struct {
        const char* name;
        bool full_queue;     // a connect that neither succeeds nor fails
        std::size_t body;    // large: the send waits for a peer that does not read
    } rows[] = {
        {"connect", true, 10},
        {"send", false, 32 << 20},
        {"reply", false, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        velmora_test::collector_options co;
        co.mode = behaviour::silent;
        velmora_test::fake_collector silent(co);
        velmora_test::full_listener full;
        ASSERT_TRUE(full.queue_full());
        auto c = velmora_test::exchange_cancelled_after(row.full_queue ? full.endpoint() : silent.endpoint(),
                                                        std::string(row.body, 'b'), 150ms);
        EXPECT_EQ(c.outcome.failed, failed_step::cancelled) << velmora_detail::describe(c.outcome);
        EXPECT_EQ(c.outcome.result, -1);
        EXPECT_GE(ms(c.elapsed), 150);
        EXPECT_LT(c.elapsed, velmora_test::within(150ms, 1850ms));  // the step limit is 10 s
    }
}

TEST(Exchange, AReplyEndsTheConnectionWithAResetNotTimeWait) {
    // The collector waits for the client to close first: an orderly close
    // would leave the client's side in TIME_WAIT.
    velmora_test::collector_options co;
    co.mode = velmora_test::behaviour::reply_keep_open;
    velmora_test::fake_collector collector(co);
    // Counted before too: a listener that had this port earlier may have left some.
    const std::size_t before = velmora_test::client_time_waits(collector.port());
    for (int i = 0; i < 5; ++i) {
        auto o = exchange_within(collector.endpoint(), 5s, "body");
        ASSERT_EQ(o.failed, failed_step::none) << velmora_detail::describe(o);
        ASSERT_GT(o.result, 0);
    }
    ASSERT_TRUE(collector.wait_for_requests(5, 5s));
    EXPECT_LE(velmora_test::client_time_waits(collector.port()), before);
}

TEST(Exchange, HostNamesThePortUnlessItIs80) {
    velmora_test::fake_collector collector;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(collector.port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    velmora_detail::exchange_options xo;
    xo.address = &at;  // the port in the endpoint is only what the Host header names
    const struct {
        std::uint16_t port;
        const char* host_line;
    } rows[] = {{80, "\nHost: 127.0.0.1\n"}, {443, "\nHost: 127.0.0.1:443\n"}, {8080, "\nHost: 127.0.0.1:8080\n"}};
    std::size_t n = 0;
    for (const auto& row : rows) {
        auto o = exchange_within({"127.0.0.1", row.port}, 5s, "b", xo);
        ASSERT_EQ(o.failed, failed_step::none) << velmora_detail::describe(o);
        ASSERT_TRUE(collector.wait_for_requests(++n, 5s));
        EXPECT_NE(collector.requests().back().find(row.host_line), std::string::npos)
            << "port " << row.port << ": " << collector.requests().back().substr(0, 80);
    }
}

}  // namespace
