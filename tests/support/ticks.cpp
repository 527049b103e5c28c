#include "ticks.h"

#include <atomic>
#include <ctime>
#include <stdexcept>

namespace velmora_test {

namespace {

std::atomic<long> ticks{0};
static_assert(std::atomic<long>::is_always_lock_free);

extern "C" void count_tick(int) { ticks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

millisecond_ticks::millisecond_ticks() {
    struct sigaction sa {};
    sa.sa_handler = count_tick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    if (::sigaction(SIGALRM, &sa, &old_action_) != 0) throw std::runtime_error("sigaction");
    itimerval every_ms{{0, 1000}, {0, 1000}};
    if (::setitimer(ITIMER_REAL, &every_ms, &old_timer_) != 0) throw std::runtime_error("setitimer");
}

millisecond_ticks::~millisecond_ticks() {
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

long millisecond_ticks::count() noexcept { return ticks.load(); }

}  // namespace velmora_test
