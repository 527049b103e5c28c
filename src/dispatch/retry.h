// What the dispatcher makes of one exchange, and when it tries again.
#ifndef VELMORA_DISPATCH_RETRY_H
#define VELMORA_DISPATCH_RETRY_H

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmora_detail {

enum class verdict {
    delivered,  // 2xx
    retry,      // failed call, close without reply, not HTTP, 408, 429, 5xx
    rejected,   // any other status: not sent again
};

struct reply_verdict {
    verdict what = verdict::retry;
    int status = 0;                             // 0 when no HTTP status was read
    std::chrono::seconds retry_after{-1};       // from Retry-After in seconds; -1: none
};

// Reads the status line ("HTTP/1.x NNN ...") and a Retry-After given in
// seconds from the bytes of the one read of the reply; `result` is what the
// exchange returned (-1 failed, 0 closed without reply, else reply bytes).
reply_verdict classify(std::int32_t result, std::string_view reply) noexcept;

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
