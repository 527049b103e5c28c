// Output of decoded events, HTTP replies, and the listen address option.
#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "collector.h"
#include "text.h"

namespace velmora_collector {

namespace {

const char hex_digits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// its first byte starts none: overlong forms, surrogates (U+D800-U+DFFF) and
// code points above U+10FFFF are not valid.
std::size_t utf8_sequence(std::string_view s) noexcept {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = at(0);
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;   // overlong below U+0800
        if (c == 0xed) high = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;   // overlong below U+10000
        if (c == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
        return 0;  // a continuation byte, C0, C1 or F5-FF
    }
    if (s.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xbf) return 0;
    return length;
}

// Printable ASCII other than '"' and '\\': written as it is.
constexpr bool plain(unsigned char c) noexcept { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // Most values are plain ASCII: copied a run at a time.
        std::size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            out.append(s, i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8_sequence(s.substr(i));
        if (n == 0) {
            out += "\\udc";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 15];
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex_digits[c >> 4];
                out += hex_digits[c & 15];
            }
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    out += '"';
}

// An object of the fields' keys and values in order, a repeated key keeping
// its first place and taking the last value.  One payload can hold a hundred
// thousand fields: the keys are found by hashing, never by a search.
// (An open-addressing table in one allocation: no allocation per key.)
template <class Fields, class Key>
void append_object(std::string& out, const Fields& fields, Key key_of) {
    std::vector<std::pair<std::string_view, const std::string*>> items;
    items.reserve(fields.size());
    std::size_t slots = 16;
    while (slots < 2 * fields.size()) slots *= 2;
    constexpr std::size_t free_slot = SIZE_MAX;
    std::vector<std::size_t> at(slots, free_slot);  // index into items
    const std::hash<std::string_view> hash;
    for (const auto& f : fields) {
        std::string_view key = key_of(f);
        std::size_t slot = hash(key) & (slots - 1);
        while (at[slot] != free_slot && items[at[slot]].first != key) slot = (slot + 1) & (slots - 1);
        if (at[slot] == free_slot) {
            at[slot] = items.size();
            items.emplace_back(key, &f.value);
        } else {
            items[at[slot]].second = &f.value;
        }
    }
    out += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, items[i].first);
        out += ':';
        append_json_string(out, *items[i].second);
    }
    out += '}';
}

std::string status_text(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

}  // namespace

std::string json_string(std::string_view bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

std::string render_json(const event& e) {
    std::string out = "{\"tp\":" + std::to_string(e.tp) + ",\"forward_ip\":";
    if (e.forward_ip)
        append_json_string(out, *e.forward_ip);
    else
        out += "null";
    out += ",\"standard\":";
    append_object(out, e.standard, [](const standard_field& f) { return f.name; });
    out += ",\"custom\":";
    append_object(out, e.custom, [](const custom_field& f) { return std::string_view(f.key); });
    out += ",\"problems\":[";
    for (std::size_t i = 0; i < e.problems.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, e.problems[i]);
    }
    out += "]}";
    return out;
}

std::string render_pretty(const event& e) {
    std::size_t name_width = 0, key_width = 0, empty = 0;
    for (const auto& f : e.standard) {
        if (f.value.empty())
            ++empty;
        else
            name_width = std::max(name_width, f.name.size());
    }
    // Keys are aligned up to a width of 32: a longer key is not padded to, so
    // that one long key cannot make every line as long as itself.
    constexpr std::size_t max_key_width = 32;
    std::vector<std::string> keys;
    keys.reserve(e.custom.size());
    for (const auto& f : e.custom) {
        keys.push_back(json_string(f.key));
        if (keys.back().size() <= max_key_width) key_width = std::max(key_width, keys.back().size());
    }
    auto pad = [](std::string s, std::size_t width) {
        if (s.size() < width) s.append(width - s.size(), ' ');
        return s;
    };

    std::string out = "event tp=" + std::to_string(e.tp) +
                      " forward_ip=" + (e.forward_ip ? json_string(*e.forward_ip) : std::string("(none)")) + "\n";
    out += "  standard fields: " + std::to_string(e.standard.size() - empty) + " with a value, " +
           std::to_string(empty) + " empty\n";
    for (const auto& f : e.standard) {
        if (f.value.empty()) continue;
        out += "    " + pad(std::string(f.code), 3) + pad(std::string(f.name), name_width) + "  " +
               json_string(f.value) + "\n";
    }
    out += "  custom properties: " + std::to_string(e.custom.size()) + "\n";
    for (std::size_t i = 0; i < e.custom.size(); ++i)
        out += "    " + pad(keys[i], key_width) + "  " + json_string(e.custom[i].value) + "\n";
    if (e.problems.empty()) {
        out += "  problems: none\n";
    } else {
        out += "  problems: " + std::to_string(e.problems.size()) + "\n";
        for (const auto& p : e.problems) out += "    - " + p + "\n";
    }
    return out;
}

std::string reply_bytes(int status, std::string_view body) {
    std::string text(body);
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
                      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n\r\n";
    return out + text;
}

std::optional<listen_address> parse_listen_address(std::string_view text, std::string* why) {
    auto refuse = [&](std::string message) -> std::optional<listen_address> {
        if (why) *why = std::move(message);
        return std::nullopt;
    };
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return refuse("--listen wants ADDRESS:PORT, such as 127.0.0.1:8080, not " + quoted(text));
    std::string_view name = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    std::string host = equals_ignoring_case(name, "localhost") ? "127.0.0.1" : std::string(name);
    in_addr addr{};
    if (host.find('\0') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &addr) != 1)
        return refuse("--listen wants a numeric IPv4 address, such as 127.0.0.1, or localhost, not " +
                      quoted(name));
    unsigned value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
        if (c < '0' || c > '9') digits = false;
        if (digits) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value > 65535) return refuse("--listen wants a port from 0 to 65535, not " + quoted(port));
    return listen_address{host, static_cast<std::uint16_t>(value)};
}

}  // namespace velmora_collector
