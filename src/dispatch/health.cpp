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
    if (!backing_off()) return window_;
    return probe_out_ || now < next_probe_ ? 0 : 1;
}

bool health::start() noexcept {
    if (!backing_off()) return false;
    probe_out_ = true;
    return true;
}

health::change health::succeeded(bool probe) noexcept {
    if (probe) probe_out_ = false;
    run_ = 0;
    if (failing_) {
        failing_ = false;
        short_ = false;
        probe_out_ = false;
        backoff_.reset();
        window_ = start_;
        round_ = 0;
        return change::recovered;
    }
    if (short_) {
        // Exchanges begun before the shortage prove nothing; the probe does.
        if (!probe) return change::none;
        short_ = false;
        backoff_.reset();
    }
    if (++round_ >= window_) {
        round_ = 0;
        window_ = std::min(limit_, window_ * 2);
    }
    return change::none;
}

health::change health::failed(bool probe, clock::time_point now, std::chrono::milliseconds retry_after,
                              double unit, bool outage) noexcept {
    if (probe) probe_out_ = false;
    if (failing_) {
        if (probe) schedule(now, retry_after, unit);
        return change::none;
    }
    // A probe that got as far as the collector ends a shortage.
    if (short_ && probe) {
        short_ = false;
        backoff_.reset();
    }
    if (run_++ == 0) run_since_ = now;
    shrink();
    const bool spanned = run_ >= 2 && now - run_since_ >= failure_span;
    // A Retry-After is the collector asking to be left alone: it is obeyed.
    if (!outage && retry_after.count() < 0 && run_ < failure_run && !spanned) return change::none;
    failing_ = true;
    short_ = false;
    failing_since_ = run_since_;
    schedule(now, retry_after, unit);
    return change::failing;
}

health::change health::out_of_resources(bool probe, clock::time_point now, double unit) noexcept {
    if (probe) probe_out_ = false;
    if (failing_ || short_) {
        if (probe) schedule(now, std::chrono::milliseconds(-1), unit);
        return change::none;
    }
    shrink();
    short_ = true;
    schedule(now, std::chrono::milliseconds(-1), unit);
    return change::short_of_resources;
}

void health::abandoned(bool probe) noexcept {
    if (probe) probe_out_ = false;
}

void health::shrink() noexcept {
    round_ = 0;
    window_ = std::max(start_, window_ / 2);
}

// The next probe: after the collector's Retry-After (capped), else a
// jittered backoff; either way the ceiling advances.
void health::schedule(clock::time_point now, std::chrono::milliseconds retry_after, double unit) noexcept {
    const auto ceiling = backoff_.next_ceiling();
    const auto wait = retry_after.count() >= 0 ? std::min(retry_after, retry_max_) : backoff::jitter(ceiling, unit);
    next_probe_ = now + wait;
}

}  // namespace velmora_detail
