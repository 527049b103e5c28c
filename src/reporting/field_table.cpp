/*
 * Maps a wire code to its property name by binary search over a constant table whose order is
 * checked at compile time.
 */
#include "field_table.h"

#include <algorithm>

#include "velmora.h"

namespace velmora_detail {

namespace {

constexpr bool strictly_ascending(const std::array<field, field_count>& t) {
    // Sorting puts equal codes side by side, so comparing neighbours is enough to find a
    // duplicate.
    for (std::size_t i = 1; i < field_count; ++i)
        if (!(t[i - 1].code < t[i].code)) return false;
    return true;
}

static_assert(strictly_ascending(field_names), "wire codes must be unique");

}  // namespace

std::string_view field_name(std::string_view code) noexcept {
    auto it = std::lower_bound(field_names.begin(), field_names.end(), code,
                               [](const field& f, std::string_view c) { return f.code < c; });
    // The search stops at the first code not below the one sought: "ae" lands on "af", "zz" on the
    // end.
    if (it == field_names.end() || it->code != code) return {};
    return it->name;
}

}  // namespace velmora_detail

std::string velmora::lookup(const std::string& code) {
    return std::string(velmora_detail::field_name(code));
}
