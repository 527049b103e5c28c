// What the dispatcher makes of one exchange, and when it tries again.
#ifndef VELMORA_DISPATCH_RETRY_H
#define VELMORA_DISPATCH_RETRY_H

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmora_detail {

enum class verdict {
    delivered,  // 2xx
    retry,      // failed call, close without reply, not HTTP, 1xx, 408, 429, 5xx but 501
    held,       // the status speaks of the endpoint or its credentials (3xx, 401,
                // 403, 404, 405, 407, 410, 421, 426, 501): kept as in an outage
    rejected,   // the status judges the event itself (400, 413, 414, 415, 422 and
                // any other 4xx): not sent again
};

// What a status says of the event; `status` from 100 to 999.
verdict status_verdict(int status) noexcept;

// The standard reason phrase of `status` ("Not Found"), or "" for a status
// without one.  Lines name statuses with these, never with the collector's
// own words.
const char* reason_phrase(int status) noexcept;

struct reply_verdict {
    verdict what = verdict::retry;
    int status = 0;                             // 0 when no HTTP status was read
    std::chrono::seconds retry_after{-1};       // from Retry-After in seconds; -1: none
};

// Reads the status line ("HTTP/1.x NNN ...") and a Retry-After given in
// seconds from the reply bytes read; `result` is what the
// exchange returned (-1 failed, 0 closed without reply, else reply bytes).
reply_verdict classify(std::int32_t result, std::string_view reply) noexcept;

// How many events each rejecting status (4xx) turned away, so that a line
// names each status at most once a minute: the first rejection is said at
// once, later ones with the next rejection a minute or more after the last
// line, with their count.  Plain state; the caller passes the time.
class rejection_tally {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds interval{60};
    // Counts one rejection with `status`; returns the events to name in a
    // line now (this one included), or 0 when none is due.
    std::uint64_t note(int status, clock::time_point now) noexcept;

private:
    struct entry {
        std::uint64_t unsaid = 0;
        clock::time_point said{};
        bool ever = false;
    };
    entry by_status_[100];  // 400 to 499
};

// Exponential backoff with full jitter: the n-th consecutive failure waits a
// uniformly random time in [0, min(max, first * 2^(n-1))].
class backoff {
public:
    backoff(std::chrono::milliseconds first, std::chrono::milliseconds max) noexcept
        : first_(first), max_(max) {}
    // The ceiling of the next wait, then counts the failure.
    std::chrono::milliseconds next_ceiling() noexcept;
    // A wait drawn from [0, ceiling] with `unit` in [0, 1).
    static std::chrono::milliseconds jitter(std::chrono::milliseconds ceiling, double unit) noexcept;
    void reset() noexcept { failures_ = 0; }
    unsigned failures() const noexcept { return failures_; }

private:
    std::chrono::milliseconds first_, max_;
    unsigned failures_ = 0;
};

}  // namespace velmora_detail

#endif
