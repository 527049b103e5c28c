// Small text helpers shared by the collector's sources.
#ifndef VELMORA_COLLECTOR_TEXT_H
#define VELMORA_COLLECTOR_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora_collector {

inline bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

inline bool starts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.substr(0, prefix.size()) == prefix;
}

// `s` in double quotes for a message: bytes outside printable ASCII as \xNN,
// and at most 60 bytes of it, so that any input gives a short, safe line.
inline std::string quoted(std::string_view s) {
    constexpr std::size_t shown = 60;
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > shown) out += "...";
    out += '"';
    return out;
}

}  // namespace velmora_collector

#endif
