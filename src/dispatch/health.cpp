/*
 * Keeps a healthy or failing state that decides how many exchanges may run. The caller asks
 * allowed(), calls start() for each exchange, and passes the flag it got to succeeded(), failed()
 * or abandoned() when that exchange ends. A failure replaces the window with single timed probes;
 * a success restores the starting window.
 */
#include "health.h"

#include <algorithm>

namespace velmora_detail {

health::health(std::chrono::milliseconds retry_first, std::chrono::milliseconds retry_max,
               std::size_t limit) noexcept
    : retry_max_(retry_max),
      backoff_(retry_first, retry_max),
      limit_(std::max<std::size_t>(limit, 1)),
      start_(std::clamp<std::size_t>(limit_ / 4, 1, initial_window)),
      window_(start_) {}

std::size_t health::allowed(clock::time_point now) const noexcept {
    if (!failing_) return window_;
    return probe_out_ || now < next_probe_ ? 0 : 1;
}

// Does not check allowed() itself. A probe's flag must come back with its end, or probe_out_ stays
// set and blocks the next probe.
bool health::start() noexcept {
    if (!failing_) return false;
    probe_out_ = true;
    return true;
}

health::change health::succeeded(bool probe) noexcept {
    if (probe) probe_out_ = false;
    if (failing_) {
        failing_ = false;
        probe_out_ = false;
        backoff_.reset();
        window_ = start_;
        round_ = 0;
        return change::recovered;
    }
    if (++round_ >= window_) {
        round_ = 0;
        window_ = std::min(limit_, window_ * 2);
    }
    return change::none;
}

health::change health::failed(bool probe, clock::time_point now, std::chrono::milliseconds retry_after,
                              double unit) noexcept {
    if (probe) probe_out_ = false;
    if (failing_ && !probe) return change::none;
    const change c = failing_ ? change::none : change::failing;
    if (!failing_) {
        failing_ = true;
        failing_since_ = now;
    }
    round_ = 0;
    std::chrono::milliseconds wait;
    // With Retry-After the ceiling goes unused, but drawing it still counts the failure, so later
    // jittered waits keep growing.
    if (retry_after.count() >= 0) {
        wait = std::min(retry_after, retry_max_);
        (void)backoff_.next_ceiling();
    } else {
        wait = backoff::jitter(backoff_.next_ceiling(), unit);
    }
    next_probe_ = now + wait;
    return c;
}

void health::abandoned(bool probe) noexcept {
    if (probe) probe_out_ = false;
}

}  // namespace velmora_detail
