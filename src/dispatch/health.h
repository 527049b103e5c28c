// How hard the dispatcher may push the collector right now.
//
// Healthy: up to window() exchanges in flight across all workers.  The
// window starts at a quarter of the limit, initial_window at most (at start,
// and again after a recovery), and
// doubles each time as many exchanges have succeeded in a row as it allows
// (a round), up to the limit: a collector that just came back is not hit by
// every pending event at once.
//
// Failing: one exchange at a time, the probe, and the next probe only a
// backoff after the last one failed (full jitter over [0, ceiling], the
// ceiling from retry_first doubling to retry_max, or the collector's
// Retry-After, capped by retry_max).  A success ends the failure.
//
// Plain state: no clock, lock or thread of its own; the caller passes the
// time and serialises the calls.
#ifndef VELMORA_DISPATCH_HEALTH_H
#define VELMORA_DISPATCH_HEALTH_H

#include <chrono>
#include <cstddef>

#include "retry.h"

namespace velmora_detail {

class health {
public:
    using clock = std::chrono::steady_clock;
    // Small beside the default limit (4,096) and the 2,000 exchanges 5,000
    // events/s need at 200 ms, yet large enough that the ramp (three rounds
    // of two round trips to that) ends before such a load fills the queue.
    static constexpr std::size_t initial_window = 1024;

    health(std::chrono::milliseconds retry_first, std::chrono::milliseconds retry_max,
           std::size_t limit) noexcept;

    // Exchanges that may be under way now, in flight included: the window
    // while healthy; while failing 1 once the probe is due, else 0.
    std::size_t allowed(clock::time_point now) const noexcept;

    // An exchange starts; true when it is the probe (the one allowed while failing).
    bool start() noexcept;

    // What an exchange's end changes.
    enum class change { none, failing, recovered };

    // The collector answered (delivered or rejected).
    change succeeded(bool probe) noexcept;
    // It did not, or asked to be left alone: the event is retried.  `unit` in
    // [0, 1) draws the jitter; `retry_after` < 0 when the reply gave none.
    // Only the first failure and a failed probe schedule the next probe, so
    // the exchanges still in flight when the failure began add no waits.
    change failed(bool probe, clock::time_point now, std::chrono::milliseconds retry_after,
                  double unit) noexcept;
    // Ended without a verdict on the collector (cancelled by shutdown).
    void abandoned(bool probe) noexcept;

    bool failing() const noexcept { return failing_; }
    clock::time_point failing_since() const noexcept { return failing_since_; }
    clock::time_point next_probe() const noexcept { return next_probe_; }
    std::size_t window() const noexcept { return window_; }
    std::size_t limit() const noexcept { return limit_; }
    std::size_t start_window() const noexcept { return start_; }

private:
    std::chrono::milliseconds retry_max_;
    backoff backoff_;
    std::size_t limit_;
    std::size_t start_;  // the window at start and after a recovery
    std::size_t window_;
    std::size_t round_ = 0;  // successes since the window last grew
    bool failing_ = false;
    bool probe_out_ = false;
    clock::time_point next_probe_{};
    clock::time_point failing_since_{};
};

}  // namespace velmora_detail

#endif
