#include "event_queue.h"

#include <algorithm>

#include "spool.h"

namespace velmora_detail {

namespace {

// Events read from the spool per batch, and the most the window holds.
constexpr std::size_t spool_batch = 256;
constexpr std::size_t spool_window = 1024;

// A map node costs about this much beyond its strings.
constexpr std::size_t node_overhead = 96;

bool id_before(const pending_event& e, std::int64_t id) noexcept { return e.id < id; }

}  // namespace

std::size_t event_bytes(const velmora::property_map& properties, const std::string& forward_ip,
                        const std::string& body) noexcept {
    std::size_t n = sizeof(pending_event) + forward_ip.size() + body.size();
    for (const auto& [key, value] : properties) n += node_overhead + key.size() + value.size();
    return n;
}

bool event_queue::add(pending_event&& e) {
    if (spool_ == nullptr) {
        if (events_.size() + in_flight_.size() >= limit_ || bytes_ + e.bytes > max_bytes_) return false;
        e.id = next_id_++;
        bytes_ += e.bytes;
        events_.push_back(std::move(e));
        return true;
    }
    // Read by a refill already, or left for one to read in order.
    if (e.id <= horizon_ || !direct_) return true;
    if (events_.size() >= spool_window) {
        direct_ = false;
        return true;
    }
    bytes_ += e.bytes;
    insert_in_order(std::move(e));
    return true;
}

bool event_queue::take(pending_event& out) {
    if (events_.empty() && spool_ != nullptr) refill();
    if (events_.empty()) return false;
    out = std::move(events_.front());
    events_.pop_front();
    in_flight_.push_back({out.id, out.submitted_ms, out.bytes});
    return true;
}

void event_queue::put_back(pending_event&& e) {
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                           [&](const flying& f) { return f.id == e.id; });
    if (it != in_flight_.end()) in_flight_.erase(it);
    insert_in_order(std::move(e));
}

void event_queue::finish(const pending_event& e) noexcept {
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                           [&](const flying& f) { return f.id == e.id; });
    if (it == in_flight_.end()) return;
    bytes_ -= std::min(bytes_, it->bytes);
    in_flight_.erase(it);
}

std::int64_t event_queue::oldest_submitted_ms() const noexcept {
    std::int64_t oldest = events_.empty() ? -1 : events_.front().submitted_ms;
    for (const auto& f : in_flight_)
        if (oldest < 0 || f.submitted_ms < oldest) oldest = f.submitted_ms;
    return oldest;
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
    return std::any_of(in_flight_.begin(), in_flight_.end(), [&](const flying& f) { return f.id == id; });
}

void event_queue::refill() {
    std::vector<spool_record> batch = spool_->read(horizon_, spool_batch);
    for (auto& r : batch) {
        horizon_ = std::max(horizon_, r.id);
        if (known(r.id)) continue;
        pending_event e;
        e.id = r.id;
        e.submitted_ms = r.submitted_ms;
        e.attempts = r.attempts;
        e.tp = r.tp;
        e.has_forward_ip = r.has_forward_ip;
        e.forward_ip = std::move(r.forward_ip);
        e.body = std::move(r.body);
        e.bytes = event_bytes({}, e.forward_ip, e.body);
        bytes_ += e.bytes;
        insert_in_order(std::move(e));
    }
    // A short batch read everything stored up to now.
    direct_ = batch.size() < spool_batch;
}

}  // namespace velmora_detail
