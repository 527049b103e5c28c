// TLS handshake pacing as plain state: the cap over full handshakes under
// way, its doubling and reset, and pacing turned off for a collector that
// gives no tickets, and the tickets on their way that hold full handshakes back.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "dispatch/handshake_pacing.h"

namespace {

using velmora_detail::failed_step;
using velmora_detail::handshake_pacing;

// One call: a full handshake starts, or one ends with `failed`.
struct step {
    bool start;
    failed_step failed = failed_step::none;
    bool no_ticket = false;
};
const step start{true};
const step ok{false, failed_step::none};
const step ok_without_ticket{false, failed_step::none, true};
const step refused{false, failed_step::connect};
const step tls_failed{false, failed_step::tls};
const step cancelled{false, failed_step::cancelled};

struct pacing_case {
    const char* name;
    std::vector<step> steps;
    std::size_t limit;
    std::size_t cap;
    std::size_t under_way;
    bool on;
    bool may_start_cold;
    // Asked with these after the steps: events waiting for a ticket, and
    // exchanges under way (the full ones among them included).
    std::size_t waiting = 1000;
    std::size_t flying = 0;
};

void PrintTo(const pacing_case& c, std::ostream* os) { *os << c.name; }

const pacing_case cases[] = {
    {"one_at_a_time_at_first", {start}, 64, 1, 1, true, false},
    {"each_success_doubles_the_cap", {start, ok, start, start, ok, ok}, 64, 8, 0, true, true},
    {"the_cap_waits_for_the_handshakes_under_way", {start, ok, start, start}, 64, 2, 2, true, false},
    {"the_cap_stops_at_the_limit", {start, ok, start, ok, start, ok, start, ok}, 5, 5, 0, true, true},
    {"a_failure_starts_over_at_one", {start, ok, start, start, ok, refused}, 64, 1, 0, true, true},
    {"a_tls_failure_too", {start, ok, start, ok, start, tls_failed, start}, 64, 1, 1, true, false},
    {"a_cancelled_handshake_leaves_the_cap", {start, ok, start, ok, start, cancelled}, 64, 4, 0, true, true},
    {"no_ticket_after_a_success_turns_pacing_off", {start, ok_without_ticket, start}, 64, 2, 1, false, true},
    {"off_for_good_whatever_follows",
     {start, ok_without_ticket, start, refused, start, start, start}, 64, 1, 3, false, true},
    // The tickets on their way: one per resumed exchange under way, two per full one.
    {"resumed_ones_under_way_serve_as_many_waiting", {start, ok}, 64, 2, 0, true, false, 3, 3},
    {"one_more_waiting_than_they_serve_starts_one", {start, ok}, 64, 2, 0, true, true, 4, 3},
    {"a_full_one_under_way_serves_two", {start, ok, start}, 64, 2, 1, true, false, 3, 2},
    {"beyond_them_a_full_one_starts", {start, ok, start}, 64, 2, 1, true, true, 4, 2},
    {"nothing_waiting_nothing_starts", {start, ok}, 64, 2, 0, true, false, 0, 0},
    {"paced_off_whatever_waits", {start, ok_without_ticket}, 64, 2, 0, false, true, 0, 5},
};

class Pacing : public testing::TestWithParam<pacing_case> {};

TEST_P(Pacing, CapAndStateAfterTheSteps) {
    const pacing_case& c = GetParam();
    handshake_pacing p;
    for (const step& s : c.steps) {
        if (s.start) {
            ASSERT_TRUE(p.may_start_cold(1000, 0)) << "a step starts a handshake the cap does not allow";
            p.started_cold();
        } else {
            p.ended_cold(s.failed, s.no_ticket, c.limit);
        }
    }
    EXPECT_EQ(p.cap(), c.cap);
    EXPECT_EQ(p.under_way(), c.under_way);
    EXPECT_EQ(p.on(), c.on);
    EXPECT_EQ(p.may_start_cold(c.waiting, c.flying), c.may_start_cold);
}

INSTANTIATE_TEST_SUITE_P(Handshakes, Pacing, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<pacing_case>& i) { return i.param.name; });

}  // namespace
