// The application's own signals: a timer signal every millisecond, handled
// without SA_RESTART, interrupts the library's system calls over and over.
// Every call must still return its normal result, and a wait must still end
// at its limit rather than at the first signal or later.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fake_collector.h"
#include "fault_support.h"
#include "ticks.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::millisecond_ticks;
using velmora_test::behaviour;
using velmora_test::collector_options;
using velmora_test::fake_collector;

TEST(ApplicationSignals, PostsToAReplyingCollectorReturnTheReply) {
    auto collector = velmora_test::make_deaf_to_ticks<fake_collector>(collector_options{});
    const auto to = collector->endpoint();
    const std::int32_t ok_size = static_cast<std::int32_t>(collector_options{}.reply.size());
    // Large enough that sending waits for the collector to read.
    const std::string body(256 << 10, 'b');
    constexpr int posts = 200;

    struct sigaction action_before {};
    ::sigaction(SIGALRM, nullptr, &action_before);
    long during = 0;
    {
        millisecond_ticks timer;
        const long before = millisecond_ticks::count();
        for (int i = 0; i < posts; ++i) {
            auto c = velmora_test::timed_post(to, body, "198.51.100.7", i);
            ASSERT_EQ(c.result, ok_size) << "post " << i << ": " << c.stderr_text;
            ASSERT_EQ(c.stderr_text, "") << "post " << i;
        }
        during = millisecond_ticks::count() - before;
    }
    std::printf("%d posts, %ld timer signals during them\n", posts, during);
    EXPECT_GT(during, 0);
    // Afterwards the handler and the timer are as they were.
    struct sigaction action_after {};
    ::sigaction(SIGALRM, nullptr, &action_after);
    EXPECT_EQ(action_after.sa_handler, action_before.sa_handler);
    itimerval timer_after{};
    ::getitimer(ITIMER_REAL, &timer_after);
    EXPECT_EQ(timer_after.it_value.tv_sec + timer_after.it_value.tv_usec, 0);

    ASSERT_TRUE(collector->wait_for_requests(posts, 5s));
    const auto requests = collector->requests();
    for (int i = 0; i < posts; ++i) {
        velmora_detail::request_head h{&to, "198.51.100.7", i, static_cast<std::int32_t>(body.size())};
        ASSERT_EQ(requests[static_cast<std::size_t>(i)], velmora_detail::request_bytes(h, body.data()))
            << "request " << i;
    }
}

TEST(TenSecondSignals, SilentCollectorStillEndsAtItsLimit) {
    collector_options o;
    o.mode = behaviour::silent;
    auto collector = velmora_test::make_deaf_to_ticks<fake_collector>(o);

    velmora_test::timed_call c{};
    long during = 0;
    {
        millisecond_ticks timer;
        const long before = millisecond_ticks::count();
        c = velmora_test::timed_post(collector->endpoint(), "b");
        during = millisecond_ticks::count() - before;
    }
    std::printf("silent collector: %.4f s, %ld timer signals during the call\n",
                velmora_test::seconds(c.elapsed), during);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.stderr_text, std::string("Receive Error:") + std::strerror(ETIMEDOUT) + "\n");
    EXPECT_GE(c.elapsed, velmora_detail::step_limit);
    EXPECT_LE(c.elapsed, velmora_test::within(velmora_detail::step_limit, 500ms));
    // The wait was interrupted again and again, not once.
    EXPECT_GT(during, 1000);
}

}  // namespace
