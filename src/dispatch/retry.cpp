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

verdict status_verdict(int status) noexcept {
    if (status >= 200 && status < 300) return verdict::delivered;
    if (status >= 300 && status < 400) return verdict::held;
    switch (status) {
        case 401: case 403: case 404: case 405: case 407: case 410: case 421: case 426: case 501:
            return verdict::held;
        case 408: case 429:
            return verdict::retry;
        default:
            break;
    }
    // 1xx is no final answer; 5xx (and past it) is the collector's trouble.
    return status >= 400 && status < 500 ? verdict::rejected : verdict::retry;
}

const char* reason_phrase(int status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

std::uint64_t rejection_tally::note(int status, clock::time_point now) noexcept {
    if (status < 400 || status > 499) return 0;
    entry& e = by_status_[status - 400];
    ++e.unsaid;
    if (e.ever && now - e.said < interval) return 0;
    e.ever = true;
    e.said = now;
    std::uint64_t n = e.unsaid;
    e.unsaid = 0;
    return n;
}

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
    if (reply.size() > space + 4 && reply[space + 4] != ' ' && reply[space + 4] != '\r' &&
        reply[space + 4] != '\n')
        return v;
    if (status < 100) return v;
    v.status = status;
    v.what = status_verdict(status);
    // Retry-After among the header lines (up to the blank line).
    std::size_t at = reply.find('\n');
    while (at != std::string_view::npos && at + 1 < reply.size()) {
        std::size_t end = reply.find('\n', at + 1);
        std::string_view line = reply.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        if (line.empty() || line == "\r") break;
        if (starts_with_ci(line, "retry-after:")) {
            long s = retry_after_seconds(line.substr(12));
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
