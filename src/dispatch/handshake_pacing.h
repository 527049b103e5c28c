// TLS full handshakes, paced like slow start.
//
// An exchange resumes a session when the ticket pool holds a ticket; those
// that cannot pay a full handshake, and at most cap() of those are under way
// at once.  The cap starts at 1 and doubles with each full handshake that
// succeeds (a resumed connection brings one ticket back, a full one two, so
// the tickets in circulation grow with them), up to the dispatcher's limit;
// a full handshake that fails sets it back to 1 (a cancelled one changes
// nothing).  Pacing is off for good once a full handshake succeeded and
// brought no ticket: the collector gives none, and waiting for one would
// stall delivery.
//
// Under the cap, a full handshake starts only for the events that the
// tickets on their way will not serve: each exchange under way brings one
// back (a full one two), a round trip or so from now.  Without that, every
// moment the pool runs dry (at start, or behind a burst) sends the whole
// backlog through full handshakes, which cost several times a resumed one
// and slow the loop that would have brought the tickets back.
//
// Plain state: no clock, lock or thread of its own; the caller serialises
// the calls.
#ifndef VELMORA_DISPATCH_HANDSHAKE_PACING_H
#define VELMORA_DISPATCH_HANDSHAKE_PACING_H

#include <cstddef>

#include "delivery/request.h"

namespace velmora_detail {

class handshake_pacing {
public:
    // Whether exchanges are paced at all (the tickets waiting matter).
    bool on() const noexcept { return on_; }
    // One more full handshake fits under the cap (always, once pacing is off)
    // and is needed: `waiting` events wait for a ticket while `flying`
    // exchanges (full ones included) are under way.
    bool may_start_cold(std::size_t waiting, std::size_t flying) const noexcept {
        return !on_ || (out_ < cap_ && waiting > tickets_coming(flying));
    }
    // The tickets the exchanges under way bring back (the pool empty).
    std::size_t tickets_coming(std::size_t flying) const noexcept {
        return (flying > out_ ? flying - out_ : 0) + 2 * out_;
    }
    // An exchange without a ticket started.
    void started_cold() noexcept { ++out_; }
    // That exchange ended with `failed` (failed_step::none: it succeeded);
    // `brought_no_ticket`: it succeeded and the pool holds no ticket for the
    // collector after it.  `limit`: the cap's ceiling.
    void ended_cold(failed_step failed, bool brought_no_ticket, std::size_t limit) noexcept;

    std::size_t cap() const noexcept { return cap_; }
    std::size_t under_way() const noexcept { return out_; }

private:
    bool on_ = true;
    std::size_t out_ = 0;
    std::size_t cap_ = 1;
};

}  // namespace velmora_detail

#endif
