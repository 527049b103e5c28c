// The retry policy as plain functions: the backoff's ceilings and jitter, and
// the Retry-After a reply carries.  Only retry.h is used here.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "dispatch/retry.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using velmora_detail::backoff;

// Checks the retry arithmetic on tables of fixed inputs, with no waiting and no network. A backoff
// object carries state: each next_ceiling call counts as one more failure and moves the ceiling
// on, so the order of calls matters until reset starts it over. jitter takes its random unit as an
// argument, which makes the waits repeatable here, and classify turns a reply's length and text
// into a verdict, a status and a Retry-After value.
TEST(Backoff, CeilingsStartAtFirstAndDoubleUpToMaxNeverPast) {
    const struct {
        milliseconds first, max;
        std::vector<long> ceilings;  // of the 1st, 2nd, ... consecutive failure
    } rows[] = {
        {3ms, 20ms, {3, 6, 12, 20, 20, 20}},  // the cap is not a power of two of first
        {10ms, 80ms, {10, 20, 40, 80, 80}},
        {1ms, 1ms, {1, 1, 1}},
        {7ms, 8ms, {7, 8, 8}},
        {1000ms, 300000ms, {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.first.count() << " to " << row.max.count() << " ms");
        backoff b(row.first, row.max);
        for (std::size_t i = 0; i < row.ceilings.size(); ++i) {
            EXPECT_EQ(b.next_ceiling().count(), row.ceilings[i]) << "failure " << i + 1;
            EXPECT_EQ(b.failures(), i + 1);
        }
    }
}

// Doubling from 1 ms gives 262144 ms at the 19th failure and is capped from the 20th on. Unchecked
// doubling would overflow a 64-bit count well before 200 failures, and the lower bound catches a
// ceiling that wrapped to zero or below.
TEST(Backoff, ALongOutageStaysAtMax) {
    backoff b(1ms, 300000ms);
    for (int i = 0; i < 200; ++i) {
        auto c = b.next_ceiling();
        ASSERT_GE(c, 1ms) << "failure " << i + 1;
        ASSERT_LE(c, 300000ms) << "failure " << i + 1;
    }
    EXPECT_EQ(b.next_ceiling(), 300000ms);
}

TEST(Backoff, ResetStartsTheCeilingsOver) {
    backoff b(5ms, 1000ms);
    // The ceilings run 5, 10, 20 and so on to 640, then 1000 from the ninth call, so twelve calls
    // leave the object well into the cap before the reset.
    for (int i = 0; i < 12; ++i) b.next_ceiling();
    ASSERT_EQ(b.next_ceiling(), 1000ms);
    b.reset();
    EXPECT_EQ(b.failures(), 0u);
    EXPECT_EQ(b.next_ceiling(), 5ms);
    EXPECT_EQ(b.next_ceiling(), 10ms);
}

// The expected waits equal the whole part of unit * (ceiling + 1), with unit in [0, 1). For a
// ceiling of 1, 0.49 gives 0.98 and so 0, while 0.5 gives 1. Scaling by the ceiling alone and
// truncating would never reach the ceiling itself.
TEST(Backoff, JitterDrawsFromTheWholeInterval) {
    const double almost_one = std::nextafter(1.0, 0.0);
    const struct {
        long ceiling;
        double unit;
        long wait;
    } rows[] = {
        {0, 0.0, 0},          {0, almost_one, 0},
        {1, 0.0, 0},          {1, 0.49, 0},          {1, 0.5, 1},  // a 1 ms ceiling can wait
        {1, almost_one, 1},   {10, 0.0, 0},          {10, almost_one, 10},
        {1000, 0.5, 500},     {300000, almost_one, 300000},
    };
    for (const auto& row : rows)
        EXPECT_EQ(backoff::jitter(milliseconds(row.ceiling), row.unit).count(), row.wait)
            << "ceiling " << row.ceiling << " ms, unit " << row.unit;

    // Evenly spread units reach every whole millisecond of [0, ceiling], each
    // about equally often, and nothing past it.
    for (long ceiling : {1L, 2L, 7L, 64L}) {
        std::vector<int> hits(static_cast<std::size_t>(ceiling) + 1, 0);
        constexpr int draws = 10000;
        // The half step puts each unit in the middle of its slot, so the draws stay strictly
        // between 0 and 1.
        for (int i = 0; i < draws; ++i) {
            long w = backoff::jitter(milliseconds(ceiling), (i + 0.5) / draws).count();
            ASSERT_GE(w, 0);
            ASSERT_LE(w, ceiling);
            ++hits[static_cast<std::size_t>(w)];
        }
        // There are ceiling + 1 possible waits, zero included. For a ceiling of 64 that is about
        // 153.8 hits each, give or take 16.4.
        const double even = static_cast<double>(draws) / static_cast<double>(ceiling + 1);
        for (long w = 0; w <= ceiling; ++w)
            EXPECT_NEAR(hits[static_cast<std::size_t>(w)], even, even * 0.1 + 1)
                << "ceiling " << ceiling << " ms, wait " << w << " ms";
    }
}

TEST(RetryAfter, ReadInAnyCaseAsSeconds) {
    const struct {
        const char* header;  // the line, without its line end
        long seconds;        // -1: none
    } rows[] = {
        {"Retry-After: 30", 30},
        {"retry-after: 30", 30},
        {"RETRY-AFTER: 30", 30},
        {"rEtRy-AfTeR:30", 30},
        {"Retry-After:\t7 ", 7},
        {"Retry-After: 0", 0},
        {"Retry-After: Wed, 21 Oct 2026 07:28:00 GMT", -1},  // a date is not honoured
        {"Retry-After: -5", -1},
        {"X-Retry-After: 30", -1},
    };
    for (const char* eol : {"\r\n", "\n"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << row.header << (eol[0] == '\r' ? " (CRLF)" : " (LF)"));
            std::string reply = std::string("HTTP/1.1 503 Busy") + eol + "Content-Length: 0" + eol + row.header +
                                eol + eol;
            // An unusable Retry-After leaves the verdict at retry and only the delay reads -1,
            // which keeps it apart from an explicit 0.
            auto v = velmora_detail::classify(static_cast<std::int32_t>(reply.size()), reply);
            EXPECT_EQ(v.what, velmora_detail::verdict::retry);
            EXPECT_EQ(v.status, 503);
            EXPECT_EQ(v.retry_after.count(), row.seconds);
        }
    }
    // In the body it is no header.
    std::string body_only = "HTTP/1.1 429 Slow\r\n\r\nRetry-After: 30\r\n";
    EXPECT_EQ(velmora_detail::classify(static_cast<std::int32_t>(body_only.size()), body_only).retry_after.count(),
              -1);
}

}  // namespace
