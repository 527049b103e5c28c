#include "handshake_pacing.h"

#include <algorithm>

namespace velmora_detail {

void handshake_pacing::ended_cold(failed_step failed, bool brought_no_ticket, std::size_t limit) noexcept {
    if (brought_no_ticket) on_ = false;
    --out_;
    if (failed == failed_step::none) {
        cap_ = std::min(cap_ * 2, limit);
    } else if (failed != failed_step::cancelled) {
        cap_ = 1;
    }
}

}  // namespace velmora_detail
