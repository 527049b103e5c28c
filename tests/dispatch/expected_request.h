// The request post_event() sends for an event: what a dispatcher must send
// byte for byte.
#ifndef VELMORA_TEST_EXPECTED_REQUEST_H
#define VELMORA_TEST_EXPECTED_REQUEST_H

#include <cstdint>
#include <string>

#include "delivery/request.h"
#include "reporting/payload.h"
#include "velmora.h"

namespace velmora_test {

// Empty when the event is incomplete.
inline std::string post_event_request(velmora::property_map event, const velmora_detail::endpoint& to,
                                      const char* forward_ip, std::int32_t tp) {
    std::string body;
    if (!velmora_detail::build_payload(event, body) || velmora::gzip(body) <= 0) return {};
    const velmora_detail::request_head head{&to, forward_ip, tp, static_cast<std::int32_t>(body.size())};
    return velmora_detail::request_bytes(head, body.data());
}

}  // namespace velmora_test

#endif
