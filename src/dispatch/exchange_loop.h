// Many exchanges at once on one thread: one epoll instance drives any
// number of exchange_machines, with their deadlines in one min-heap.
//
// Contract:
//  - Threads: a loop belongs to the thread that calls run(); add(),
//    cancel_all(), in_flight() and the destructor are called on that thread
//    only (from completions too).  wake() alone may be called from any
//    thread, or a signal handler.  The loop starts no thread of its own.
//  - Ownership: add() takes the machine; the loop starts it, drives it, and
//    once it has ended removes its socket from the poll set, closes it (the
//    machine's close: TLS close_notify, the abortive close after a reply),
//    then calls its completion with the machine (outcome, reply bytes), then
//    destroys it.  Completions run only inside run() and cancel_all(), never
//    inside add(), and may add() new exchanges.
//  - Deadlines: each machine's own (10 s a step for the library's exchanges);
//    a machine past its deadline ends failed with ETIMEDOUT, as the blocking
//    exchange does.  run() itself returns by its own deadline, resuming its
//    wait after signals with the time left.
//  - Cancellation: cancel_all(), or the cancel descriptor given to the
//    constructor turning readable, ends every exchange under way as
//    failed_step::cancelled and closes its descriptor.
//  - Descriptors: the loop holds two (epoll, an eventfd for wake()) plus one
//    socket per exchange under way; all close-on-exec.  The loop sets no cap
//    of its own: the caller bounds what it adds (max_in_flight, well below
//    RLIMIT_NOFILE).  Running out anyway (EMFILE, ENFILE at socket(),
//    EADDRNOTAVAIL at connect()) ends that exchange at once with an outcome
//    is_transient() recognises, its completion in the next run(); nothing
//    waits and nothing leaks.  A forked child must not use its parent's loop;
//    it closes the loop's descriptors with close_in_child().
//  - fork(): the owning thread steps (add(), run() but for its wait,
//    cancel_all()) under the loop's step lock, which the fork handlers take
//    with lock_for_fork(), so the child finds the loop's memory whole and no
//    worker inside OpenSSL.
//  - Cost: per exchange, the machine and its completion, and one epoll_ctl:
//    its socket joins the set once, edge-triggered for both directions, and
//    leaves it with its close; the deadline heap holds a few entries per
//    exchange (stale ones are dropped once they outnumber the live ones).
#ifndef VELMORA_EXCHANGE_LOOP_H
#define VELMORA_EXCHANGE_LOOP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "delivery/exchange_machine.h"

namespace velmora_detail {

class exchange_loop {
public:
    using clock = std::chrono::steady_clock;
    using completion = std::function<void(exchange_machine&)>;

    // What ended a run().
    enum class run_end {
        idle,       // drain(): no exchange under way
        deadline,   // run()'s deadline passed
        woken,      // wake() was called
        cancelled,  // the cancel descriptor was readable: every exchange ended cancelled
    };

    // `cancel_fd` (not owned; -1: none) is watched while run() waits: once
    // readable, every exchange is cancelled.  Throws std::system_error when
    // the epoll instance or the eventfd cannot be made.
    explicit exchange_loop(int cancel_fd = -1);
    // Cancels what is still under way (completions run) and closes the loop's descriptors.
    ~exchange_loop();
    exchange_loop(const exchange_loop&) = delete;
    exchange_loop& operator=(const exchange_loop&) = delete;

    // Takes `m` and starts it now; `done` is called once it has ended.
    void add(std::unique_ptr<exchange_machine> m, completion done);

    // Drives the exchanges until `deadline`, a wake() or a cancellation,
    // waiting on even when none is under way; completions run in here.
    run_end run(clock::time_point deadline);

    // As run(), and also returns idle once no exchange is under way.
    run_end drain(clock::time_point deadline);

    // Makes the current or next run() return woken.  Thread- and
    // async-signal-safe.
    void wake() noexcept;

    // From a completion, on the owning thread: the run() it runs in returns
    // woken once the completions of this round have run, without the system
    // calls of wake().  Outside run() (cancel_all()) it does nothing.
    void return_after_completions() noexcept { return_soon_ = true; }

    // Ends every exchange under way as cancelled (completions run, sockets
    // closed), those its completions add too.
    void cancel_all();

    // Exchanges added and not yet completed.
    std::size_t in_flight() const noexcept { return live_; }

    // The fork handlers' calls: lock_for_fork() waits until the owning thread
    // is between two steps and holds it there; unlock_after_fork() lets it go.
    void lock_for_fork() noexcept { step_mu_.lock(); }
    void unlock_after_fork() noexcept { step_mu_.unlock(); }
    // In a forked child, with the step lock held: closes the socket of every
    // exchange under way (no TLS close_notify, which would write on the
    // parent's connection), the epoll instance and the wake eventfd, and
    // frees nothing.  The loop is never used again.
    void close_in_child() noexcept;

private:
    class step_lock;
    struct slot {
        std::unique_ptr<exchange_machine> machine;
        completion done;
        std::uint32_t seq = 0;         // tells a reused slot from its former machine
        bool registered = false;       // its socket is in the epoll set
        std::uint32_t ready = 0;       // readiness reported and not yet given to the machine
        clock::time_point timer{};     // the deadline a heap entry was pushed for
    };
    struct timer_entry {
        clock::time_point deadline;
        std::uint32_t index;
        std::uint32_t seq;
    };
    struct later {
        bool operator()(const timer_entry& a, const timer_entry& b) const noexcept {
            return a.deadline > b.deadline;
        }
    };

    run_end drive(clock::time_point deadline, bool until_idle);
    void settle(std::uint32_t index);
    void step(std::uint32_t index, clock::time_point now);
    void complete(std::uint32_t index);
    void run_finished();
    void expire(clock::time_point now);
    void push_timer(std::uint32_t index);
    void compact_timers();
    std::uint64_t tag(std::uint32_t index) const noexcept;

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int cancel_fd_ = -1;
    std::vector<slot> slots_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> finished_;  // ended, completion not yet run
    std::vector<timer_entry> timers_;      // min-heap on deadline; stale entries skipped
    std::size_t live_ = 0;
    bool cancelling_ = false;
    bool return_soon_ = false;  // return_after_completions() was called in this run()
    std::mutex step_mu_;
    bool stepping_ = false;  // the owning thread holds step_mu_ (its own flag)
};

}  // namespace velmora_detail

#endif
