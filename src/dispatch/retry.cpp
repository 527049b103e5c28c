/*
 * Turns the result and first bytes of a reply into a verdict, and computes the waits between
 * tries. classify() starts from a retry verdict with status 0 and returns it unchanged wherever
 * the status line fails a check; only after a valid status does it scan the headers for
 * Retry-After. The backoff methods are separate: next_ceiling() grows with each counted failure,
 * and jitter() picks a wait below or at that ceiling.
 */
#include "retry.h"

#include <cctype>
#include <cmath>

namespace velmora_detail {

namespace {

// Only `s` is folded, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) noexcept {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Seconds of a Retry-After value such as "120"; -1 when it is not a number
// of seconds (an HTTP date is not honoured).
long retry_after_seconds(std::string_view v) noexcept {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    // Nine digits at most keep n within 999999999, which fits even a 32-bit long.
    if (v.empty() || v.size() > 9) return -1;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

reply_verdict classify(std::int32_t result, std::string_view reply) noexcept {
    reply_verdict v;
    if (result <= 0) return v;
    // "HTTP/1.1 200" at the least: name, version, one space, three digits.
    if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return v;
    std::size_t space = reply.find(' ', 5);
    if (space == std::string_view::npos || space > 8 || reply.size() < space + 4) return v;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        char c = reply[i];
        if (c < '0' || c > '9') return v;
        status = status * 10 + (c - '0');
    }
    // The status must end after three digits: "HTTP/1.1 2000" is not taken as 200.
    if (reply.size() > space + 4 && reply[space + 4] != ' ' && reply[space + 4] != '\r' &&
        reply[space + 4] != '\n')
        return v;
    if (status < 100) return v;
    v.status = status;
    if (status >= 200 && status < 300) {
        v.what = verdict::delivered;
    } else if (status == 408 || status == 429 || status >= 500) {
        v.what = verdict::retry;
    } else {
        v.what = verdict::rejected;
    }
    // Retry-After among the header lines (up to the blank line).
    std::size_t at = reply.find('\n');
    while (at != std::string_view::npos && at + 1 < reply.size()) {
        std::size_t end = reply.find('\n', at + 1);
        std::string_view line = reply.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        if (line.empty() || line == "\r") break;
        if (starts_with_ci(line, "retry-after:")) {
            long s = retry_after_seconds(line.substr(12));
            // An unusable value leaves an earlier one in place; a later usable one replaces it.
            if (s >= 0) v.retry_after = std::chrono::seconds(s);
        }
        at = end;
    }
    return v;
}

std::chrono::milliseconds backoff::next_ceiling() noexcept {
    // first * 2^failures, without overflowing: stop doubling at max.
    auto ceiling = first_;
    // With first 100 ms and max 1000 ms, successive calls give 100, 200, 400, 800, then 1600 cut
    // to 1000.
    for (unsigned i = 0; i < failures_ && ceiling < max_; ++i) ceiling *= 2;
    if (ceiling > max_) ceiling = max_;
    ++failures_;
    return ceiling;
}

// The added 1 lets the ceiling itself be drawn: for 100 ms, unit 0.995 gives floor(100.495) = 100,
// and unit 0 gives 0.
std::chrono::milliseconds backoff::jitter(std::chrono::milliseconds ceiling, double unit) noexcept {
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::floor(static_cast<double>(ceiling.count() + 1) * unit)));
}

}  // namespace velmora_detail
