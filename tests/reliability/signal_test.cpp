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

namespace {

using namespace std::chrono_literals;
using velmora_test::behaviour;
using velmora_test::collector_options;
using velmora_test::fake_collector;

std::atomic<long> ticks{0};
static_assert(std::atomic<long>::is_always_lock_free);

extern "C" void count_tick(int) { ticks.fetch_add(1, std::memory_order_relaxed); }

// SIGALRM every millisecond while this object lives; the previous handler,
// timer and signal mask come back on destruction.
class millisecond_ticks {
public:
    millisecond_ticks() {
        struct sigaction sa {};
        sa.sa_handler = count_tick;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        if (::sigaction(SIGALRM, &sa, &old_action_) != 0) throw std::runtime_error("sigaction");
        itimerval every_ms{{0, 1000}, {0, 1000}};
        if (::setitimer(ITIMER_REAL, &every_ms, &old_timer_) != 0) throw std::runtime_error("setitimer");
    }
    ~millisecond_ticks() {
        // Stop the timer with the signal blocked and swallow a tick still
        // pending, so that the old (usually fatal) disposition never sees one.
        sigset_t alarm, old_mask;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);
        ::setitimer(ITIMER_REAL, &old_timer_, nullptr);
        timespec none{0, 0};
        while (::sigtimedwait(&alarm, nullptr, &none) == SIGALRM) {
        }
        ::sigaction(SIGALRM, &old_action_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    millisecond_ticks(const millisecond_ticks&) = delete;
    millisecond_ticks& operator=(const millisecond_ticks&) = delete;

private:
    struct sigaction old_action_ {};
    itimerval old_timer_{};
};

// The collector's thread starts with SIGALRM blocked (threads inherit the
// mask), so every tick lands on the thread that posts.
std::unique_ptr<fake_collector> collector_deaf_to_ticks(collector_options o) {
    sigset_t alarm, old_mask;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);
    auto c = std::make_unique<fake_collector>(std::move(o));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return c;
}

TEST(ApplicationSignals, PostsToAReplyingCollectorReturnTheReply) {
    auto collector = collector_deaf_to_ticks({});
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
        const long before = ticks.load();
        for (int i = 0; i < posts; ++i) {
            auto c = velmora_test::timed_post(to, body, "198.51.100.7", i);
            ASSERT_EQ(c.result, ok_size) << "post " << i << ": " << c.stderr_text;
            ASSERT_EQ(c.stderr_text, "") << "post " << i;
        }
        during = ticks.load() - before;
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
    auto collector = collector_deaf_to_ticks(o);

    velmora_test::timed_call c{};
    long during = 0;
    {
        millisecond_ticks timer;
        const long before = ticks.load();
        c = velmora_test::timed_post(collector->endpoint(), "b");
        during = ticks.load() - before;
    }
    std::printf("silent collector: %.4f s, %ld timer signals during the call\n",
                velmora_test::seconds(c.elapsed), during);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.stderr_text, std::string("Receive Error:") + std::strerror(ETIMEDOUT) + "\n");
    EXPECT_GE(c.elapsed, velmora_detail::step_limit);
    EXPECT_LE(c.elapsed, 10500ms);
    // The wait was interrupted again and again, not once.
    EXPECT_GT(during, 1000);
}

}  // namespace
