// The 85 standard fields: wire code (payload key) and property name.
#ifndef VELMORA_FIELD_TABLE_H
#define VELMORA_FIELD_TABLE_H

#include <array>
#include <cstddef>
#include <string_view>

namespace velmora_detail {

inline constexpr std::size_t field_count = 85;

struct field {
    std::string_view code;  // wire code, the key in the payload
    std::string_view name;  // property name in the application's map
};

// Every field in payload order.  All tables here are constants: they exist
// before any code of the library or of the application runs, and nothing can
// change them.
inline constexpr std::array<field, field_count> fields{{
    {"a", "appKey"},
    {"b", "firstPartyCookie"},
    {"c", "sessionId"},
    {"e", "eventType"},
    {"f", "currentUrl"},
    {"g", "onlineTimes"},
    {"i", "visitorType"},
    {"j", "visitorLocaltime"},
    {"k", "appChannel"},
    {"l", "deviceType"},
    {"m", "deviceName"},
    {"n", "deviceBrand"},
    {"o", "os"},
    {"p", "osVersion"},
    {"q", "appVersion"},
    {"r", "ua"},
    {"s", "resolution"},
    {"t", "cookiePlugin"},
    {"u", "network"},
    {"v", "directorPlugin"},
    {"w", "flashPlugin"},
    {"x", "gearsPlugin"},
    {"y", "javaPlugin"},
    {"z", "pdfPlugin"},
    {"aa", "quicktimePlugin"},
    {"ab", "realplayerPlugin"},
    {"ac", "silverlightPlugin"},
    {"ad", "windowsmediaPlugin"},
    {"af", "loadTime"},
    {"ag", "tag_elem"},
    {"ah", "dmd"},
    {"ai", "dsh"},
    {"ak", "ccp"},
    {"al", "longitude"},
    {"am", "latitude"},
    {"an", "tag_position"},
    {"ao", "frequency"},
    {"ap", "userId"},
    {"aq", "userRegisterUrl"},
    {"ar", "userGender"},
    {"as", "userAge"},
    {"at", "userType"},
    {"au", "userLevel"},
    {"av", "userProvince"},
    {"aw", "userCity"},
    {"ax", "browserEngine"},
    {"ay", "browserName"},
    {"az", "browserVersion"},
    {"ba", "language"},
    {"bb", "registerTime"},
    {"bc", "registerRegion"},
    {"bd", "innerReferUrl"},
    {"be", "firstReferUrl"},
    {"bf", "window_width"},
    {"bg", "window_height"},
    {"bh", "page_height"},
    {"bi", "browse_height"},
    {"bj", "firstAccessTime"},
    {"bl", "utm"},
    {"bm", "trailtime"},
    {"bn", "formtag"},
    {"bo", "formeltag"},
    {"bp", "formel_time"},
    {"bq", "formel_fre"},
    {"br", "form_time"},
    {"bs", "form_ablist"},
    {"bt", "tag-class"},
    {"bu", "product_id"},
    {"bv", "product_price"},
    {"bw", "discountprice"},
    {"bx", "productcount"},
    {"by", "orderid"},
    {"bz", "orderprice"},
    {"ca", "discountorderprice"},
    {"cb", "freight"},
    {"cd", "unitprice"},
    {"ce", "discountunitprice"},
    {"cf", "discountsku"},
    {"cg", "discountspu"},
    {"ch", "first_class"},
    {"ci", "second_class"},
    {"cj", "third_class"},
    {"ck", "error_msg"},
    {"cl", "record_key"},
    {"cm", "recording"},
}};

namespace table_detail {

constexpr std::array<std::string_view, field_count> codes_of(const std::array<field, field_count>& t) {
    std::array<std::string_view, field_count> out{};
    for (std::size_t i = 0; i < field_count; ++i) out[i] = t[i].code;
    return out;
}

// Insertion sort, usable in constant expressions (std::sort is not, in C++17).
template <typename T, std::size_t n, typename Less>
constexpr std::array<T, n> sorted(std::array<T, n> a, Less less) {
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = i; j > 0 && less(a[j], a[j - 1]); --j) {
            T tmp = a[j];
            a[j] = a[j - 1];
            a[j - 1] = tmp;
        }
    return a;
}

}  // namespace table_detail

// The wire codes in payload order.
inline constexpr std::array<std::string_view, field_count> field_codes = table_detail::codes_of(fields);

// The fields sorted by byte-wise order of their wire codes, for lookup.
inline constexpr std::array<field, field_count> field_names =
    table_detail::sorted(fields, [](const field& x, const field& y) { return x.code < y.code; });

// The property name of a wire code, or an empty view when it has none.
std::string_view field_name(std::string_view code) noexcept;

// True for the three fields without which no event is sent.
constexpr bool is_required(std::string_view code) noexcept {
    return code == "a" || code == "b" || code == "e";
}

}  // namespace velmora_detail

#endif
