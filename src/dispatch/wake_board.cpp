/*
 * Keeps two marks per worker with a running count of each, so other threads read a count and need
 * not scan the slots. An asleep mark is cleared by an exchange, and the one thread whose exchange
 * saw true lowers the count.
 */
#include "wake_board.h"

namespace velmora_detail {

void wake_board::set_polling(std::size_t w, bool on) noexcept {
    slot& s = slots_[w];
    if (on == s.polling) return;
    s.polling = on;
    if (on) {
        polling_.fetch_add(1);
    } else {
        polling_.fetch_sub(1);
    }
}

void wake_board::set_asleep(std::size_t w, bool on) noexcept {
    slot& s = slots_[w];
    if (on) {
        s.asleep.store(true);
        sleepers_.fetch_add(1);
    } else if (s.asleep.exchange(false)) {
        sleepers_.fetch_sub(1);
    }
}

std::ptrdiff_t wake_board::take_sleeper() noexcept {
    if (sleepers_.load() == 0) return -1;
    const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < size_; ++i) {
        const std::size_t w = (first + i) % size_;
        slot& s = slots_[w];
        // The load passes over awake workers without writing to their slots.
        if (s.asleep.load(std::memory_order_relaxed) && s.asleep.exchange(false)) {
            sleepers_.fetch_sub(1);
            return static_cast<std::ptrdiff_t>(w);
        }
    }
    return -1;
}

}  // namespace velmora_detail
