// The exchange as a machine on a loop, held to the blocking exchange: the
// same outcome, reply and request bytes for every peer behaviour; then what
// only the loop does: many exchanges at once, deadlines in order, descriptor
// exhaustion as a transient outcome, cancellation, signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delay_collector.h"
#include "exchange_pair.h"
#include "fake_collector.h"
#include "fault_support.h"
#include "ticks.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::exchange_loop;
using velmora_detail::exchange_machine;
using velmora_detail::failed_step;
using velmora_test::behaviour;
using velmora_test::ran;
using steady = std::chrono::steady_clock;

// Selects what row_peer sets up for a row. As the rows expect, closed_port refuses the connect,
// full_queue leaves it unanswered until the limit, and mute takes the request but sends no reply.
enum class peer { collector, closed_port, full_queue, mute };

// One peer behaviour and the step at which both exchanges must end. `mode` and `reply` count only
// when `to` is collector; row_peer ignores them otherwise.
struct row {
    // Becomes part of the gtest name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    peer to;
    behaviour mode;
    std::string reply;  // empty: the collector's default
    std::size_t body_size;
    std::chrono::milliseconds limit;
    failed_step failed;
    bool exact;  // error, result and reply must be equal too (not a race of the peer's)
    int cancel_after_ms = 0;  // > 0: the cancel descriptor turns readable then
};

void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

// The rows that must end in send carry 16 or 64 MiB, too much for the socket buffers to swallow,
// so the sender has to wait for its peer. The cancelled rows pair a 10 s limit with a cancel at
// 100 ms, far enough apart that one cannot pass for the other. The two rows marked not exact
// depend on timing: how many bytes a read finds, or how a reset shows.
const row rows[] = {
    {"answer", peer::collector, behaviour::reply, "", 100, 2000ms, failed_step::none, true},
    {"answer_to_a_body_larger_than_the_socket_buffers", peer::collector, behaviour::reply, "", 8 << 20, 10000ms,
     failed_step::none, true},
    {"answer_that_is_not_http", peer::collector, behaviour::reply, "\x01\x02 not http", 100, 2000ms,
     failed_step::none, true},
    {"answer_larger_than_the_read_room", peer::collector, behaviour::reply, std::string(64 << 10, 'r'), 10,
     2000ms, failed_step::none, true},
    {"answer_byte_by_byte", peer::collector, behaviour::reply_byte_by_byte, "HTTP/1.1 200 OK\n\nok", 100, 2000ms,
     failed_step::none, false},
    {"refused", peer::closed_port, {}, "", 100, 2000ms, failed_step::connect, true},
    {"closed_without_reply", peer::collector, behaviour::close_without_reply, "", 100, 2000ms, failed_step::none,
     true},
    {"reset_after_request", peer::collector, behaviour::reset_after_request, "", 100, 2000ms, failed_step::read,
     true},
    {"reset_while_sending", peer::collector, behaviour::reset_while_reading, "", 16 << 20, 2000ms,
     failed_step::send, false},
    {"silent_until_the_limit", peer::mute, {}, "", 100, 300ms, failed_step::receive, true},
    {"slow_reader_outlasts_the_send_limit", peer::collector, behaviour::slow_reader, "", 64 << 20, 500ms,
     failed_step::send, true},
    {"connect_never_answered", peer::full_queue, {}, "", 100, 300ms, failed_step::connect, true},
    {"cancelled_in_connect", peer::full_queue, {}, "", 100, 10000ms, failed_step::cancelled, true, 100},
    {"cancelled_in_send", peer::collector, behaviour::slow_reader, "", 64 << 20, 10000ms, failed_step::cancelled,
     true, 100},
    {"cancelled_waiting_for_the_reply", peer::mute, {}, "", 100, 10000ms, failed_step::cancelled, true, 100},
};

