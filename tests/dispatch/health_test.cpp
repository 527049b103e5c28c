// The health policy: slow start while healthy, one probe per backoff while failing.
#include "dispatch/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velmora_detail::health;
using change = health::change;
constexpr double top = 0.999999;  // a jitter draw at the very top of its interval

// The failures in a row that begin an outage, all at `t`.
void begin_outage(health& h, health::clock::time_point t, double unit = top) {
    for (unsigned i = 1; i < health::failure_run; ++i) ASSERT_EQ(h.failed(false, t, -1ms, unit), change::none);
    ASSERT_EQ(h.failed(false, t, -1ms, unit), change::failing);
}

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
    begin_outage(h, t0);
    EXPECT_TRUE(h.failing());
    // Ceilings 100, 200, 400, 400: each failed probe waits the next one out.
    const std::chrono::milliseconds ceilings[] = {100ms, 200ms, 400ms, 400ms};
    auto at = t0;
    for (auto c : ceilings) {
        ASSERT_EQ(h.next_probe(), at + c);
        EXPECT_EQ(h.allowed(at + c - 1ms), 0u) << "probe before its time";
        at += c;
        EXPECT_EQ(h.allowed(at), 1u);
        EXPECT_TRUE(h.start());
        EXPECT_EQ(h.allowed(at), 0u) << "a second probe while one is out";
        EXPECT_EQ(h.allowed(at + 1h), 0u);
        EXPECT_EQ(h.failed(true, at, -1ms, top), change::none);
    }
}

TEST(Health, FailuresInFlightWhenTheFailureBeganAddNoWait) {
    health h(100ms, 1s, 1000);
    const auto t0 = health::clock::now();
    begin_outage(h, t0);
    const auto probe = h.next_probe();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(h.failed(false, t0 + 50ms, -1ms, top), change::none);
    EXPECT_EQ(h.next_probe(), probe);
    EXPECT_EQ(h.allowed(probe), 1u);
}

TEST(Health, JitterDrawsFromTheWholeInterval) {
    const auto t0 = health::clock::now();
    for (double unit : {0.0, 0.5}) {
        health h(1ms, 1ms, 10);
        begin_outage(h, t0, unit);
        // [0, 1 ms]: the lower half waits nothing, the upper half a millisecond.
        EXPECT_EQ(h.next_probe(), t0 + (unit < 0.5 ? 0ms : 1ms)) << unit;
    }
    health h(1000ms, 1000ms, 10);
    begin_outage(h, t0, 0.25);
    EXPECT_EQ(h.next_probe(), t0 + 250ms);
}

TEST(Health, RecoveryStartsTheWindowAndTheCeilingOver) {
    constexpr std::size_t w0 = health::initial_window;
    health h(100ms, 10s, 10 * w0);
    for (std::size_t i = 0; i < w0 + 2 * w0; ++i) h.succeeded(false);
    ASSERT_EQ(h.window(), 4 * w0);
    auto t = health::clock::now();
    begin_outage(h, t);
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
    EXPECT_EQ(h.allowed(t), w0);
    // The next failure waits the first ceiling again.
    t = health::clock::now();
    begin_outage(h, t);
    EXPECT_EQ(h.next_probe(), t + 100ms);
}

TEST(Health, AnyAnswerWhileFailingRecovers) {
    health h(100ms, 1s, 10 * health::initial_window);
    begin_outage(h, health::clock::now());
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
    begin_outage(h, t0);
    const auto due = h.next_probe();
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.allowed(due), 0u);
    h.abandoned(true);
    EXPECT_EQ(h.allowed(due), 1u);
    EXPECT_TRUE(h.failing());
}

// Exchanges ending 10 ms apart: s succeeded, f failed, h answered a held
// status, x had no descriptor; upper case: the probe (due and started
// first); _ adds a second.  `changes` has one character per exchange: .
// none, F failing, R recovered, X short of resources.
TEST(HealthHysteresis, OutagesAreRunsOfFailuresNotLoneOnes) {
    const std::string grown(48, 's');  // limit 64: the window from 16 to 64
    const struct {
        const char* name;
        std::string ops, changes;
        bool failing, backing_off;
        std::size_t window;  // after the last exchange, when not backing off
    } rows[] = {
        {"a lone failure halves the window", grown + "f", std::string(49, '.'), false, false, 32},
        {"never below its start", grown + "fsfsfsf", std::string(55, '.'), false, false, 16},
        {"four in a row are retries", "ffffsffff", ".........", false, false, 16},
        {"five in a row are an outage", "fffff", "....F", true, true, 0},
        {"two a second apart with no success between", "f_f", ". F", true, true, 0},
        {"a held status at once", "h", "F", true, true, 0},
        {"the probe's success recovers to the start", grown + "fffffS", std::string(52, '.') + "FR", false, false,
         16},
        {"out of descriptors: one episode, no outage", grown + "xxxf", std::string(48, '.') + "X...", false, true, 0},
        {"an exchange begun before it proves nothing", grown + "xs", std::string(48, '.') + "X.", false, true, 0},
        {"the probe ends the episode without a line", grown + "xxXS", std::string(48, '.') + "X...", false, false,
         32},
        {"a probe failing at the collector ends it and counts", "xFffff", "X....F", true, true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        health h(100ms, 1s, 64);
        auto t = health::clock::now();
        std::string changes;
        for (char op : r.ops) {
            if (op == '_') {
                t += 1s;
                changes += ' ';
                continue;
            }
            t += 10ms;
            const bool probe = std::isupper(static_cast<unsigned char>(op)) != 0;
            if (probe) {
                t = std::max(t, h.next_probe());
                ASSERT_EQ(h.allowed(t), 1u) << "the probe is due";
                ASSERT_TRUE(h.start());
            }
            change c = change::none;
            switch (std::tolower(static_cast<unsigned char>(op))) {
                case 's': c = h.succeeded(probe); break;
                case 'f': c = h.failed(probe, t, -1ms, top); break;
                case 'h': c = h.failed(probe, t, -1ms, top, true); break;
                case 'x': c = h.out_of_resources(probe, t, top); break;
            }
            changes += ".FRX"[static_cast<int>(c)];
        }
        EXPECT_EQ(changes, r.changes);
        EXPECT_EQ(h.failing(), r.failing);
        EXPECT_EQ(h.backing_off(), r.backing_off);
        if (r.backing_off) {
            EXPECT_LE(h.allowed(t), 1u);
        } else {
            EXPECT_EQ(h.window(), r.window);
        }
    }
}

TEST(HealthHysteresis, FailuresWithRetryAfterStillAdvanceTheBackoff) {
    health h(100ms, 10s, 64);
    const auto t = health::clock::now();
    // "Retry-After: 0" four times: no wait, yet each counts ...
    ASSERT_EQ(h.failed(false, t, 0ms, top), change::failing);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(h.next_probe(), t);
        ASSERT_TRUE(h.start());
        h.failed(true, t, 0ms, top);
    }
    // ... so a failure without it waits the fifth ceiling: 100 ms doubled four times.
    ASSERT_TRUE(h.start());
    h.failed(true, t, -1ms, top);
    EXPECT_EQ(h.next_probe(), t + 1600ms);
}

}  // namespace
