// The store of accepted events the dispatcher's workers draw from: add
// (submit), take, put back (a retry), finish (the event has ended).
#ifndef VELMORA_DISPATCH_EVENT_QUEUE_H
#define VELMORA_DISPATCH_EVENT_QUEUE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "velmora.h"

namespace velmora_detail {

class spool;
struct spool_record;

// The system clock, in milliseconds since the epoch: what the spool stores,
// for ages across restarts.  A test may put a clock of its own in its place
// (null: the system clock again).
std::int64_t wall_ms() noexcept;
void set_wall_clock(std::int64_t (*clock)() noexcept) noexcept;
// The steady clock, in milliseconds: ages within the process, which a step
// of the system clock (NTP at boot, a clock set by hand) does not move.
std::int64_t steady_ms() noexcept;

struct pending_event {
    std::int64_t id = 0;               // ascending in submission order (the spool's row id)
    std::int64_t submitted_ms = 0;     // system clock (stored), for max_age across restarts
    std::int64_t born_ms = 0;          // steady clock, for max_age within the process
    std::int32_t attempts = 0;
    std::int32_t tp = 0;
    bool has_forward_ip = false;
    std::string forward_ip;
    std::string body;                  // the gzip body as it is sent, or the payload still to compress
    bool compressed = true;            // false: a worker compresses `body` before sending it
    std::size_t bytes = 0;             // what it counts against the bounds

    const char* forward_ip_or_null() const noexcept {
        return has_forward_ip ? forward_ip.c_str() : nullptr;
    }
};

// Bytes an event holds in memory, roughly: the event and its strings.
std::size_t event_bytes(const std::string& forward_ip, const std::string& body) noexcept;

// An event stored by an earlier run (or another process): as old as the
// system clock at `wall_ms` says, on the steady clock at `steady_ms`; one
// stored in the future counts from then.
inline std::int64_t born_at(std::int64_t submitted_ms, std::int64_t wall_ms, std::int64_t steady_ms) noexcept {
    return steady_ms - (wall_ms - submitted_ms > 0 ? wall_ms - submitted_ms : 0);
}

// A stored record as a queued event (its body compressed), born at `born_ms`.
pending_event stored_event(spool_record&& r, std::int64_t born_ms);

// An event on its way from submit() to the workers (memory only).
struct offered_event {
    offered_event* next = nullptr;
    pending_event e;
};

// The accepted events that have not ended, oldest first: those waiting and
// those a worker has taken (in flight).  Without a spool it holds them all.
// With one, the spool holds every event and this holds a window of the
// oldest: new events join it while nothing stored before them is left
// unread, and it is read ahead from the spool (at least `read_ahead` events
// when the spool has them) as workers take events.  Either way what it
// holds in memory, waiting and in flight, stays within `limit` events and
// `bytes` (a single event larger than `bytes` is still taken, alone, from
// the spool; in memory it is refused).
// The caller holds the dispatcher's lock for every call but reserve(),
// offer(), offered() and offered_since(), which any thread may call without
// it: submit() hands events over without the dispatcher's lock.  Without a
// spool the bounds are kept by reserve(): an atomic count of the events and
// their bytes (offered, waiting and in flight), so that however many
// threads submit at once, no more is accepted than the bounds allow.
//
// Ages: an event gives its born_ms (steady clock) to add().  One read back
// from the spool gets it from its stored system time: an event of an earlier
// run is as old as the system clock said at construction, never less than
// 0 (a stored time in the future counts from then); one of this run through
// the offset between the two clocks when it was added (the offsets are kept
// per range of ids, a new one after each step of the system clock).
class event_queue {
public:
    event_queue(std::size_t limit, std::size_t bytes, spool* store) noexcept
        : limit_(limit), max_bytes_(bytes), spool_(store), start_wall_(wall_ms()), start_steady_(steady_ms()) {}
    ~event_queue();
    event_queue(const event_queue&) = delete;
    event_queue& operator=(const event_queue&) = delete;

    // The dispatcher's need: the window is refilled while fewer than `n`
    // events wait in it, and each read brings at least `n` (within the bounds).
    void read_ahead(std::size_t n) noexcept { read_ahead_ = n > 0 ? n : 1; }