// The peer of one row, for both runs.
class row_peer {
public:
    // Builds just the peer the row names and leaves the other pointers null. collector() is
    // therefore null for the peers that are not a fake_collector, and the test uses that to skip
    // comparing requests.
    explicit row_peer(const row& r) {
        switch (r.to) {
        case peer::collector: {
            velmora_test::collector_options o;
            o.mode = r.mode;
            if (!r.reply.empty()) o.reply = r.reply;
            o.reset_after = 64 << 10;
            collector_ = std::make_unique<velmora_test::fake_collector>(o);
            to_ = collector_->endpoint();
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
        case peer::mute:
            mute_ = std::make_unique<velmora_test::mute_listener>();
            to_ = mute_->endpoint();
            break;
        }
    }
    velmora_detail::endpoint endpoint() const { return to_; }
    velmora_test::fake_collector* collector() const { return collector_.get(); }
    // Filling the listen queue is the one setup checked here; the other peers count as ready once
    // constructed.
    bool ready() const { return !full_ || full_->queue_full(); }

private:
    std::unique_ptr<velmora_test::fake_collector> collector_;
    std::unique_ptr<velmora_test::closed_port> closed_;
    std::unique_ptr<velmora_test::full_listener> full_;
    std::unique_ptr<velmora_test::mute_listener> mute_;
    velmora_detail::endpoint to_{};
};

// Runs the row's exchange one way or the other with the same body, limit and cancel delay, so a
// difference in outcome comes from the path taken.
ran run_row(const row& r, const velmora_detail::endpoint& to, bool looped) {
    std::string body(r.body_size, 'b');
    if (r.cancel_after_ms > 0) {
        // Created after the body is built, so filling 64 MiB does not use up the 100 ms, and
        // created anew for each run. It lives until the run has returned, which keeps its
        // descriptor valid throughout.
        velmora_test::cancel_after cancel(std::chrono::milliseconds(r.cancel_after_ms));
        return looped ? velmora_test::run_looped(to, r.limit, body, cancel.fd())
                      : velmora_test::run_blocking(to, r.limit, body, cancel.fd());
    }
    return looped ? velmora_test::run_looped(to, r.limit, body) : velmora_test::run_blocking(to, r.limit, body);
}

class SameOutcome : public testing::TestWithParam<row> {};

TEST_P(SameOutcome, ThroughTheLoopAsThroughTheBlockingExchange) {
    const row& r = GetParam();
    const std::size_t fds = velmora_test::open_descriptors();
    ran blocking, looped;
    std::vector<std::string> requests;
    std::string expected;
    {
        row_peer p(r);
        ASSERT_TRUE(p.ready()) << "the peer could not be set up on this machine";
        blocking = run_row(r, p.endpoint(), false);
        looped = run_row(r, p.endpoint(), true);
        if (p.collector() != nullptr && r.mode != behaviour::slow_reader && r.mode != behaviour::reset_while_reading) {
            ASSERT_TRUE(p.collector()->wait_for_requests(2, 5000ms));
            requests = p.collector()->requests();
            const auto to = p.endpoint();
            std::string body(r.body_size, 'b');
            velmora_detail::request_head h{&to, nullptr, 1, static_cast<std::int32_t>(body.size())};
            expected = velmora_detail::request_bytes(h, body.data());
        }
    }
    EXPECT_EQ(blocking.o.failed, r.failed) << blocking;
    EXPECT_EQ(looped.o.failed, blocking.o.failed) << looped << " vs " << blocking;
    if (r.exact) {
        EXPECT_EQ(looped.o.error, blocking.o.error);
        EXPECT_EQ(looped.o.result, blocking.o.result);
        EXPECT_EQ(looped.reply, blocking.reply);
    } else {
        EXPECT_EQ(looped.o.result > 0, blocking.o.result > 0) << looped << " vs " << blocking;
    }
    if (r.failed == failed_step::cancelled) {
        EXPECT_EQ(looped.o.error, ECANCELED);
        EXPECT_LT(looped.elapsed, velmora_test::scaled(3s));  // the cancel ended the wait, not the 10 s limit
    }
    if (r.failed != failed_step::cancelled && r.exact && r.failed != failed_step::none && r.to != peer::closed_port &&
        r.failed != failed_step::read) {
        EXPECT_GE(looped.elapsed, r.limit);  // it waited out the limit, not less
    }
    // The collector read the very request write_request builds, both times.
    if (!requests.empty()) {
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0] == expected);
        EXPECT_TRUE(requests[1] == expected);
    }
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(Peers, SameOutcome, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<row>& p) { return std::string(p.param.name); });

