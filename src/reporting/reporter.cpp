#include <utility>

#include "payload.h"
#include "velmora.h"

velmora::velmora(const property_map& props) : properties(props) {}

velmora::velmora(property_map&& props) : properties(std::move(props)) {}

velmora::~velmora() = default;

std::int32_t velmora::post_event(const char* forward_ip, std::int32_t tp) {
    if (properties.empty()) return 0;
    std::string payload;
    if (!velmora_detail::build_payload(properties, payload)) return 0;
    // A failed compression has printed its message; sending an empty body
    // would report the collector's reply as a delivered event.
    std::int32_t length = gzip(payload);
    if (length == 0) return 0;
    return post(payload.data(), length, forward_ip, tp);
}
