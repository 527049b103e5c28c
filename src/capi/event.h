// What a velmora_event of the C interface is: the C++ property map.
#ifndef VELMORA_CAPI_EVENT_H
#define VELMORA_CAPI_EVENT_H

#include "velmora.h"
#include "velmora_c.h"

struct velmora_event {
    velmora::property_map properties;
};

namespace velmora_capi {

// Runs `f` and returns its result, or `on_failure` if it threw (an
// allocation failed): no exception leaves a C call.
template <typename R, typename F>
R guarded(R on_failure, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return on_failure;
    }
}

}  // namespace velmora_capi

#endif