TEST(ExchangeMachine, SendsTheBytesOfWriteRequest) {
    const velmora_detail::endpoint to{"collector.example", 8080};
    // A zeroed address is enough, since no loop drives these machines: the test looks only at what
    // the constructor prepared.
    sockaddr_in nowhere{};
    const std::string long_forward(5000, '7');  // enlarges the buffer
    // Covers a missing forwarded address, a negative number with an empty body, and a head far
    // longer than usual.
    const struct {
        const char* forward_ip;
        std::int32_t tp;
        std::string body;
    } cases[] = {{nullptr, 1, "payload"}, {"198.51.100.23", -5, ""}, {long_forward.c_str(), 9, "b"}};
    for (const auto& c : cases) {
        const char* fip = c.forward_ip;
        exchange_machine m(to, nowhere, 1000ms, c.body.data(), static_cast<std::int32_t>(c.body.size()), fip, c.tp);
        velmora_detail::request_head h{&to, fip, c.tp, static_cast<std::int32_t>(c.body.size())};
        EXPECT_EQ(std::string(m.request()), velmora_detail::request_bytes(h, c.body.data()));
        EXPECT_FALSE(m.done());
    }
    // What exchange() refuses, the machine refuses before any socket.
    exchange_machine bad(to, nowhere, 1000ms, "b", 1, "1.2.3.4\r\nX: y", 1);
    // The \r\n in the forwarded address would begin a header line of its own, so the machine is
    // already done after construction, with EINVAL as its error.
    EXPECT_TRUE(bad.done());
    EXPECT_EQ(bad.outcome().failed, failed_step::invalid);
    EXPECT_EQ(bad.outcome().error, EINVAL);
}

// Makes an exchange without a forwarded address. The result is passed straight to loop.add, which
// takes over the ownership.
std::unique_ptr<exchange_machine> machine_for(const velmora_detail::endpoint& to, std::chrono::milliseconds limit,
                                              const std::string& body = "b") {
    return std::make_unique<exchange_machine>(to, velmora_test::address_of(to), limit, body.data(),
                                              static_cast<std::int32_t>(body.size()), nullptr, 1);
}

// Enough descriptors for `n` exchanges and their collector's side.
void need_descriptors(rlim_t n) {
    // Raises the soft limit when it is below `n` and leaves it raised for the rest of the process.
    // GTEST_SKIP returns from this helper alone, so callers must test IsSkipped() themselves and
    // return.
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur >= n) return;
    if (lim.rlim_max < n) GTEST_SKIP() << "the hard descriptor limit is below " << n;
    lim.rlim_cur = n;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

TEST(ExchangeLoop, AThousandExchangesAtOnceToACollectorThatTakes200Ms) {
    constexpr int count = 1000;
    need_descriptors(2 * count + 100);
    if (testing::Test::IsSkipped()) return;
    velmora_test::delay_collector collector(200ms);
    exchange_loop loop;
    int ok = 0, completed = 0;
    auto start = steady::now();
    for (int i = 0; i < count; ++i)
        loop.add(machine_for(collector.endpoint(), velmora_detail::step_limit), [&](exchange_machine& m) {
            ++completed;
            if (m.outcome().failed == failed_step::none && m.reply() == "HTTP/1.1 200 OK\nContent-Length: 2\n\nok")
                ++ok;
        });
    EXPECT_EQ(loop.in_flight(), static_cast<std::size_t>(count));
    // A generous bound: one at a time would take 200 s.
    const auto bound = velmora_test::within(200ms, 9800ms);
    EXPECT_EQ(loop.drain(start + bound), exchange_loop::run_end::idle);
    auto took = steady::now() - start;
    EXPECT_EQ(completed, count);
    EXPECT_EQ(ok, count);
    EXPECT_EQ(loop.in_flight(), 0u);
    EXPECT_LT(took, bound);
    EXPECT_GT(collector.most_open(), static_cast<std::size_t>(count) / 2);
    std::printf("%d exchanges, 200 ms each at the collector: %.3f s, at most %zu open at once\n", count,
                velmora_test::seconds(took), collector.most_open());
}

