// Fuzz target: payload assembly.  An arbitrary property map goes through
// build_payload and is read back by the local collector's decoder.
//
// Input layout:
//   byte 0    flags: bit 0 gives appKey, firstPartyCookie and eventType a value
//             unless a record sets them (so that most inputs build a payload)
//   records   until the input ends, each a selector byte and a value string:
//             a selector below 170 names the standard field (selector % 85);
//             any other names a custom property: the prefix selector % 6 picks
//             (a_, d_, m_, ea_, none, none) followed by a string
//   string    a length byte, then that many bytes (cut at the end of input)
//
// What is checked:
// - A required field (appKey, firstPartyCookie, eventType, in table order)
//   without a value: build_payload refuses, and the map has lost exactly the
//   standard fields before that one and holds an entry (empty if it was
//   absent) under its name.
// - Otherwise the map keeps exactly its custom properties, and the decoder
//   reads the payload back:
//   * plain maps (no '&' in any name or value, no '=' in any name): the 85
//     standard fields in table order with the map's values (empty when
//     absent), the custom properties under their prefixed keys in name order,
//     first value kept where two names share a prefixed key ("x" and "a_x"),
//     and no problem but one naming each such shared key;
//   * other maps, with the payload split at every '&' as the decoder must: a
//     standard field, or a custom key holding neither '&' nor '=', whose key
//     starts exactly one piece decodes to its value cut at the first '&'; a
//     key that starts several pieces (a smuggled field) is named as sent that
//     many times, unless the problem list was cut at its cap; and a decode
//     without problems gives back the payload byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector.h"
#include "reporting/field_table.h"
#include "reporting/payload.h"
#include "text.h"

namespace {

using property_map = std::map<std::string, std::string>;
using velmora_detail::field_count;
using velmora_detail::fields;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "payload: %s\n", what);
        std::abort();
    }
}

struct reader {
    const std::uint8_t* data;
    std::size_t size;

