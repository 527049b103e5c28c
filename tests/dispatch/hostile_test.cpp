// The dispatcher against a collector that misbehaves: replies in pieces, a
// reset inside the status line, a share of 503s, statuses that speak of the
// endpoint rather than the event.  Seen from the collector, the counters and
// the diagnostic lines.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/exchange_machine.h"
#include "dispatch/dispatcher.h"
#include "dispatch/retry.h"
#include "hostile_collector.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::hostile_collector;
using velmora_test::hostile_mode;
using velmora_test::hostile_settings;
using dispatcher = velmora_dispatcher;
using steady = std::chrono::steady_clock;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

// The dispatcher's lines, as its callback got them.
struct line_log {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(mu);
        return lines;
    }
    std::size_t containing(const std::string& part) {
        auto l = all();
        return static_cast<std::size_t>(
            std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(part) != s.npos; }));
    }
    std::string text() {
        std::string t;
        for (const auto& l : all()) t += l + "\n";
        return t;
    }
    // A line is said once its counters have changed, outside the lock: a
    // flush() may return just before it arrives.
    void wait_for(std::size_t n, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (all().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

dispatcher::options quick(line_log& log, unsigned workers = 2) {
    dispatcher::options o;
    o.workers = workers;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.shutdown_wait = 1s;
    o.max_in_flight = 64;
    o.diagnostics = [&log](std::string_view line) {
        std::lock_guard<std::mutex> g(log.mu);
        log.lines.emplace_back(line);
    };
    return o;
}

std::unique_ptr<dispatcher> start(const hostile_collector& c, const dispatcher::options& o) {
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    if (!d) ADD_FAILURE() << "the dispatcher did not start";
    return d;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    auto deadline = steady::now() + limit;
    while (!done()) {
        if (steady::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void expect_conserved(const dispatcher::counters& s) {
    EXPECT_EQ(s.accepted + s.recovered, s.delivered + s.rejected + s.expired + s.pending);
}

// ---- the reply read

// One exchange driven to its end on this thread, in either read mode.
velmora_detail::exchange_outcome exchange_once(const hostile_collector& c, bool whole_status_line,
                                               std::string& reply) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(c.endpoint().port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string body = "x";
    velmora_detail::exchange_machine m(c.endpoint(), to, 5000ms, body.data(), 1, nullptr, 1);
    if (whole_status_line) m.read_whole_status_line();
    velmora_detail::run_to_end(m, -1);
    reply.assign(m.reply());
    return m.outcome();
}

TEST(ExchangeStatusLine, ReadUntilTheFirstLineFeedOnlyWhenAsked) {
    hostile_settings s;
    s.mode = hostile_mode::byte_by_byte;
    s.byte_delay = 3ms;
    hostile_collector c(s);
    std::string reply;
    // The dispatcher's mode: the whole status line, and nothing waited past it.
    auto o = exchange_once(c, true, reply);
    EXPECT_EQ(o.failed, velmora_detail::failed_step::none);
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(velmora_detail::classify(o.result, reply).what, velmora_detail::verdict::delivered);
    // post()'s: its one read, unchanged.
    o = exchange_once(c, false, reply);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(reply, "H");

    // A reset inside the status line fails the read: the event is retried.
    s.mode = hostile_mode::reset_mid_status;
    c.set(s);
    for (bool whole : {true, false}) {
        o = exchange_once(c, whole, reply);
        EXPECT_EQ(velmora_detail::classify(o.failed == velmora_detail::failed_step::none ? o.result : -1, reply).what,
                  velmora_detail::verdict::retry)
            << "result " << o.result << " reply " << reply;
    }
}

TEST(DispatchReplies, AReplyInPiecesIsDeliveredOnce) {
    hostile_settings s;
    s.mode = hostile_mode::byte_by_byte;
    s.byte_delay = 1ms;
    hostile_collector c(s);
    line_log log;
    auto d = start(c, quick(log));
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    EXPECT_TRUE(d->flush(10s));
    d->shutdown(1s);
    auto st = d->stats();
    EXPECT_EQ(st.delivered, static_cast<std::uint64_t>(n));
    EXPECT_EQ(st.retried, 0u);
    auto seqs = c.seqs();
    std::sort(seqs.begin(), seqs.end());
    std::vector<int> once(n);
    for (int i = 0; i < n; ++i) once[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seqs, once) << "every event exactly once";
    EXPECT_EQ(log.text(), "");
}

TEST(DispatchReplies, AResetInsideTheStatusLineIsRetriedNeverRejected) {
    hostile_settings s;
    s.mode = hostile_mode::reset_mid_status;
    hostile_collector c(s);
    line_log log;
    auto d = start(c, quick(log));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(c.wait_for_requests(8, 5s));
    auto during = d->stats();
    EXPECT_EQ(during.delivered, 0u);
    EXPECT_EQ(during.rejected, 0u);
    EXPECT_EQ(during.pending, 3u);
    c.set({});
    EXPECT_TRUE(d->flush(5s));
    d->shutdown(1s);
    EXPECT_EQ(d->stats().delivered, 3u);
    EXPECT_EQ(log.containing("delivery failing"), 1u) << log.text();
    EXPECT_EQ(log.containing("delivery recovered"), 1u) << log.text();
}

// ---- health

TEST(DispatchHealth, OneFailureInTwentyIsNoOutage) {
    hostile_settings s;
    s.mode = hostile_mode::every_nth;
    s.nth = 20;
    hostile_collector c(s);
    line_log log;
    auto d = start(c, quick(log));
    constexpr int n = 600;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        if (i % 50 == 49) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(d->flush(10s));
    d->shutdown(1s);
    auto st = d->stats();
    EXPECT_EQ(st.delivered, static_cast<std::uint64_t>(n));
    EXPECT_GE(st.retried, static_cast<std::uint64_t>(n / 20 - 1));
    expect_conserved(st);
    EXPECT_EQ(log.text(), "") << "a lone 503 among successes is a retry, not an outage";
}

TEST(DispatchHealth, HeldDescriptorsAreOneLineAndNoOutage) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's vptr check opens a pipe to probe memory;
    // with no descriptor left it reports every shared_ptr as invalid.
    GTEST_SKIP() << "the sanitizer's own checks need descriptors that this test takes away";
#endif
    hostile_collector c;
    line_log log;
    auto d = start(c, quick(log));
    // The application takes every descriptor left, under a lowered soft
    // limit (restored before the test ends), for 300 ms.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int i = 0; i < 1024; ++i) {
        int fd = ::dup(0);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) EXPECT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    std::this_thread::sleep_for(300ms);
    const auto during = d->stats();
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(during.delivered, 0u);
    EXPECT_TRUE(d->flush(5s));
    d->shutdown(1s);
    auto st = d->stats();
    EXPECT_EQ(st.delivered, static_cast<std::uint64_t>(n));
    EXPECT_EQ(st.retried, 0u) << "no attempt without a descriptor";
    ASSERT_EQ(log.all().size(), 1u) << log.text();
    EXPECT_EQ(log.all()[0].find("velmora_dispatcher: out of descriptors or local ports (Socket  Error:"), 0u)
        << log.text();
}

// ---- statuses

TEST(DispatchStatus, EndpointStatusesHoldTheEventsEventStatusesRejectThem) {
    const struct {
        int status;
        bool held;
        const char* named;  // the status with its standard phrase (the collector sends "Status")
    } rows[] = {
        {301, true, "301 Moved Permanently"}, {401, true, "401 Unauthorized"},
        {403, true, "403 Forbidden"},         {404, true, "404 Not Found"},
        {405, true, "405 Method Not Allowed"}, {501, true, "501 Not Implemented"},
        {400, false, "400 Bad Request"},      {413, false, "413 Content Too Large"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        hostile_settings s;
        s.status = row.status;
        hostile_collector c(s);
        line_log log;
        auto d = start(c, quick(log));
        constexpr int n = 5;
        for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        if (row.held) {
            ASSERT_TRUE(c.wait_for_requests(n + 2, 5s));
            auto during = d->stats();
            EXPECT_EQ(during.rejected, 0u);
            EXPECT_EQ(during.pending, static_cast<std::uint64_t>(n));
            log.wait_for(1, 5s);
            EXPECT_EQ(log.all(), std::vector<std::string>{std::string("velmora_dispatcher: the collector answers ") +
                                                          row.named + ": events are held and retried with backoff"});
            c.set({});
            EXPECT_TRUE(d->flush(5s));
            EXPECT_EQ(d->stats().delivered, static_cast<std::uint64_t>(n));
            log.wait_for(2, 5s);
            EXPECT_EQ(log.containing("delivery recovered"), 1u) << log.text();
        } else {
            EXPECT_TRUE(d->flush(5s));
            auto st = d->stats();
            EXPECT_EQ(st.rejected, static_cast<std::uint64_t>(n));
            EXPECT_EQ(st.retried, 0u);
            // One line for the status within the minute, however many events.
            log.wait_for(1, 5s);
            EXPECT_EQ(log.all(), std::vector<std::string>{std::string("velmora_dispatcher: the collector answers ") +
                                                          row.named + ": 1 event rejected, not sent again"});
        }
        d->shutdown(1s);
        expect_conserved(d->stats());
    }
}

TEST(DispatchStatus, ARejectionThatEndsAnOutageIsALineOfItsOwn) {
    hostile_settings s;
    s.status = 404;
    hostile_collector c(s);
    line_log log;
    auto d = start(c, quick(log));
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(c.wait_for_requests(2, 5s));
    s.status = 400;
    c.set(s);
    EXPECT_TRUE(d->flush(5s));
    d->shutdown(1s);
    EXPECT_EQ(d->stats().rejected, 1u);
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0].find("velmora_dispatcher: the collector answers 404 Not Found"), 0u);
    EXPECT_EQ(lines[1].find("velmora_dispatcher: delivery recovered after "), 0u);
    EXPECT_EQ(lines[2], "velmora_dispatcher: the collector answers 400 Bad Request: 1 event rejected, not sent again");
    for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << "one line per call";
}

}  // namespace