// A connect still in progress that then fails (the listener goes away, the
// next SYN meets a reset) is the connect's failure, which the first send
// returns once the socket turns writable, not the send's.
TEST(ExchangeLoop, AConnectThatFailsLaterIsTheConnectsFailure) {
    auto full = std::make_unique<velmora_test::full_listener>();
    ASSERT_TRUE(full->queue_full()) << "the peer could not be set up on this machine";
    exchange_loop loop;
    velmora_detail::exchange_outcome o;
    loop.add(machine_for(full->endpoint(), velmora_detail::step_limit), [&](exchange_machine& m) { o = m.outcome(); });
    // Runs long enough for the connect to start and stay pending. The single exchange still in
    // flight afterwards shows that it did not fail at the connect call itself.
    EXPECT_EQ(loop.run(steady::now() + 200ms), exchange_loop::run_end::deadline);
    ASSERT_EQ(loop.in_flight(), 1u);
    // Closing the listener changes nothing for the pending socket until the kernel sends its SYN
    // again, about a second after the first. The 8 s below leave room for several such repeats.
    full.reset();
    EXPECT_EQ(loop.drain(steady::now() + 8s), exchange_loop::run_end::idle);
    EXPECT_EQ(o.failed, failed_step::connect);
    EXPECT_EQ(o.error, ECONNREFUSED);
}

// The loop hears of each socket's readiness once (edge-triggered): a reply
// that is there before the request went out (the connect's writability and
// the reply reported together) is kept for the reply's read, not lost until
// the limit.  The collector waits for the client's close.
TEST(ExchangeLoop, AReplyThereBeforeTheRequestWentOutIsRead) {
    velmora_test::collector_options co;
    co.mode = behaviour::reply_first;
    velmora_test::fake_collector collector(co);
    exchange_loop loop;
    velmora_detail::exchange_outcome o;
    std::string reply;
    auto m = machine_for(collector.endpoint(), 2000ms);
    exchange_machine* raw = m.get();
    loop.add(std::move(m), [&](exchange_machine& done) {
        o = done.outcome();
        reply = std::string(done.reply());
    });
    // The reply arrives before the loop first looks.
    pollfd p{raw->wait().fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(loop.drain(steady::now() + 5s), exchange_loop::run_end::idle);
    EXPECT_EQ(o.failed, failed_step::none) << "not the receive's limit";
    EXPECT_EQ(reply, co.reply);
}

// Sockets in TIME_WAIT towards `port` on loopback (/proc/net/tcp).
int time_wait_towards(std::uint16_t port) {
    // Returns -1 when the table cannot be opened or lacks its header line, so 0 means it was read
    // and nothing matched.
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return -1;
    char line[512];
    int n = 0;
    if (std::fgets(line, sizeof line, f) == nullptr) n = -1;  // the header
    unsigned local_port = 0, remote_port = 0, state = 0;
    char local[64], remote[64];
    while (n >= 0 && std::fgets(line, sizeof line, f) != nullptr) {
        // Addresses, ports and state are hexadecimal in this table, so port 8080 stands there as
        // 1F90 and %x turns it back. The slot number is skipped, which leaves five conversions;
        // lines that give fewer are ignored. State 06 is TIME_WAIT.
        if (std::sscanf(line, "%*d: %63[0-9A-F]:%x %63[0-9A-F]:%x %x", local, &local_port, remote, &remote_port,
                        &state) == 5 &&
            remote_port == port && state == 0x06)
            ++n;
    }
    std::fclose(f);
    return n;
}

TEST(ExchangeLoop, RepliedExchangesCloseWithoutTimeWait) {
    // The collector waits for the client to close first: a normal close
    // would leave each client port in TIME_WAIT.
    velmora_test::collector_options o;
    o.mode = behaviour::reply_keep_open;
    std::uint16_t port = 0;
    int replied = 0;
    int before = 0;
    {
        velmora_test::fake_collector collector(o);
        port = collector.port();
        // Entries left towards this port number by an earlier listener.
        before = time_wait_towards(port);
        // Declared after the collector, so the loop is destroyed first, while the collector still
        // exists.
        exchange_loop loop;
        for (int i = 0; i < 20; ++i)
            loop.add(machine_for(collector.endpoint(), 2000ms), [&](exchange_machine& m) {
                replied += m.outcome().result > 0 ? 1 : 0;
            });
        EXPECT_EQ(loop.drain(steady::now() + 10s), exchange_loop::run_end::idle);
        ASSERT_TRUE(collector.wait_for_requests(20, 5000ms));
    }
    EXPECT_EQ(replied, 20);
    // Less is allowed as well as equal, because older entries towards this port may expire while
    // the test runs.
    EXPECT_LE(time_wait_towards(port), before);
}

TEST(ExchangeLoop, DeadlinesComeDueInTheirOrder) {
    velmora_test::mute_listener mute;
    exchange_loop loop;
    struct ended {
        int limit_ms;
        failed_step failed;
        int error;
        steady::duration after;
    };
    std::vector<ended> order;
    auto start = steady::now();
    // Added out of order, so that ending in order of adding would fail the comparison below.
    for (int ms : {300, 100, 400, 200}) {
        // `ms` is captured by value: the callback runs in drain(), after the loop variable is
        // gone.
        loop.add(machine_for(mute.endpoint(), std::chrono::milliseconds(ms)), [&, ms](exchange_machine& m) {
            order.push_back({ms, m.outcome().failed, m.outcome().error, steady::now() - start});
        });
    }
    // Completions may add: one more (due at 70 ms) from the first to end.
    bool added = false;
    // The 50 ms exchange does not record itself; from its completion it starts one of 20 ms,
    // marked -1. That one falls due at about 70 ms and must come before the 100 ms one, although
    // it was added last. Hence five entries, not six.
    loop.add(machine_for(mute.endpoint(), 50ms), [&](exchange_machine&) {
        added = true;
        loop.add(machine_for(mute.endpoint(), 20ms), [&](exchange_machine& m) {
            order.push_back({-1, m.outcome().failed, m.outcome().error, steady::now() - start});
        });
    });
    EXPECT_EQ(loop.drain(start + 5s), exchange_loop::run_end::idle);
    ASSERT_TRUE(added);
    ASSERT_EQ(order.size(), 5u);
    const int expected[] = {-1, 100, 200, 300, 400};
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(order[i].limit_ms, expected[i]);
        EXPECT_EQ(order[i].failed, failed_step::receive);
        EXPECT_EQ(order[i].error, ETIMEDOUT);
        // The exchange marked -1 started later than `start` and carries no limit of its own in the
        // record, so it has no lower bound to check.
        if (order[i].limit_ms > 0) {
            EXPECT_GE(order[i].after, std::chrono::milliseconds(order[i].limit_ms));
        }
    }
}

