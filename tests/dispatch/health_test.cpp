// The health policy: slow start while healthy, one probe per backoff while failing.
#include "dispatch/health.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using velmora_detail::health;
using change = health::change;
constexpr double top = 0.999999;  // a jitter draw at the very top of its interval

TEST(Health, WindowDoublesPerRoundOfSuccessesUpToTheLimit) {
    struct row {
        std::size_t limit;
        std::vector<std::size_t> windows;  // after each round
    };
    constexpr std::size_t w0 = health::initial_window;
    const row rows[] = {
        {10 * w0, {w0, 2 * w0, 4 * w0, 8 * w0, 10 * w0, 10 * w0}},
        {4 * w0 + 100, {w0, 2 * w0, 4 * w0, 4 * w0 + 100, 4 * w0 + 100}},
        {64, {16, 32, 64, 64}},  // a smaller limit starts at its quarter
        {6, {1, 2, 4, 6, 6}},
        {1, {1, 1}},
    };
    for (const row& r : rows) {
        health h(1ms, 8ms, r.limit);
        for (std::size_t w : r.windows) {
            ASSERT_EQ(h.window(), w) << "limit " << r.limit;
            EXPECT_EQ(h.allowed(health::clock::now()), w);
            // Exactly one window's worth of successes makes a round, so the next pass checks the
            // doubled value right at the boundary. A repeated last entry shows the window staying
            // at the limit.
            for (std::size_t i = 0; i < w; ++i) {
                EXPECT_FALSE(h.start());
                EXPECT_EQ(h.succeeded(false), change::none);
            }
        }
    }
}

TEST(Health, WhileFailingOneProbeABackoffAfterTheLast) {
    health h(100ms, 400ms, 1000);
    const auto t0 = health::clock::now();
    // A Retry-After of -1ms means the answer gave none, so the jittered backoff decides the wait;
    // 0ms would be a real value.
    ASSERT_EQ(h.failed(false, t0, -1ms, top), change::failing);
    EXPECT_TRUE(h.failing());
    // Ceilings 100, 200, 400, 400: each failed probe waits the next one out.
    const std::chrono::milliseconds ceilings[] = {100ms, 200ms, 400ms, 400ms};
    auto at = t0;
    for (auto c : ceilings) {
        ASSERT_EQ(h.next_probe(), at + c);
        EXPECT_EQ(h.allowed(at + c - 1ms), 0u) << "probe before its time";
        // Each probe fails at the moment it fell due, so the waits add up from there: probes at t0
        // + 100, 300, 700 and 1100 ms.
        at += c;
        EXPECT_EQ(h.allowed(at), 1u);
        EXPECT_TRUE(h.start());
        EXPECT_EQ(h.allowed(at), 0u) << "a second probe while one is out";
        // Time alone does not free the place: only the outcome of the outstanding probe does.
        EXPECT_EQ(h.allowed(at + 1h), 0u);
        EXPECT_EQ(h.failed(true, at, -1ms, top), change::none);
    }
}

TEST(Health, FailuresInFlightWhenTheFailureBeganAddNoWait) {
    health h(100ms, 1s, 1000);
    const auto t0 = health::clock::now();
    h.failed(false, t0, -1ms, top);
    const auto probe = h.next_probe();
    // Had these counted as failed probes, the due time would move and the ceiling would double
    // with each one.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(h.failed(false, t0 + 50ms, -1ms, top), change::none);
    EXPECT_EQ(h.next_probe(), probe);
    EXPECT_EQ(h.allowed(probe), 1u);
}

TEST(Health, JitterDrawsFromTheWholeInterval) {
    const auto t0 = health::clock::now();
    for (double unit : {0.0, 0.5}) {
        health h(1ms, 1ms, 10);
        h.failed(false, t0, -1ms, unit);
        // [0, 1 ms]: the lower half waits nothing, the upper half a millisecond.
        EXPECT_EQ(h.next_probe(), t0 + (unit < 0.5 ? 0ms : 1ms)) << unit;
    }
    health h(1000ms, 1000ms, 10);
    h.failed(false, t0, -1ms, 0.25);
    EXPECT_EQ(h.next_probe(), t0 + 250ms);
}

TEST(Health, RecoveryStartsTheWindowAndTheCeilingOver) {
    constexpr std::size_t w0 = health::initial_window;
    health h(100ms, 10s, 10 * w0);
    // Two full rounds, w0 and then 2 * w0 successes, bring the window to 4 * w0.
    for (std::size_t i = 0; i < w0 + 2 * w0; ++i) h.succeeded(false);
    ASSERT_EQ(h.window(), 4 * w0);
    auto t = health::clock::now();
    h.failed(false, t, -1ms, top);
    // The first failure used the 100 ms ceiling; three failed probes raise it to 200, 400 and then
    // 800 ms.
    for (int i = 0; i < 3; ++i) {
        t = h.next_probe();
        h.start();
        h.failed(true, t, -1ms, top);
    }
    ASSERT_EQ(h.next_probe(), t + 800ms);
    EXPECT_EQ(h.allowed(h.next_probe()), 1u);
    h.start();
    EXPECT_EQ(h.succeeded(true), change::recovered);
    EXPECT_FALSE(h.failing());
    EXPECT_EQ(h.window(), w0);
    // t lies before the last probe's due time, so a full window here shows that the old backoff no
    // longer holds anything back.
    EXPECT_EQ(h.allowed(t), w0);
    // The next failure waits the first ceiling again.
    t = health::clock::now();
    h.failed(false, t, -1ms, top);
    EXPECT_EQ(h.next_probe(), t + 100ms);
}

TEST(Health, AnyAnswerWhileFailingRecovers) {
    health h(100ms, 1s, 10 * health::initial_window);
    h.failed(false, health::clock::now(), -1ms, top);
    EXPECT_EQ(h.succeeded(false), change::recovered);  // an exchange begun before the failure
    EXPECT_EQ(h.allowed(health::clock::now()), health::initial_window);
}

TEST(Health, RetryAfterIsHonouredUpToRetryMax) {
    const auto t0 = health::clock::now();
    struct row {
        std::chrono::milliseconds retry_after, wait;
    };
    // 30s is cut to the 5s maximum, while 2s stands although the first ceiling is only 1ms. With
    // 0ms the wait is nothing, where the jitter at top would have given 1ms: the header replaces
    // the draw.
    for (row r : {row{30s, 5s}, row{2s, 2s}, row{0ms, 0ms}}) {
        health h(1ms, 5s, 10);
        h.failed(false, t0, r.retry_after, top);
        EXPECT_EQ(h.next_probe(), t0 + r.wait) << r.retry_after.count();
    }
}

TEST(Health, AnAbandonedProbeFreesItsPlace) {
    health h(10ms, 10ms, 10);
    const auto t0 = health::clock::now();
    h.failed(false, t0, -1ms, top);
    const auto due = h.next_probe();
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.allowed(due), 0u);
    // Giving up a probe is no verdict on the collector: the state stays failing and no new backoff
    // begins, so another probe may go at the same due time.
    h.abandoned(true);
    EXPECT_EQ(h.allowed(due), 1u);
    EXPECT_TRUE(h.failing());
}

}  // namespace
