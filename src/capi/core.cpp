// The C interface's core calls: thin wrappers over the class velmora.
#include <new>
#include <string>
#include <utility>

#include "capi/event.h"
#include "reporting/field_table.h"

using velmora_capi::guarded;

namespace {

// A string from a pointer and a length; null is the empty string when the
// length is 0.  False when null comes with a length.
bool bytes_of(const char* p, std::size_t n, std::string& out) {
    if (p == nullptr) {
        if (n != 0) return false;
        out.clear();
        return true;
    }
    out.assign(p, n);
    return true;
}

}  // namespace

extern "C" {

velmora_event* velmora_event_new(void) { return new (std::nothrow) velmora_event; }

int velmora_event_set(velmora_event* ev, const char* name, const char* value) {
    if (ev == nullptr || name == nullptr || value == nullptr) return VELMORA_INVALID_ARGUMENT;
    return velmora_event_set_n(ev, name, std::char_traits<char>::length(name), value,
                               std::char_traits<char>::length(value));
}

int velmora_event_set_n(velmora_event* ev, const char* name, size_t name_len, const char* value,
                        size_t value_len) {
    if (ev == nullptr) return VELMORA_INVALID_ARGUMENT;
    return guarded<int>(VELMORA_NO_MEMORY, [&] {
        // Both strings are made before the map is touched, and insertion
        // either completes or leaves the map as it was.
        std::string k, v;
        if (!bytes_of(name, name_len, k) || !bytes_of(value, value_len, v)) return int{VELMORA_INVALID_ARGUMENT};
        ev->properties.insert_or_assign(std::move(k), std::move(v));
        return int{VELMORA_OK};
    });
}

int velmora_event_clear(velmora_event* ev) {
    if (ev == nullptr) return VELMORA_INVALID_ARGUMENT;
    ev->properties.clear();
    return VELMORA_OK;
}

void velmora_event_free(velmora_event* ev) { delete ev; }

int32_t velmora_post_event(const velmora_event* ev, const char* forward_ip, int32_t tp) {
    if (ev == nullptr) return 0;
    return guarded<int32_t>(VELMORA_NO_MEMORY, [&] {
        velmora reporter(ev->properties);
        return reporter.post_event(forward_ip, tp);
    });
}

int32_t velmora_post(const char* body, int32_t length, const char* forward_ip, int32_t tp) {
    return guarded<int32_t>(VELMORA_NO_MEMORY, [&] { return velmora::post(body, length, forward_ip, tp); });
}

const char* velmora_lookup(const char* code) {
    if (code == nullptr) return "";
    // The table's names are string literals, so each view is NUL-terminated.
    std::string_view name = velmora_detail::field_name(code);
    return name.empty() ? "" : name.data();
}

const char* velmora_version(void) { return velmora::version(); }

}  // extern "C"