    bool empty() const { return size == 0; }
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::string string() {
        std::size_t n = byte();
        if (n > size) n = size;
        std::string s(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return s;
    }
};

property_map decode_input(const std::uint8_t* data, std::size_t size) {
    static const char* const prefixes[] = {"a_", "d_", "m_", "ea_", "", ""};
    reader in{data, size};
    const std::uint8_t flags = in.byte();
    property_map m;
    while (!in.empty()) {
        const std::uint8_t selector = in.byte();
        std::string name = selector < 170 ? std::string(fields[selector % field_count].name)
                                          : prefixes[selector % 6] + in.string();
        m[name] = in.string();
    }
    if (flags & 1) {
        m.emplace("appKey", "app");
        m.emplace("firstPartyCookie", "visitor");
        m.emplace("eventType", "click");
    }
    return m;
}

bool is_table_name(std::string_view name) {
    for (const auto& f : fields)
        if (f.name == name) return true;
    return false;
}

std::string prefixed(const std::string& name) {
    for (std::string_view p : {"a_", "d_", "m_", "ea_"})
        if (std::string_view(name).substr(0, p.size()) == p) return name;
    return "a_" + name;
}

std::string cut_at_ampersand(const std::string& s) { return s.substr(0, s.find('&')); }

bool contains(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// The problem naming `key` as sent `times` times, if the list has one.
bool names_repeat(const std::vector<std::string>& problems, const std::string& key, std::size_t times) {
    const std::string start = "key " + velmora_collector::quoted(key) + " sent " + std::to_string(times) + " times";
    for (const auto& p : problems)
        if (p.compare(0, start.size(), start) == 0) return true;
    return false;
}

void check_refusal(const property_map& before, std::size_t stopped_at) {
    property_map m = before;
    std::string payload;
    check(!velmora_detail::build_payload(m, payload), "built a payload without a required field's value");
    property_map expected = before;
    for (std::size_t j = 0; j < stopped_at; ++j) expected.erase(std::string(fields[j].name));
    expected.emplace(std::string(fields[stopped_at].name), std::string());
    check(m == expected, "after a refusal the map is not the original less the fields before the required one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const property_map before = decode_input(data, size);

    for (std::size_t i = 0; i < field_count; ++i) {
        if (!velmora_detail::is_required(fields[i].code)) continue;
        auto it = before.find(std::string(fields[i].name));
        if (it == before.end() || it->second.empty()) {
            check_refusal(before, i);
            return 0;
        }
    }

    property_map m = before;
    std::string payload;
    check(velmora_detail::build_payload(m, payload), "refused a map whose required fields have values");

    // What the payload is meant to carry, in payload order.
    std::vector<std::pair<std::string, std::string>> standard, custom;
    property_map custom_only;
    bool plain = true;
    for (const auto& f : fields) {
        auto it = before.find(std::string(f.name));
        standard.emplace_back(std::string(f.code), it == before.end() ? std::string() : it->second);
    }
    for (const auto& [name, value] : before) {
        plain = plain && !contains(name, '&') && !contains(name, '=') && !contains(value, '&');
        if (is_table_name(name)) continue;
        custom_only.emplace(name, value);
        custom.emplace_back(prefixed(name), value);
    }
    check(m == custom_only, "after the payload the map is not exactly its custom properties");

    const velmora_collector::event e = velmora_collector::decode_payload(payload);
    check(e.standard.size() == field_count, "the decoder did not find every standard field");

    if (plain) {
        for (std::size_t i = 0; i < field_count; ++i) {
            check(e.standard[i].code == standard[i].first, "standard fields not in table order");
            check(e.standard[i].value == standard[i].second, "a standard field's value changed");
        }
        // Names that share a prefixed key ("x" and "a_x"): the first one's value
        // is kept and the key is named once per key, in order of the repeat.
        std::map<std::string, std::size_t> times;
        std::vector<std::pair<std::string, std::string>> kept;
        std::vector<std::string> repeated;
        for (const auto& [key, value] : custom) {
            std::size_t n = ++times[key];
            if (n == 1) kept.emplace_back(key, value);
            if (n == 2) repeated.push_back(key);
        }
        check(e.custom.size() == kept.size(), "custom properties lost or added");
        for (std::size_t i = 0; i < kept.size(); ++i) {
            check(e.custom[i].key == kept[i].first, "a custom property's key changed");
            check(e.custom[i].value == kept[i].second, "a custom property's value changed");
        }
        const std::size_t listed = repeated.size() > 100 ? 100 : repeated.size();
        check(e.problems.size() == listed + (repeated.size() > listed ? 1 : 0),
              "problems other than the shared keys for a plain map");
        for (std::size_t i = 0; i < listed; ++i)
            check(names_repeat({e.problems[i]}, repeated[i], times[repeated[i]]), "a shared key is not named");
        return 0;
    }

    // The pieces the payload splits into, and how many start with each key.
    std::map<std::string, std::size_t> starts;
    for (std::size_t start = 0; start <= payload.size();) {
        std::size_t amp = payload.find('&', start);
        std::size_t end = amp == std::string::npos ? payload.size() : amp;
        std::string_view piece(payload.data() + start, end - start);
        ++starts[std::string(piece.substr(0, piece.find('=')))];
        start = end + 1;
    }
    const bool cut = !e.problems.empty() && e.problems.back().find("more problems not listed") != std::string::npos;

    for (std::size_t i = 0; i < field_count; ++i) {
        const auto& [code, value] = standard[i];
        std::size_t n = starts[code];
        check(n >= 1, "a standard field's piece is missing from the payload");
        if (n == 1)
            check(*e.standard_value(fields[i].name) == cut_at_ampersand(value),
                  "a standard field sent once is not its value up to the first '&'");
        else
            check(cut || names_repeat(e.problems, code, n), "a smuggled standard field is not named");
    }
    for (const auto& [key, value] : custom) {
        if (contains(key, '&') || contains(key, '=')) continue;  // its own piece is split
        std::size_t n = starts[key];
        if (n == 1) {
            const std::string* got = e.custom_value(key);
            check(got != nullptr && *got == cut_at_ampersand(value),
                  "a custom property sent once is not its value up to the first '&'");
        } else {
            check(cut || names_repeat(e.problems, key, n), "a repeated custom key is not named");
        }
    }
    if (e.problems.empty()) {
        std::string joined;
        for (const auto& f : e.standard) joined.append(f.code).append(1, '=').append(f.value).append(1, '&');
        for (const auto& f : e.custom) joined.append(f.key).append(1, '=').append(f.value).append(1, '&');
        joined.pop_back();
        check(joined == payload, "a decode without problems does not give back the payload");
    }
    return 0;
}
