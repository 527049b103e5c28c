#include "payload.h"

#include <array>
#include <string_view>

#include "field_table.h"

namespace velmora_detail {

namespace {

using property_map = std::map<std::string, std::string>;

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool keeps_its_name(std::string_view name) {
    return starts_with(name, "a_") || starts_with(name, "d_") || starts_with(name, "m_") ||
           starts_with(name, "ea_");
}

void append_field(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.push_back('&');
}

// Indices into `fields`, ordered by property name as the map orders its keys.
constexpr std::array<std::size_t, field_count> by_name = [] {
    std::array<std::size_t, field_count> idx{};
    for (std::size_t i = 0; i < field_count; ++i) idx[i] = i;
    return table_detail::sorted(idx, [](std::size_t x, std::size_t y) { return fields[x].name < fields[y].name; });
}();

// Bytes of the standard fields' keys with their '=' and '&'.
constexpr std::size_t standard_key_bytes = [] {
    std::size_t n = 0;
    for (const field& f : fields) n += f.code.size() + 2;
    return n;
}();

}  // namespace

bool build_payload(property_map& properties, std::string& payload) {
    // One merge of the sorted map with the names sorted the same way finds
    // every standard field without building a key string.
    std::array<property_map::iterator, field_count> found;
    found.fill(properties.end());
    {
        auto it = properties.begin();
        std::size_t k = 0;
        while (it != properties.end() && k < field_count) {
            std::string_view name = fields[by_name[k]].name;
            int c = std::string_view(it->first).compare(name);
            if (c < 0) {
                ++it;
            } else if (c > 0) {
                ++k;
            } else {
                found[by_name[k]] = it;
                ++it;
                ++k;
            }
        }
    }

    // The required fields, in table order: the first without a value stops
    // the event after the fields before it have been taken out.
    for (std::size_t i = 0; i < field_count; ++i) {
        if (!is_required(fields[i].code)) continue;
        if (found[i] != properties.end() && !found[i]->second.empty()) continue;
        for (std::size_t j = 0; j < i; ++j)
            if (found[j] != properties.end()) properties.erase(found[j]);
        if (found[i] == properties.end()) properties.emplace(fields[i].name, std::string());
        return false;
    }

    std::size_t size = standard_key_bytes;
    for (const auto& [name, value] : properties) size += name.size() + value.size() + 4;

    payload.clear();
    payload.reserve(size);
    for (std::size_t i = 0; i < field_count; ++i) {
        if (found[i] == properties.end()) {
            append_field(payload, fields[i].code, {});
        } else {
            append_field(payload, fields[i].code, found[i]->second);
            properties.erase(found[i]);
        }
    }
    for (const auto& [name, value] : properties) {
        if (!keeps_its_name(name)) payload.append("a_");
        append_field(payload, name, value);
    }
    payload.pop_back();  // the last '&'
    return true;
}

}  // namespace velmora_detail
