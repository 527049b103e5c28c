#include "request.h"

#include <cstring>

namespace velmora_detail {

namespace {

constexpr std::string_view request_line_start = "POST /zqt.fcgi?tp=";
constexpr std::string_view request_line_end = " HTTP/1.1";
// Each field begins with the line feed that ends the line before it, so an optional field can be
// left out without disturbing its neighbours.
constexpr std::string_view host_field = "\nHost: ";
constexpr std::string_view forward_field = "\nVlm-Forward-Ip: ";
constexpr std::string_view type_field = "\nContent-Type: text/plain";
constexpr std::string_view length_field = "\nContent-Length: ";
constexpr std::string_view blank_line = "\n\n";

// Decimal digits of `v` written backwards ending at `end`; returns the start.
char* format_decimal(std::int64_t v, char* end) noexcept {
    bool negative = v < 0;
    // Negating as unsigned avoids overflow for the smallest value. For -120, u is 120; the loop
    // stores 0, 2, 1 backwards, and the sign goes in front.
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
        *--end = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) *--end = '-';
    return end;
}

// `begin` points into the object's own array, so a view is valid only while this object lives, and
// a copy would point into the original.
struct decimal {
    char digits[24];
    char* begin;
    explicit decimal(std::int64_t v) noexcept : begin(format_decimal(v, digits + sizeof digits)) {}
    std::string_view view() const noexcept {
        return {begin, static_cast<std::size_t>(digits + sizeof digits - begin)};
    }
};

char* put(char* out, std::string_view s) noexcept {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

// The port a Host header leaves implicit.
std::uint16_t default_port(const request_head& h) noexcept { return h.tls ? 443 : 80; }

// An IPv6 address (the dispatcher's collector may be one) goes in brackets
// in the Host header; a host name or an IPv4 address has no colon.
bool bracketed(const char* host) noexcept { return std::strchr(host, ':') != nullptr; }

}  // namespace

bool sends_forward_ip(const char* forward_ip) noexcept {
    return forward_ip != nullptr && std::strlen(forward_ip) > 6;
}

bool forward_ip_is_clean(const char* forward_ip) noexcept {
    if (!sends_forward_ip(forward_ip)) return true;
    for (const char* p = forward_ip; *p != '\0'; ++p) {
        // Without the cast, bytes from 0x80 up could be negative and be taken for control
        // characters.
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::size_t head_size(const request_head& h) noexcept {
    std::size_t n = request_line_start.size() + decimal(h.tp).view().size() +
                    request_line_end.size() + host_field.size() + std::strlen(h.to->host);
    if (bracketed(h.to->host)) n += 2;
    if (h.to->port != default_port(h)) n += 1 + decimal(h.to->port).view().size();
    if (sends_forward_ip(h.forward_ip)) n += forward_field.size() + std::strlen(h.forward_ip);
    n += type_field.size() + length_field.size() + decimal(h.length).view().size() +
         blank_line.size();
    return n;
}

std::size_t write_request(const request_head& h, const char* body, char* out) noexcept {
    char* p = out;
    p = put(p, request_line_start);
    p = put(p, decimal(h.tp).view());
    p = put(p, request_line_end);
    p = put(p, host_field);
    if (bracketed(h.to->host)) *p++ = '[';
    p = put(p, h.to->host);
    if (bracketed(h.to->host)) *p++ = ']';
    if (h.to->port != default_port(h)) {
        *p++ = ':';
        p = put(p, decimal(h.to->port).view());
    }
    if (sends_forward_ip(h.forward_ip)) {
        p = put(p, forward_field);
        p = put(p, h.forward_ip);
    }
    p = put(p, type_field);
    p = put(p, length_field);
    p = put(p, decimal(h.length).view());
    p = put(p, blank_line);
    if (h.length > 0) {
        std::memcpy(p, body, static_cast<std::size_t>(h.length));
        p += h.length;
    }
    p = put(p, blank_line);
    return static_cast<std::size_t>(p - out);
}

std::string request_bytes(const request_head& h, const char* body) {
    std::string out(head_size(h) + static_cast<std::size_t>(h.length) + 2, '\0');
    out.resize(write_request(h, body, out.data()));
    return out;
}

}  // namespace velmora_detail
