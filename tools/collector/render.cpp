// Output of decoded events, HTTP replies, and the listen address option.
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "collector.h"

namespace velmora_collector {

namespace {

using json = nlohmann::ordered_json;  // keeps fields in payload order

// Payload bytes are not necessarily UTF-8: show invalid sequences as U+FFFD
// rather than fail.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An object of the fields' keys and values in order, a repeated key keeping
// its first place and taking the last value, as operator[] would have it.
// ordered_json finds a key by a linear search, so operator[] would make this
// quadratic, and one payload can hold a hundred thousand fields.
template <class Fields, class Key>
json object_of(const Fields& fields, Key key_of) {
    json out = json::object();
    auto& items = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
    std::unordered_map<std::string_view, std::size_t> at;
    for (const auto& f : fields) {
        std::string_view key = key_of(f);
        auto [it, added] = at.emplace(key, items.size());
        if (added)
            items.emplace_back(std::string(key), f.value);
        else
            items[it->second].second = f.value;
    }
    return out;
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

std::string render_json(const event& e) {
    json j;
    j["tp"] = e.tp;
    j["forward_ip"] = e.forward_ip ? json(*e.forward_ip) : json(nullptr);
    j["standard"] = object_of(e.standard, [](const standard_field& f) { return f.name; });
    j["custom"] = object_of(e.custom, [](const custom_field& f) { return std::string_view(f.key); });
    j["problems"] = e.problems;
    return dump(j);
}

std::string render_pretty(const event& e) {
    std::size_t name_width = 0, key_width = 0, empty = 0;
    for (const auto& f : e.standard) {
        if (f.value.empty())
            ++empty;
        else
            name_width = std::max(name_width, f.name.size());
    }
    for (const auto& f : e.custom) key_width = std::max(key_width, f.key.size());
    auto pad = [](std::string s, std::size_t width) {
        if (s.size() < width) s.append(width - s.size(), ' ');
        return s;
    };

    std::string out = "event tp=" + std::to_string(e.tp) +
                      " forward_ip=" + (e.forward_ip ? dump(json(*e.forward_ip)) : std::string("(none)")) + "\n";
    out += "  standard fields: " + std::to_string(e.standard.size() - empty) + " with a value, " +
           std::to_string(empty) + " empty\n";
    for (const auto& f : e.standard) {
        if (f.value.empty()) continue;
        out += "    " + pad(std::string(f.code), 3) + pad(std::string(f.name), name_width) + "  " +
               dump(json(f.value)) + "\n";
    }
    out += "  custom properties: " + std::to_string(e.custom.size()) + "\n";
    for (const auto& f : e.custom) out += "    " + pad(dump(json(f.key)), key_width + 2) + "  " + dump(json(f.value)) + "\n";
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

std::optional<listen_address> parse_listen_address(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    std::string_view port = text.substr(colon + 1);
    if (host.find('\0') != std::string::npos) return std::nullopt;
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return listen_address{host, static_cast<std::uint16_t>(value)};
}

}  // namespace velmora_collector
