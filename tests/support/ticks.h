// Signals for tests of interrupted waits: SIGALRM every millisecond.
#ifndef VELMORA_TEST_TICKS_H
#define VELMORA_TEST_TICKS_H

#include <signal.h>
#include <sys/time.h>

#include <memory>
#include <utility>

namespace velmora_test {

// SIGALRM every millisecond, handled without SA_RESTART (interrupted calls
// fail with EINTR), while this object lives; the previous handler, timer and
// signal mask come back on destruction.
class millisecond_ticks {
public:
    millisecond_ticks();
    ~millisecond_ticks();
    millisecond_ticks(const millisecond_ticks&) = delete;
    millisecond_ticks& operator=(const millisecond_ticks&) = delete;

    // Ticks handled so far in this process.
    static long count() noexcept;

private:
    struct sigaction old_action_ {};
    itimerval old_timer_{};
};

// Constructs a T (a test server) with SIGALRM blocked in the calling thread,
// so that the threads it starts inherit the mask and every tick lands on the
// thread under test.
template <class T, class... Args>
std::unique_ptr<T> make_deaf_to_ticks(Args&&... args) {
    sigset_t alarm, old_mask;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);
    auto made = std::make_unique<T>(std::forward<Args>(args)...);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return made;
}

}  // namespace velmora_test

#endif
