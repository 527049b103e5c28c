// How submit() reaches a worker without the dispatcher's lock.
//
// A worker that will look at the queue within a millisecond (at work
// between two waits, or in a wait that short) is polling: no new event
// needs to wake it.  A worker that could take an event and waits longer is
// asleep: submit() wakes one of those when none polls, or when a batch
// waits (the pollers are not keeping up).  Each side says what it does
// before it looks at what the other did, every operation sequentially
// consistent: a worker marks itself, then looks at the queue once more;
// submit() puts the event in the queue, then looks at the marks.  So an
// event is never left waiting while every worker that could take it sleeps.
// Whoever clears an asleep mark (a waker, or the worker as it wakes)
// counts it out; a waker then writes the worker's eventfd, which stays
// readable until the worker's wait sees it, so no wake-up is lost either.
//
// The marks are the workers' own (each sets its own, on its own thread);
// take_sleeper() may be called from any thread.
#ifndef VELMORA_DISPATCH_WAKE_BOARD_H
#define VELMORA_DISPATCH_WAKE_BOARD_H

#include <atomic>
#include <cstddef>
#include <memory>

namespace velmora_detail {

class wake_board {
public:
    explicit wake_board(std::size_t workers) : slots_(new slot[workers]), size_(workers) {}

    // Worker `w`, on its own thread: it will look at the queue within a
    // millisecond (or no longer).
    void set_polling(std::size_t w, bool on) noexcept;
    // Worker `w`, on its own thread: it waits until woken (or it is back).
    void set_asleep(std::size_t w, bool on) noexcept;
    // Any thread: some worker polls.
    bool polled() const noexcept { return polling_.load() > 0; }
    // Worker `w`: no other worker polls.
    bool only_poller(std::size_t w) const noexcept { return polling_.load() == (slots_[w].polling ? 1u : 0u); }

    // Any thread: a sleeping worker, its mark cleared (the caller wakes it),
    // taken in turn from one call to the next; -1 when none sleeps.
    std::ptrdiff_t take_sleeper() noexcept;

private:
    struct slot {
        bool polling = false;            // its own thread only
        std::atomic<bool> asleep{false};
    };
    std::unique_ptr<slot[]> slots_;
    std::size_t size_;
    std::atomic<unsigned> polling_{0};   // workers with polling set
    std::atomic<unsigned> sleepers_{0};  // workers with asleep set
    std::atomic<std::size_t> next_{0};   // where the search starts, in turn
};

}  // namespace velmora_detail

#endif
