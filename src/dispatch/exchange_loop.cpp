#include "exchange_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace velmora_detail {

namespace {

// Tags of the loop's own descriptors; a machine's tag is its slot index
// (below 2^32 - 2) and the slot's sequence number.
constexpr std::uint64_t wake_tag = 0xFFFFFFFFu;
constexpr std::uint64_t cancel_tag = 0xFFFFFFFEu;

constexpr int batch = 256;

}  // namespace

// The owning thread's hold of the step lock for one call; nested calls (an
// add() from a completion, cancel_all() inside run()) find it held.
class exchange_loop::step_lock {
public:
    explicit step_lock(exchange_loop& l) noexcept : loop_(l), owner_(!l.stepping_) { take(); }
    ~step_lock() { give(); }
    step_lock(const step_lock&) = delete;
    step_lock& operator=(const step_lock&) = delete;
    // Around the wait, where a fork may find the loop.
    void give() noexcept {
        if (!owner_ || !loop_.stepping_) return;
        loop_.stepping_ = false;
        loop_.step_mu_.unlock();
    }
    void take() noexcept {
        if (!owner_ || loop_.stepping_) return;
        loop_.step_mu_.lock();
        loop_.stepping_ = true;
    }

private:
    exchange_loop& loop_;
    const bool owner_;
};

exchange_loop::exchange_loop(int cancel_fd) : cancel_fd_(cancel_fd) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int err = wake_fd_ < 0 ? errno : 0;
    if (err == 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = wake_tag;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) err = errno;
    }
    if (err == 0 && cancel_fd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = cancel_tag;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, cancel_fd_, &ev) != 0) err = errno;
    }
    if (err != 0) {
        if (wake_fd_ >= 0) ::close(wake_fd_);
        ::close(epoll_fd_);
        throw std::system_error(err, std::generic_category(), "exchange_loop");
    }
}

exchange_loop::~exchange_loop() {
    cancel_all();
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

std::uint64_t exchange_loop::tag(std::uint32_t index) const noexcept {
    return static_cast<std::uint64_t>(slots_[index].seq) << 32 | index;
}

void exchange_loop::add(std::unique_ptr<exchange_machine> m, completion done) {
    step_lock hold(*this);
    std::uint32_t index;
    if (free_.empty()) {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        index = free_.back();
        free_.pop_back();
    }
    slot& s = slots_[index];
    s.machine = std::move(m);
    s.done = std::move(done);
    ++s.seq;
    s.registered = false;
    s.ready = 0;
    s.timer = {};
    ++live_;
    if (cancelling_) {
        s.machine->abort(ECANCELED);
    } else {
        s.machine->start(clock::now());
    }
    settle(index);
}

// After a machine moved: its socket in the epoll set, its deadline in the
// heap; once it has ended, closed, and its completion due.
void exchange_loop::settle(std::uint32_t index) {
    slot& s = slots_[index];
    exchange_machine& m = *s.machine;
    if (m.done()) {
        // The close takes the socket out of the set.  Were a forked child
        // still to hold it, its entry would stay there until the child closes
        // it: edge-triggered, it reports a few edges at most, each dropped for
        // its tag.
        s.registered = false;
        s.ready = 0;
        m.close();
        finished_.push_back(index);
        return;
    }
    const exchange_wait& w = m.wait();
    if (!s.registered) {
        // Both directions at once, edge-triggered: no epoll_ctl when the
        // machine turns from sending to waiting for the reply.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.u64 = tag(index);
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, w.fd, &ev) != 0) {
            // Cannot be waited for (ENOMEM, ENOSPC): the step fails with it.
            m.abort(errno);
            return settle(index);
        }
        s.registered = true;
    }
    if (w.deadline != s.timer) {
        s.timer = w.deadline;
        push_timer(index);
    }
}

// The readiness reported for a machine, given to it as far as it waits for
// it.  An edge is reported once: what it does not wait for now (the reply's
// bytes while it still sends) is kept until it does.  A machine given a
// readiness makes its system call until EAGAIN or it moves on, so the next
// edge comes.
void exchange_loop::step(std::uint32_t index, clock::time_point now) {
    slot& s = slots_[index];
    exchange_machine& m = *s.machine;
    for (;;) {
        const std::uint32_t due = s.ready & (m.wait().events | EPOLLERR | EPOLLHUP);
        if (m.done() || due == 0) break;
        s.ready &= ~due;
        m.on_ready(due, now);
    }
    settle(index);
}

void exchange_loop::push_timer(std::uint32_t index) {
    timers_.push_back({slots_[index].timer, index, slots_[index].seq});
    std::push_heap(timers_.begin(), timers_.end(), later{});
    // Entries of machines that moved on or ended stay until they come up;
    // when they outnumber the live ones, they go at once.
    if (timers_.size() > 64 + 4 * live_) compact_timers();
}

