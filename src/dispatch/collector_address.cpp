#include "collector_address.h"

namespace velmora_detail {

namespace {

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_v6_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Decimal digits only, 1 to 65535 (leading zeros allowed).
bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty()) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool parse_collector_address(std::string_view text, std::uint16_t default_port, collector_address& out,
                             std::string& why) {
    const std::string quoted = "'" + std::string(text) + "'";
    std::string_view host, port;
    bool has_port = false;
    bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            why = "collector " + quoted + " opens a bracket it does not close";
            return false;
        }
        host = text.substr(1, close - 1);
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                why = "collector " + quoted + " has bytes after its bracket other than ':port'";
                return false;
            }
            has_port = true;
            port = rest.substr(1);
        }
    } else {
        auto colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port = text.substr(colon + 1);
            if (port.find(':') != std::string_view::npos) {
                why = "collector " + quoted + " has a colon in its host: an IPv6 address goes in brackets, "
                      "as in [::1]:8080";
                return false;
            }
        }
    }
    if (host.empty()) {
        why = "collector " + quoted + " has no host (host[:port])";
        return false;
    }
    for (char c : host) {
        if (bracketed ? !is_v6_byte(c) : !is_name_byte(c)) {
            why = "collector " + quoted + (bracketed ? " holds no IPv6 address in its brackets"
                                                     : " is not a host name or an IPv4 address");
            return false;
        }
    }
    if (bracketed && host.find(':') == std::string_view::npos) {
        why = "collector " + quoted + " holds no IPv6 address in its brackets";
        return false;
    }
    out.port = default_port;
    if (has_port && !parse_port(port, out.port)) {
        why = "collector " + quoted + " has a port that is not a number from 1 to 65535";
        return false;
    }
    out.host = std::string(host);
    return true;
}

}  // namespace velmora_detail
