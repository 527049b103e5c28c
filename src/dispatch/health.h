// How hard the dispatcher may push the collector right now.
//
// Healthy: up to window() exchanges in flight across all workers.  The
// window starts at a quarter of the limit, initial_window at most (at start,
// and again after a recovery), and doubles each time as many exchanges have
// succeeded in a row as it allows (a round), up to the limit: a collector
// that just came back is not hit by every pending event at once.  A failure
// halves it, never below its start.
//
// Hysteresis: a lone failure among successes is a retry of that event, not
// an outage.  Delivery is failing only once failure_run exchanges in a row
// failed with no success between them, or at least two did and every one
// that ended over failure_span failed; or at once when the reply itself
// says the collector will not take events now (a Retry-After, a status that
// speaks of the endpoint).
//
// Failing: one exchange at a time, the probe, and the next probe only a
// backoff after the last one failed (full jitter over [0, ceiling], the
// ceiling from retry_first doubling to retry_max, or the collector's
// Retry-After, capped by retry_max; a Retry-After still advances the
// ceiling).  A success ends the failure.
//
// Short of resources (this host is out of descriptors or local ports): the
// same probes a backoff apart, without an outage: the collector is not to
// blame, and the probe that gets past socket() and connect() ends it.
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
    // Failures in a row that make an outage, and the span over which two
    // or more do.  A share of failures (one in twenty, even one in three) at
    // any rate almost never makes five in a row.
    static constexpr unsigned failure_run = 5;
    static constexpr std::chrono::seconds failure_span{1};

    health(std::chrono::milliseconds retry_first, std::chrono::milliseconds retry_max,
           std::size_t limit) noexcept;

    // Exchanges that may be under way now, in flight included: the window
    // while healthy; while backing off 1 once the probe is due, else 0.
    std::size_t allowed(clock::time_point now) const noexcept;

    // An exchange starts; true when it is the probe (the one allowed while
    // backing off).
    bool start() noexcept;

    // What an exchange's end changes.
    enum class change { none, failing, recovered, short_of_resources };

    // The collector answered (delivered or rejected).
    change succeeded(bool probe) noexcept;
    // It did not: the event is retried.  `unit` in [0, 1) draws the jitter;
    // `retry_after` < 0 when the reply gave none; one given, or `outage` (a
    // held status), says the collector takes no events now: delivery fails
    // at once.  Only the failure that begins the outage and a
    // failed probe schedule the next probe, so the exchanges still in flight
    // when it began add no waits.
    change failed(bool probe, clock::time_point now, std::chrono::milliseconds retry_after, double unit,
                  bool outage = false) noexcept;
    // No descriptor or local port for it: back off (short_of_resources at
    // the start of an episode), no outage, no failure counted.
    change out_of_resources(bool probe, clock::time_point now, double unit) noexcept;
    // Ended without a verdict on the collector (cancelled by shutdown).
    void abandoned(bool probe) noexcept;

    bool failing() const noexcept { return failing_; }
    // Failing or short of resources: probes only.
    bool backing_off() const noexcept { return failing_ || short_; }
    // Failures in a row since the last success, while not failing.
    unsigned failure_streak() const noexcept { return run_; }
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
    bool short_ = false;  // out of descriptors or ports
    bool probe_out_ = false;
    unsigned run_ = 0;    // failures since the last success
    clock::time_point run_since_{};
    clock::time_point next_probe_{};
    clock::time_point failing_since_{};

    void shrink() noexcept;
    void schedule(clock::time_point now, std::chrono::milliseconds retry_after, double unit) noexcept;
};

}  // namespace velmora_detail

#endif
