// What the dispatcher does while delivery fails and recovers, at its queue's
// bounds and at shutdown, seen from the collector, the counters and standard
// error.  Timing checks are orderings, counts and "not before", with margins
// far from the values a fault would give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "fault_support.h"  // full_listener
#include "switch_collector.h"
#include "velmora_dispatch.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;
using steady = std::chrono::steady_clock;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

dispatcher::options quick(unsigned workers) {
    dispatcher::options o;
    o.workers = workers;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.shutdown_wait = 1s;
    // The test collectors serve each connection on a thread of their own:
    // a few dozen at once keep them (and sanitizer builds) quick.
    o.max_in_flight = 64;
    return o;
}

std::unique_ptr<dispatcher> start(const velmora_detail::endpoint& to, const dispatcher::options& o) {
    auto d = velmora_dispatcher_access::start(to, o);
    if (!d) ADD_FAILURE() << "the dispatcher did not start";
    return d;
}

// Polls `done` every 2 ms for up to `limit`; true once it holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
    auto deadline = steady::now() + limit;
    while (!done()) {
        if (steady::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Whole milliseconds, for readable failure messages.
long long ms(steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The seq of every request the collector read, in arrival order.
std::vector<int> arrivals(const switch_collector& c) {
    std::vector<int> out;
    for (const auto& p : c.payloads()) {
        auto v = velmora_test::payload_value(p, "a_seq");
        if (!v.empty()) out.push_back(std::stoi(v));
    }
    return out;
}

// Standard error captured while this object lives (text() ends the capture).
class captured_stderr {
public:
    captured_stderr() { testing::internal::CaptureStderr(); }
    ~captured_stderr() {
        if (!done_) testing::internal::GetCapturedStderr();
    }
    std::string text() {
        done_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool done_ = false;
};

// ---- backoff and probes

TEST(DispatcherBackoff, FailedProbesFollowEachOtherAtAJitteredBackoff) {
    // Every wait is drawn from [0, 100 ms]: over 800 ms, about 16 attempts,
    // some after less than half the ceiling.
    switch_collector c;
    c.set(collector_mode::answer, switch_collector::status_reply(503));
    auto o = quick(2);
    o.retry_first = 100ms;
    o.retry_max = 100ms;
    captured_stderr err;
    auto d = start(c.endpoint(), o);
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(c.wait_for_requests(1, 5s));
    std::this_thread::sleep_for(800ms);
    auto times = c.accept_times();
    d->shutdown(100ms);
    ASSERT_GE(times.size(), 3u);
    // Back to back, 503 answers on loopback come by the thousand.
    EXPECT_LE(times.size(), 40u);
    int short_waits = 0;
    for (std::size_t i = 1; i < times.size(); ++i) short_waits += times[i] - times[i - 1] < 50ms;
    EXPECT_GE(short_waits, 1) << "no wait in the lower half of [0, ceiling] among " << times.size() - 1;
}

TEST(DispatcherBackoff, OneProbeAtATimeWhateverTheNumberOfWorkers) {
    switch_collector c;
    c.set(collector_mode::refuse);
    captured_stderr err;
    auto d = start(c.endpoint(), quick(8));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    // Failing, with probes going out: at most four failures are retried at
    // once before five in a row make the outage, so seven retries hold three
    // probes.
    ASSERT_TRUE(eventually([&] { return d->stats().retried >= 7; }, 5s));
    // A probe now hangs on the silent collector for its 10 s step limit; the
    // other seven workers, their probe times long past, must not send.
    c.set(collector_mode::silent);
    ASSERT_TRUE(eventually([&] { return c.held() >= 1; }, 5s));
    auto until = steady::now() + 300ms;
    std::size_t most_in_flight = 0;
    while (steady::now() < until) {
        most_in_flight = std::max<std::size_t>(most_in_flight, d->stats().in_flight);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(most_in_flight, 1u);
    EXPECT_EQ(c.most_open(), 1u);
    d->shutdown(100ms);
}

TEST(DispatcherBackoff, TheCeilingStartsOverAfterARecovery) {
    // The outage: fifteen failures answered with "Retry-After: 0", which
    // wait nothing but count, so the ceiling reaches retry_max (10 s) at
    // once.  Attempts are counted by the dispatcher (stats().retried), so
    // that one failing before it reaches the collector counts too.
    switch_collector c;
    c.set(collector_mode::answer, switch_collector::status_reply(503, "Retry-After: 0\r\n"));
    auto o = quick(1);
    o.retry_first = 1ms;
    o.retry_max = 10s;
    captured_stderr err;
    auto d = start(c.endpoint(), o);
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(eventually([&] { return d->stats().retried >= 14; }, 5s));
    c.set(collector_mode::answer);
    ASSERT_TRUE(d->flush(5s));

    // A new outage backs off from retry_first again: ceilings 1, 2, 4, 8 and
    // 16 ms for the first five retries (from retry_max, five waits drawn
    // from [0, 10 s] all but never fit in 1.5 s).
    c.set(collector_mode::answer, switch_collector::status_reply(503));
    const std::uint64_t before = d->stats().retried;
    ASSERT_EQ(d->submit(event(2), nullptr, 1), dispatcher::accepted);
    EXPECT_TRUE(eventually([&] { return d->stats().retried >= before + 5; }, 1500ms))
        << d->stats().retried - before << " retries";
    d->shutdown(100ms);
    std::string text = err.text();
    // failing, recovered, failing, and the shutdown's line for the event it left
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

// ---- Retry-After

TEST(DispatcherRetryAfter, TheHeaderNameInAnyCase) {
    // (Every spelling is in the table of RetryAfter.ReadInAnyCaseAsSeconds.)
    for (const char* header : {"retry-after: 1\r\n"}) {
        SCOPED_TRACE(header);
        switch_collector c;
        c.set(collector_mode::answer, switch_collector::status_reply(429, header));
        auto o = quick(1);
        o.retry_first = 1ms;
        o.retry_max = 10s;
        captured_stderr err;
        auto d = start(c.endpoint(), o);
        ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
        ASSERT_TRUE(c.wait_for_requests(1, 5s));
        auto first = steady::now();
        c.set(collector_mode::answer);
        // Not again before the second asked for (backoff alone: about 1 ms).
        EXPECT_FALSE(c.wait_for_requests(2, 700ms));
        EXPECT_TRUE(d->flush(5s));
        EXPECT_GE(ms(steady::now() - first), 700);
        d->shutdown(100ms);
    }
}

TEST(DispatcherRetryAfter, CappedByRetryMax) {
    switch_collector c;
    c.set(collector_mode::answer, switch_collector::status_reply(429, "Retry-After: 30\r\n"));
    auto o = quick(1);
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    captured_stderr err;
    auto d = start(c.endpoint(), o);
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(c.wait_for_requests(1, 5s));
    c.set(collector_mode::answer);
    // Within retry_max (and margin), not after the 30 s asked for.
    EXPECT_TRUE(d->flush(3s));
    EXPECT_EQ(d->stats().delivered, 1u);
    d->shutdown(100ms);
}

// ---- the queue's bounds

TEST(DispatcherQueue, QueueLimitCountsEventsInFlight) {
    switch_collector c;
    c.set(collector_mode::silent);
    auto o = quick(2);
    o.queue_limit = 3;
    auto d = start(c.endpoint(), o);
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_EQ(d->submit(event(2), nullptr, 1), dispatcher::accepted);
    // Both taken by the workers, waiting for replies that never come.
    ASSERT_TRUE(eventually([&] { return c.held() == 2; }, 5s));
    ASSERT_EQ(d->stats().in_flight, 2u);
    EXPECT_EQ(d->submit(event(3), nullptr, 1), dispatcher::accepted);
    EXPECT_EQ(d->submit(event(4), nullptr, 1), dispatcher::full);
    EXPECT_EQ(d->submit(event(5), nullptr, 1), dispatcher::full);
    auto s = d->stats();
    EXPECT_EQ(s.pending, 3u);
    EXPECT_EQ(s.refused_full, 2u);
    d->shutdown(50ms);
}

TEST(DispatcherQueue, QueueBytesIsCheckedWithTheNewEventIncluded) {
    switch_collector c;
    c.set(collector_mode::silent);
    auto o = quick(1);
    o.queue_bytes = 1;  // less than any event
    auto d = start(c.endpoint(), o);
    EXPECT_EQ(d->submit(event(1), nullptr, 1), dispatcher::full);
    EXPECT_EQ(d->stats().accepted, 0u);
    d->shutdown(50ms);
    EXPECT_EQ(c.request_count(), 0u);
}

TEST(DispatcherQueue, AFinishedEventGivesItsBytesBack) {
    // Delivered, rejected: either way its bytes leave the bound.
    for (int status : {200, 400}) {
        SCOPED_TRACE(status);
        switch_collector c;
        c.set(collector_mode::answer, switch_collector::status_reply(status));
        auto o = quick(1);
        o.queue_bytes = 4096;  // a few events' worth
        auto d = start(c.endpoint(), o);
        for (int i = 0; i < 60; ++i) {
            ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted) << "event " << i;
            ASSERT_TRUE(d->flush(5s));
        }
        d->shutdown(100ms);
    }
}

TEST(DispatcherQueue, ARetriedEventGoesBackInIdOrder) {
    switch_collector c;
    c.set(collector_mode::answer, switch_collector::status_reply(503));
    captured_stderr err;
    auto one_at_a_time = quick(1);
    one_at_a_time.max_in_flight = 1;
    auto d = start(c.endpoint(), one_at_a_time);
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(c.wait_for_requests(3, 5s));
    c.set(collector_mode::answer);
    ASSERT_TRUE(d->flush(10s));
    d->shutdown(100ms);
    // One exchange at a time: the oldest event is retried until it goes, then the rest in order.
    auto got = arrivals(c);
    ASSERT_GE(got.size(), static_cast<std::size_t>(n + 2));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << testing::PrintToString(got);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), static_cast<std::size_t>(n));
}

TEST(DispatcherQueue, OldestPendingWaitCountsEventsInFlight) {
    switch_collector c;
    c.set(collector_mode::silent);
    auto d = start(c.endpoint(), quick(1));
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(eventually([&] { return c.held() == 1; }, 5s));
    std::this_thread::sleep_for(150ms);
    auto s = d->stats();
    EXPECT_EQ(s.in_flight, 1u);
    EXPECT_EQ(s.pending, 1u);
    EXPECT_GE(s.oldest_pending_wait.count(), 100);
    d->shutdown(50ms);
}

// ---- shutdown

// A property that compresses little, so that the request outgrows what
// loopback's socket buffers hold.
std::string incompressible(std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 rng(7);  // fixed: the same bytes every run
    std::string s(size, 'a');
    for (auto& ch : s) ch = alphabet[rng() % 62];
    return s;
}

TEST(DispatcherShutdown, EndsEveryWaitAndIsNoDeliveryFailure) {
    enum class wait_in { connect, send, reply };
    const struct {
        const char* name;
        wait_in step;
    } rows[] = {{"connect", wait_in::connect}, {"send", wait_in::send}, {"reply", wait_in::reply}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        switch_collector c;
        std::unique_ptr<velmora_test::full_listener> full;
        velmora_detail::endpoint to = c.endpoint();
        auto e = event(1);
        if (row.step == wait_in::connect) {
            full = std::make_unique<velmora_test::full_listener>();
            ASSERT_TRUE(full->queue_full()) << "no full accept queue on this machine";
            to = full->endpoint();
        } else if (row.step == wait_in::send) {
            c.set(collector_mode::deaf);
            e["blob"] = incompressible(12 << 20);
        } else {
            c.set(collector_mode::silent);
        }
        auto o = quick(1);
        o.queue_bytes = std::size_t{1} << 30;
        o.retry_first = 5s;
        o.retry_max = 5s;
        captured_stderr err;
        auto d = start(to, o);
        ASSERT_EQ(d->submit(std::move(e), nullptr, 1), dispatcher::accepted);
        ASSERT_TRUE(eventually([&] { return d->stats().in_flight == 1 && (full || c.held() == 1); }, 10s));
        std::this_thread::sleep_for(200ms);  // well into the wait (the send: its buffers full)
        ASSERT_EQ(d->stats().in_flight, 1u);
        auto t0 = steady::now();
        d->shutdown(100ms);
        auto took = steady::now() - t0;
        // Within limit + 50 ms by contract; the margin is for a loaded
        // machine, far below the 10 s the wait would take by itself.
        EXPECT_LT(took, velmora_test::within(100ms, 1900ms));
        EXPECT_GE(ms(took), 100);
        auto s = d->stats();
        EXPECT_EQ(s.in_flight, 0u);
        EXPECT_EQ(s.pending, 1u);
        EXPECT_EQ(s.retried, 0u);
        // The shutdown's own line for what it left, not "delivery failing".
        EXPECT_EQ(err.text(), "velmora_dispatcher: shutdown left 1 event undelivered (memory only)\n");
    }
}

TEST(DispatcherShutdown, ACancelledExchangeRecordsNoAttemptInTheSpool) {
    struct dir {
        std::string path;
        dir() {
            char tmpl[] = "/tmp/velmora-pins-XXXXXX";
            path = ::mkdtemp(tmpl);
        }
        ~dir() { std::filesystem::remove_all(path); }
    } tmp;
    switch_collector c;
    c.set(collector_mode::silent);
    auto o = quick(1);
    o.spool_dir = tmp.path + "/spool";
    {
        captured_stderr err;
        auto d = start(c.endpoint(), o);
        ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
        ASSERT_TRUE(eventually([&] { return c.held() == 1; }, 5s));
        d->shutdown(50ms);
        EXPECT_EQ(err.text(), "");
    }
    c.set(collector_mode::answer);
    auto d = start(c.endpoint(), o);
    ASSERT_TRUE(d->flush(5s));
    auto s = d->stats();
    EXPECT_EQ(s.recovered, 1u);
    EXPECT_EQ(s.delivered, 1u);
    // Its first attempt in this run is its first attempt.
    EXPECT_EQ(s.retried, 0u);
    d->shutdown(100ms);
}

}  // namespace