    // Memory, any thread: holds room for an event of `bytes` within the
    // bounds, or returns false when they leave none.  Each reservation is
    // followed by one offer().
    bool reserve(std::size_t bytes) noexcept;
    // Memory, any thread: hands a reserved event to the workers (lock-free:
    // one compare-and-swap).  take() gives it its id, in the order offered.
    void offer(std::unique_ptr<offered_event> e) noexcept;
    // Memory, any thread: something was offered that no take() has seen yet.
    bool offered() const noexcept { return inbox_.load() != nullptr; }
    // Memory, any thread: events held and not in flight, now (offered ones included).
    std::size_t waiting_now() const noexcept {
        const std::size_t held = held_.load(std::memory_order_relaxed);
        const std::size_t out = flying_count_.load(std::memory_order_relaxed);
        return held > out ? held - out : 0;
    }
    // Memory, any thread: born_ms of the first event offered since the last
    // take(); false when nothing is offered.
    bool offered_since(std::int64_t& out) const noexcept;

    // Spool: `e` is stored already; it joins the window only when that
    // keeps the window in id order with nothing stored left out before it,
    // and within the bounds.
    void add(pending_event&& e);
    // The oldest waiting event, now in flight; false when none is waiting.
    bool take(pending_event& out);
    // A failed attempt: the event waits again, in id order; with a spool its
    // attempt count is stored with the next transaction.
    void put_back(pending_event&& e);
    // The event has ended (delivered, rejected, expired): it leaves the
    // queue, and the spool removes it (not waited for: with the next
    // transaction, tried again on failure; it is never read again).
    void finish(const pending_event& e) noexcept;

    // Shutting down: the event in flight leaves the queue, still pending
    // (with a spool it stays stored, for the next run).
    void abandon(const pending_event& e) noexcept;
    // Waiting in the window or in memory (not in flight), offered ones included.
    std::size_t waiting() noexcept {
        collect();
        return events_.size() + fresh_count_;
    }
    std::size_t in_flight() const noexcept { return in_flight_.size(); }
    // The oldest born_ms among waiting and in-flight events; false when there is none.
    bool oldest_born_ms(std::int64_t& out) const noexcept;
    // Bytes held in memory (waiting and in flight).
    std::size_t bytes() const noexcept {
        return spool_ != nullptr ? bytes_ : held_bytes_.load(std::memory_order_relaxed);
    }

private:
    struct flying {
        std::int64_t born_ms;
        std::size_t bytes;
    };
    void insert_in_order(pending_event&& e);
    // An event in flight leaves the queue, its bytes given back; false when
    // it was not in flight.
    bool leave(const pending_event& e) noexcept;
    // Out of flight, with its time of birth.
    void land(std::map<std::int64_t, flying>::iterator it) noexcept;
    bool known(std::int64_t id) const noexcept;
    bool room_for(std::size_t bytes) const noexcept;
    std::size_t window_cap() const noexcept;
    void refill();

    // Memory: the offered events move to fresh_ (in the order offered,
    // given their ids); what comes back from flight goes to events_, whose
    // ids are all below fresh_'s.
    void collect() noexcept;
    std::atomic<offered_event*> inbox_{nullptr};  // newest first
    std::atomic<std::int64_t> inbox_born_{0};     // of the event offered into an empty inbox
    offered_event* fresh_ = nullptr;               // oldest first
    offered_event* fresh_last_ = nullptr;
    std::size_t fresh_count_ = 0;
    std::atomic<std::size_t> held_{0}, held_bytes_{0};  // memory: reserved, not yet ended
    std::atomic<std::size_t> flying_count_{0};          // in_flight_.size(), for waiting_now()

    std::deque<pending_event> events_;  // ascending id
    std::map<std::int64_t, flying> in_flight_;  // by id: thousands at once
    std::multiset<std::int64_t> flying_since_;  // their born_ms, for the oldest
    std::size_t limit_, max_bytes_, bytes_ = 0;
    std::size_t read_ahead_ = 1;
    std::int64_t next_id_ = 1;          // memory
    spool* spool_;
    // Spool: every stored event with an id up to horizon_ has been read into
    // the window (or has ended); direct_ says the window may take new events
    // as they are stored, because nothing stored before them is left unread.
    // It starts false: a previous run's events are read before new ones.
    std::int64_t horizon_ = 0;
    bool direct_ = false;
    // Spool: the system and steady clocks at construction (for an earlier
    // run's events), the first id added in this run (0: none yet), and from
    // which id on which offset (system - steady) held.
    std::int64_t start_wall_, start_steady_;
    std::int64_t first_added_ = 0;
    std::map<std::int64_t, std::int64_t> offsets_;
    void note_offset(const pending_event& e);
    std::int64_t born_of(std::int64_t id, std::int64_t submitted_ms) const noexcept;
};
}  // namespace velmora_detail

#endif
