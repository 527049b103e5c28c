#include "event_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

#include "spool.h"

namespace velmora_detail {

namespace {

// The most a window holds (and so reads at once), within the queue's bounds.
constexpr std::size_t spool_window = 1024;

// A map node costs about this much beyond its strings.
constexpr std::size_t node_overhead = 96;

bool id_before(const pending_event& e, std::int64_t id) noexcept { return e.id < id; }

std::atomic<std::int64_t (*)() noexcept> wall_clock{nullptr};

std::int64_t now_ms() { return wall_ms(); }

}  // namespace

std::int64_t wall_ms() noexcept {
    if (auto clock = wall_clock.load(std::memory_order_acquire)) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void set_wall_clock(std::int64_t (*clock)() noexcept) noexcept { wall_clock.store(clock, std::memory_order_release); }

std::int64_t steady_ms() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
// Offsets closer than this to the last one kept are taken as the same (the
// two clocks drift apart by a few ms a day, and stamps are taken ms apart).
constexpr std::int64_t step_ms = 1000;
}  // namespace

void event_queue::note_offset(const pending_event& e) {
    if (first_added_ == 0) first_added_ = e.id;
    const std::int64_t offset = e.submitted_ms - e.born_ms;
    auto last = offsets_.upper_bound(e.id);
    if (last != offsets_.begin()) {
        --last;
        if (offset - last->second < step_ms && last->second - offset < step_ms) return;
    }
    try {
        offsets_[e.id] = offset;
    } catch (...) {
        // Out of memory: the event's age is read from the system clock.
    }
}

std::int64_t event_queue::born_of(std::int64_t id, std::int64_t submitted_ms) const noexcept {
    if (first_added_ != 0 && id >= first_added_) {
        auto it = offsets_.upper_bound(id);
        if (it != offsets_.begin()) return submitted_ms - std::prev(it)->second;
    }
    // This run's, read back before submit() added it here (it is stored
    // first): the clocks' offset now, which a step since its submit may
    // have moved by its size at most.
    if (spool_ != nullptr && id > spool_->last_id_at_open()) return submitted_ms - (wall_ms() - steady_ms());
    // An earlier run's: as old as the system clock said at start, or new.
    return born_at(submitted_ms, start_wall_, start_steady_);
}

pending_event stored_event(spool_record&& r, std::int64_t born_ms) {
    pending_event e;
    e.id = r.id;
    e.submitted_ms = r.submitted_ms;
    e.born_ms = born_ms;
    e.attempts = r.attempts;
    e.tp = r.tp;
    e.has_forward_ip = r.has_forward_ip;
    e.forward_ip = std::move(r.forward_ip);
    e.body = std::move(r.body);
    e.bytes = event_bytes(e.forward_ip, e.body);
    return e;
}

std::size_t event_bytes(const std::string& forward_ip, const std::string& body) noexcept {
    return sizeof(pending_event) + forward_ip.size() + body.size();
}

event_queue::~event_queue() {
    for (offered_event* list : {inbox_.exchange(nullptr), fresh_}) {
        while (list != nullptr) {
            offered_event* next = list->next;
            delete list;
            list = next;
        }
    }
}

bool event_queue::reserve(std::size_t bytes) noexcept {
    std::size_t n = held_.load(std::memory_order_relaxed);
    do {
        if (n >= limit_) return false;
    } while (!held_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    std::size_t b = held_bytes_.load(std::memory_order_relaxed);
    do {
        if (b + bytes > max_bytes_ || b + bytes < b) {
            held_.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
    } while (!held_bytes_.compare_exchange_weak(b, b + bytes, std::memory_order_relaxed));
    return true;
}

void event_queue::offer(std::unique_ptr<offered_event> e) noexcept {
    offered_event* node = e.release();
    const std::int64_t born = node->e.born_ms;
    offered_event* head = inbox_.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!inbox_.compare_exchange_weak(head, node, std::memory_order_seq_cst, std::memory_order_relaxed));
    // The first of a run of offers stands for all of them in offered_since().
    if (head == nullptr) inbox_born_.store(born, std::memory_order_relaxed);
}

bool event_queue::offered_since(std::int64_t& out) const noexcept {
    if (inbox_.load(std::memory_order_acquire) == nullptr) return false;
    out = inbox_born_.load(std::memory_order_relaxed);
    return true;
}

void event_queue::collect() noexcept {
    if (inbox_.load() == nullptr) return;
    offered_event* list = inbox_.exchange(nullptr, std::memory_order_acquire);
    // Newest first: reversed, they follow fresh_ in the order offered.
    offered_event* first = nullptr;
    offered_event* last = list;
    while (list != nullptr) {
        offered_event* next = list->next;
        list->next = first;
        first = list;
        list = next;
    }
    for (offered_event* e = first; e != nullptr; e = e->next) {
        e->e.id = next_id_++;
        ++fresh_count_;
    }
    if (first == nullptr) return;
    if (fresh_last_ != nullptr) {
        fresh_last_->next = first;
    } else {
        fresh_ = first;
    }
    fresh_last_ = last;
}

// What a window holds at most: enough for every exchange allowed in flight
// and as many again waiting, within the queue's bounds.
std::size_t event_queue::window_cap() const noexcept {
    return std::max<std::size_t>(1, std::min(limit_, std::max(spool_window, 2 * read_ahead_)));
}

bool event_queue::room_for(std::size_t bytes) const noexcept {
    const std::size_t held = events_.size() + in_flight_.size();
    if (held == 0) return true;  // one event always fits, whatever its size
    return held < limit_ && bytes_ + bytes <= max_bytes_;
}

void event_queue::add(pending_event&& e) {
    note_offset(e);
    // Read by a refill already, or left for one to read in order.
    if (e.id <= horizon_ || !direct_) return;
    if (events_.size() + in_flight_.size() >= window_cap() || !room_for(e.bytes)) {
        // From here on, the spool holds events the window has not read.
        direct_ = false;
        return;
    }
    bytes_ += e.bytes;
    insert_in_order(std::move(e));
}

bool event_queue::take(pending_event& out) {
    if (spool_ != nullptr && !direct_ && events_.size() < read_ahead_) refill();
    collect();
    if (!events_.empty()) {
        out = std::move(events_.front());
        events_.pop_front();
    } else if (fresh_ != nullptr) {
        std::unique_ptr<offered_event> first(fresh_);
        fresh_ = first->next;
        if (fresh_ == nullptr) fresh_last_ = nullptr;
        --fresh_count_;
        out = std::move(first->e);
    } else {
        return false;
    }
    in_flight_.emplace(out.id, flying{out.born_ms, out.bytes});
    flying_count_.store(in_flight_.size(), std::memory_order_relaxed);
    flying_since_.insert(out.born_ms);
    return true;
}

void event_queue::put_back(pending_event&& e) {
    auto it = in_flight_.find(e.id);
    if (it != in_flight_.end()) land(it);
    if (spool_ != nullptr) spool_->record_attempt(e.id, e.attempts, now_ms());
    insert_in_order(std::move(e));
}

void event_queue::land(std::map<std::int64_t, flying>::iterator it) noexcept {
    auto since = flying_since_.find(it->second.born_ms);
    if (since != flying_since_.end()) flying_since_.erase(since);
    in_flight_.erase(it);
    flying_count_.store(in_flight_.size(), std::memory_order_relaxed);
}

bool event_queue::leave(const pending_event& e) noexcept {
    auto it = in_flight_.find(e.id);
    if (it == in_flight_.end()) return false;
    if (spool_ != nullptr) {
        bytes_ -= std::min(bytes_, it->second.bytes);
    } else {
        held_bytes_.fetch_sub(it->second.bytes, std::memory_order_relaxed);
        held_.fetch_sub(1, std::memory_order_relaxed);
    }
    land(it);
    return true;
}

void event_queue::abandon(const pending_event& e) noexcept { leave(e); }

void event_queue::finish(const pending_event& e) noexcept {
    if (!leave(e)) return;
    if (spool_ != nullptr) {
        try {
            spool_->remove({e.id});
        } catch (...) {
            // Out of memory: the event stays in the spool and comes again
            // after a restart, at worst.
        }
    }
}

bool event_queue::oldest_born_ms(std::int64_t& out) const noexcept {
    bool any = false;
    auto consider = [&](std::int64_t born) {
        out = any ? std::min(out, born) : born;
        any = true;
    };
    if (!events_.empty()) consider(events_.front().born_ms);
    if (fresh_ != nullptr) consider(fresh_->e.born_ms);
    if (!flying_since_.empty()) consider(*flying_since_.begin());
    return any;
}

void event_queue::insert_in_order(pending_event&& e) {
    if (events_.empty() || events_.back().id < e.id) {
        events_.push_back(std::move(e));
    } else {
        events_.insert(std::lower_bound(events_.begin(), events_.end(), e.id, id_before), std::move(e));
    }
}

bool event_queue::known(std::int64_t id) const noexcept {
    auto it = std::lower_bound(events_.begin(), events_.end(), id, id_before);
    if (it != events_.end() && it->id == id) return true;
    return in_flight_.count(id) != 0;
}

void event_queue::refill() {
    const std::size_t held = events_.size() + in_flight_.size();
    const std::size_t cap = window_cap();
    if (held >= cap || (held > 0 && bytes_ >= max_bytes_)) return;
    const std::size_t room = cap - held;
    // Events of the window come again (those added as they were stored)
    // and are passed over: ask for as many more as it holds.
    bool complete = false;
    std::vector<spool_record> batch = spool_->read(horizon_, room + held, max_bytes_, &complete);
    std::size_t added = 0;
    bool cut = false;
    for (auto& r : batch) {
        if (known(r.id)) {
            horizon_ = std::max(horizon_, r.id);
            continue;
        }
        const std::int64_t born = born_of(r.id, r.submitted_ms);
        pending_event e = stored_event(std::move(r), born);
        if (added >= room || !room_for(e.bytes)) {
            cut = true;
            break;
        }
        horizon_ = std::max(horizon_, r.id);
        bytes_ += e.bytes;
        insert_in_order(std::move(e));
        ++added;
    }
    // Everything stored up to now is read: new events may join directly.
    direct_ = complete && !cut;
}

}  // namespace velmora_detail