void exchange_loop::compact_timers() {
    auto stale = [this](const timer_entry& e) {
        const slot& s = slots_[e.index];
        return !s.machine || s.seq != e.seq || s.machine->done() || s.timer != e.deadline;
    };
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), stale), timers_.end());
    std::make_heap(timers_.begin(), timers_.end(), later{});
}

void exchange_loop::complete(std::uint32_t index) {
    slot& s = slots_[index];
    std::unique_ptr<exchange_machine> m = std::move(s.machine);
    completion done = std::move(s.done);
    s.done = nullptr;
    free_.push_back(index);
    --live_;
    // The slot may be reused by an add() from the completion.
    if (done) done(*m);
}

void exchange_loop::run_finished() {
    std::vector<std::uint32_t> now_due;
    now_due.swap(finished_);
    for (std::uint32_t index : now_due) complete(index);
    // Keep the capacity for the next round when nothing was added meanwhile.
    if (finished_.empty()) {
        now_due.clear();
        finished_.swap(now_due);
    }
}

void exchange_loop::expire(clock::time_point now) {
    while (!timers_.empty() && timers_.front().deadline <= now) {
        std::pop_heap(timers_.begin(), timers_.end(), later{});
        timer_entry e = timers_.back();
        timers_.pop_back();
        slot& s = slots_[e.index];
        if (!s.machine || s.seq != e.seq || s.machine->done() || s.timer != e.deadline) continue;
        s.machine->on_timeout(now);
        settle(e.index);
    }
}

void exchange_loop::wake() noexcept {
    std::uint64_t one = 1;
    // A full counter (never in practice) is still readable: the wake stands.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

exchange_loop::run_end exchange_loop::run(clock::time_point deadline) { return drive(deadline, false); }

exchange_loop::run_end exchange_loop::drain(clock::time_point deadline) { return drive(deadline, true); }

exchange_loop::run_end exchange_loop::drive(clock::time_point deadline, bool until_idle) {
    epoll_event events[batch];
    step_lock hold(*this);
    return_soon_ = false;
    for (;;) {
        run_finished();
        if (return_soon_) {
            return_soon_ = false;
            return run_end::woken;
        }
        if (until_idle && live_ == 0) return run_end::idle;
        clock::time_point now = clock::now();
        int wait_ms = 0;
        if (finished_.empty()) {
            clock::time_point next = deadline;
            if (!timers_.empty() && timers_.front().deadline < next) next = timers_.front().deadline;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            wait_ms = left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        hold.give();
        int n = ::epoll_wait(epoll_fd_, events, batch, wait_ms);
        hold.take();
        if (n < 0) {
            n = 0;
            // A signal: the wait resumes below with the time left.  Anything
            // else is a broken loop: every exchange fails with it.
            if (errno != EINTR) {
                int err = errno;
                for (std::uint32_t i = 0; i < slots_.size(); ++i) {
                    if (slots_[i].machine && !slots_[i].machine->done()) {
                        slots_[i].machine->abort(err);
                        settle(i);
                    }
                }
            }
        }
        now = clock::now();
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            std::uint64_t t = events[i].data.u64;
            if (t == wake_tag) {
                std::uint64_t count;
                while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
                }
                woken = true;
                continue;
            }
            if (t == cancel_tag) {
                cancel_all();
                return run_end::cancelled;
            }
            auto index = static_cast<std::uint32_t>(t);
            auto seq = static_cast<std::uint32_t>(t >> 32);
            if (index >= slots_.size()) continue;
            slot& s = slots_[index];
            // An event fetched for a machine that ended earlier in this batch.
            if (!s.machine || s.seq != seq || s.machine->done()) continue;
            s.ready |= events[i].events;
            step(index, now);
        }
        expire(now);
        if (woken || now >= deadline) {
            run_finished();
            const bool asked = return_soon_;
            return_soon_ = false;
            return woken || asked ? run_end::woken : run_end::deadline;
        }
    }
}

void exchange_loop::cancel_all() {
    step_lock hold(*this);
    cancelling_ = true;
    for (;;) {
        for (std::uint32_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].machine && !slots_[i].machine->done()) {
                slots_[i].machine->abort(ECANCELED);
                settle(i);
            }
        }
        if (finished_.empty()) break;
        run_finished();
    }
    cancelling_ = false;
}

void exchange_loop::close_in_child() noexcept {
    for (const slot& s : slots_)
        if (s.machine && s.machine->wait().fd >= 0) ::close(s.machine->wait().fd);
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

}  // namespace velmora_detail