// Ended exchanges leave their entries in the deadline heap until these
// outnumber the live ones and are dropped at once; what is left must still
// be a heap.  Here the first entry is an exchange that is answered (due at
// 500 ms), then two that wait: the one due at 1000 ms added before the one
// due at 600 ms, both below the first.  Dropping the first (with the
// answered exchanges' entries that follow) puts the later deadline in front
// unless the heap is made again: the 600 ms one would then wait for it.
TEST(ExchangeLoop, DeadlinesComeDueInTheirOrderAfterStaleEntriesAreDropped) {
    velmora_test::mute_listener mute;
    velmora_test::fake_collector collector;
    exchange_loop loop;
    std::vector<std::pair<int, steady::duration>> ended;  // limit, when
    const auto start = steady::now();
    int replied = 0, added = 0;
    // 150 exchanges answered at once, 8 at a time, each leaving its entries
    // (due in 10 s, below the others) behind.
    std::function<void()> next = [&] {
        ++added;
        loop.add(machine_for(collector.endpoint(), 10000ms), [&](exchange_machine& m) {
            replied += m.outcome().result > 0 ? 1 : 0;
            if (added < 150) next();
        });
    };
    loop.add(machine_for(collector.endpoint(), 500ms), [&](exchange_machine& m) {
        replied += m.outcome().result > 0 ? 1 : 0;
        for (int i = 0; i < 8; ++i) next();
    });
    for (int ms : {1000, 600}) {
        loop.add(machine_for(mute.endpoint(), std::chrono::milliseconds(ms)), [&, ms](exchange_machine& m) {
            EXPECT_EQ(m.outcome().failed, failed_step::receive);
            ended.emplace_back(ms, steady::now() - start);
        });
    }
    EXPECT_EQ(loop.drain(start + 10s), exchange_loop::run_end::idle);
    EXPECT_EQ(replied, 151);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].first, 600);
    EXPECT_EQ(ended[1].first, 1000);
    for (const auto& [ms, when] : ended) {
        SCOPED_TRACE(ms);
        EXPECT_GE(when, std::chrono::milliseconds(ms));
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(when).count(),
                  velmora_test::within(std::chrono::milliseconds(ms), 150ms).count());
    }
}

