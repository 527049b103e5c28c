// Where accepted events wait for a worker.
#ifndef VELMORA_DISPATCH_EVENT_QUEUE_H
#define VELMORA_DISPATCH_EVENT_QUEUE_H

#include <cstdint>
#include <deque>
#include <string>

#include "velmora.h"

namespace velmora_detail {

class spool;

struct pending_event {
    std::int64_t id = 0;               // ascending in submission order (the spool's row id)
    std::int64_t submitted_ms = 0;     // system clock, for max_age across restarts
    std::int32_t attempts = 0;
    std::int32_t tp = 0;
    bool has_forward_ip = false;
    std::string forward_ip;
    velmora::property_map properties;  // until the body is built (memory only)
    std::string body;                  // the gzip body, once built
    std::size_t bytes = 0;             // what it counts against the bounds

    const char* forward_ip_or_null() const noexcept {
        return has_forward_ip ? forward_ip.c_str() : nullptr;
    }
};

// Bytes an event holds in memory, roughly: its strings and the map's nodes.
std::size_t event_bytes(const velmora::property_map& properties, const std::string& forward_ip,
                        const std::string& body) noexcept;

// The accepted events that have not ended, oldest first: those waiting and
// those a worker has taken (in flight).  In memory it holds them all, bounded
// by count and bytes.  With a spool, the spool holds every event and the
// queue is a window of its oldest, read in batches as workers need them.
// The caller holds the dispatcher's lock for every call.
class event_queue {
public:
    event_queue(std::size_t limit, std::size_t bytes, spool* store) noexcept
        : limit_(limit), max_bytes_(bytes), spool_(store) {}

    // Memory: gives `e` its id, or returns false when the bounds leave no
    // room.  Spool: `e` is stored already; it joins the window only when
    // that keeps the window in id order with nothing stored left out before it.
    bool add(pending_event&& e);
    // The oldest waiting event, now in flight; false when none is waiting.
    bool take(pending_event& out);
    // A failed attempt: the event waits again, in id order.
    void put_back(pending_event&& e);
    // The event has ended (delivered, rejected, expired): it leaves the queue.
    void finish(const pending_event& e) noexcept;

    // Waiting in the window or in memory (not in flight).
    std::size_t waiting() const noexcept { return events_.size(); }
    std::size_t in_flight() const noexcept { return in_flight_.size(); }
    // The oldest submission time among waiting and in-flight events, or -1.
    std::int64_t oldest_submitted_ms() const noexcept;
    std::size_t bytes() const noexcept { return bytes_; }

private:
    struct flying {
        std::int64_t id;
        std::int64_t submitted_ms;
        std::size_t bytes;
    };
    void insert_in_order(pending_event&& e);
    bool known(std::int64_t id) const noexcept;
    void refill();

    std::deque<pending_event> events_;  // ascending id
    std::deque<flying> in_flight_;      // a handful: one per worker at most
    std::size_t limit_, max_bytes_, bytes_ = 0;
    std::int64_t next_id_ = 1;          // memory
    spool* spool_;
    // Spool: every stored event with an id up to horizon_ has been read into
    // the window (or has ended); direct_ says the window may take new events
    // as they are stored, because nothing stored before them is left unread.
    std::int64_t horizon_ = 0;
    bool direct_ = false;
};
}  // namespace velmora_detail

#endif