TEST(ExchangeLoop, CancelAllEndsEveryExchangeAndClosesEveryDescriptor) {
    constexpr int count = 300;
    need_descriptors(count + 100);
    if (testing::Test::IsSkipped()) return;
    velmora_test::mute_listener mute;
    // Taken after the listener exists, so its descriptors are part of the base and the sums below
    // count only the loop and its exchanges.
    const std::size_t fds = velmora_test::open_descriptors();
    int cancelled = 0;
    {
        exchange_loop loop;
        for (int i = 0; i < count; ++i)
            loop.add(machine_for(mute.endpoint(), velmora_detail::step_limit), [&](exchange_machine& m) {
                if (m.outcome().failed == failed_step::cancelled && m.outcome().error == ECANCELED) ++cancelled;
            });
        // Gives the exchanges time to connect and send, so the cancel meets them waiting for
        // replies. Ending by deadline shows that they were not finished.
        EXPECT_EQ(loop.run(steady::now() + 100ms), exchange_loop::run_end::deadline);
        EXPECT_EQ(velmora_test::open_descriptors(), fds + 2 + count);  // epoll, eventfd, sockets
        loop.cancel_all();
        // Checked with no further run: the completions are called inside cancel_all(), before it
        // returns.
        EXPECT_EQ(cancelled, count);
        EXPECT_EQ(loop.in_flight(), 0u);
        // The sockets are gone but the loop's epoll and eventfd descriptors remain, so the loop
        // can be used again. They close with it at the end of the block.
        EXPECT_EQ(velmora_test::open_descriptors(), fds + 2);
        // Added after a cancel_all, an exchange runs as usual.
        loop.add(machine_for(mute.endpoint(), 50ms), [&](exchange_machine& m) {
            EXPECT_EQ(m.outcome().failed, failed_step::receive);
        });
        EXPECT_EQ(loop.drain(steady::now() + 5s), exchange_loop::run_end::idle);
    }
    EXPECT_EQ(velmora_test::open_descriptors(), fds);
}

TEST(ExchangeLoop, WakeEndsTheRunAndAnIdleRunWaitsForItsDeadline) {
    exchange_loop loop;
    auto start = steady::now();
    // An empty loop does not end run() early; returning as soon as nothing is in flight is what
    // drain() does.
    EXPECT_EQ(loop.run(start + 150ms), exchange_loop::run_end::deadline);
    EXPECT_GE(steady::now() - start, 150ms);
    // Given while no run is in progress, so the loop has to remember it until the next run()
    // begins.
    loop.wake();
    start = steady::now();
    EXPECT_EQ(loop.run(start + 10s), exchange_loop::run_end::woken);
    EXPECT_LT(steady::now() - start, 2s);
    // One wake, one return.
    EXPECT_EQ(loop.run(steady::now() + 50ms), exchange_loop::run_end::deadline);
}

TEST(ExchangeLoop, SignalsNeitherShortenTheRunNorTheExchangesLimit) {
    velmora_test::mute_listener mute;
    exchange_loop loop;
    failed_step failed = failed_step::none;
    steady::duration ended{};
    auto start = steady::now();
    // Read before the ticks start, so the difference counts those of this test alone.
    long ticks_before = velmora_test::millisecond_ticks::count();
    {
        velmora_test::millisecond_ticks ticks;
        loop.add(machine_for(mute.endpoint(), 200ms), [&](exchange_machine& m) {
            failed = m.outcome().failed;
            ended = steady::now() - start;
        });
        // The run goes on 200 ms past the exchange's limit, so one call checks both: the exchange
        // must not end early, and neither must the run after it.
        EXPECT_EQ(loop.run(start + 400ms), exchange_loop::run_end::deadline);
        EXPECT_GE(steady::now() - start, 400ms);
    }
    // One signal a millisecond over 400 ms could give about 400. More than 50 is a low bar for
    // slow machines, yet proves that the waits were really interrupted.
    EXPECT_GT(velmora_test::millisecond_ticks::count() - ticks_before, 50);
    EXPECT_EQ(failed, failed_step::receive);
    EXPECT_GE(ended, 200ms);
}

// In a child whose descriptor limit leaves room for a few sockets, the rest
// of a burst fails at socket() with EMFILE, reported as transient; every
// exchange completes and no descriptor stays open.  Exit codes: 0 as expected.
[[noreturn]] void burst_without_descriptors(const velmora_detail::endpoint& to) {
    constexpr int burst = 50, room = 10;
    // Taken before the limit is lowered; it is the base for the new limit and for the leak check
    // at the end.
    std::size_t before = velmora_test::open_descriptors();
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(10);
    // The loop's two descriptors, the directory listing of open_descriptors, and `room` sockets.
    lim.rlim_cur = before + 3 + room;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(10);
    int completed = 0, transient = 0, timed_out = 0, other = 0;
    {
        exchange_loop loop;
        for (int i = 0; i < burst; ++i)
            loop.add(machine_for(to, 200ms), [&](exchange_machine& m) {
                ++completed;
                const auto& o = m.outcome();
                // Sorts each exchange by its ending: no socket to be had, a socket but no reply
                // from the mute peer within 200 ms, or anything else, which counts as a failure.
                if (velmora_detail::is_transient(o) && o.failed == failed_step::socket && o.error == EMFILE) {
                    ++transient;
                } else if (o.failed == failed_step::receive && o.error == ETIMEDOUT) {
                    ++timed_out;
                } else {
                    ++other;
                }
            });
        // The exit codes tell the parent what went wrong: 10 the limit could not be set, 11 the
        // loop did not become idle, 12 a completion is missing, 13 the endings were wrong, 14
        // descriptors stayed open.
        if (loop.drain(steady::now() + 5s) != exchange_loop::run_end::idle) ::_exit(11);
    }
    // Counting the descriptors needs a free one itself, so the limit goes up again before the
    // final count.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::printf("burst %d: %d transient, %d timed out, %d other\n", burst, transient, timed_out, other);
    // _exit does not flush stdio, so without this the line could be lost.
    std::fflush(stdout);
    if (completed != burst) ::_exit(12);
    // Both kinds must occur: without a transient failure the limit did not bite, and without a
    // timeout no exchange got a socket. Together they must make up all 50.
    if (other != 0 || transient == 0 || timed_out == 0 || transient + timed_out != burst) ::_exit(13);
    if (velmora_test::open_descriptors() != before) ::_exit(14);
    ::_exit(0);
}

TEST(ExchangeLoop, DescriptorExhaustionIsTransientAndLeaksNothing) {
    velmora_test::mute_listener mute;
    // Output still buffered at the fork would be copied into the child, whose own flush would then
    // print it a second time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Does not return: the child leaves through _exit, so it does not run the rest of the test or
    // the other tests.
    if (pid == 0) burst_without_descriptors(mute.endpoint());
    int status = 0;
    // Polled rather than waited for, so that a hung child fails the test instead of blocking it.
    // The child's own drain takes 5 s at most, well within the 20.
    auto deadline = steady::now() + 20s;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && steady::now() < deadline) ::usleep(10000);
    // Zero means that the child is still running; it is killed and then waited for, so that no
    // zombie remains.
    if (got == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child did not finish within 20 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExchangeOutcome, TransientFailuresAreTheHostsOwn) {
    using velmora_detail::exchange_outcome;
    // The step matters as much as the error: EMFILE is transient at socket but not at send. At
    // connect, running out of local ports is transient, while a refusal or a timeout is not.
    const struct {
        failed_step step;
        int error;
        bool transient;
    } cases[] = {
        {failed_step::socket, EMFILE, true},     {failed_step::socket, ENFILE, true},
        {failed_step::connect, EADDRNOTAVAIL, true}, {failed_step::connect, ECONNREFUSED, false},
        {failed_step::connect, ETIMEDOUT, false}, {failed_step::send, EMFILE, false},
        {failed_step::cancelled, ECANCELED, false}, {failed_step::none, 0, false},
    };
    for (const auto& c : cases) {
        exchange_outcome o;
        o.failed = c.step;
        o.error = c.error;
        EXPECT_EQ(velmora_detail::is_transient(o), c.transient) << static_cast<int>(c.step) << " " << c.error;
    }
}

}  // namespace
