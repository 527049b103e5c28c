// The group commit: writes from concurrent threads queue, the one in front
// leads the commit of those behind it, the others sleep on a futex until it
// is done (or hands them the lead).  A commit led by an insert holds
// inserts only; flush() passes carry the removals and run the checkpoints.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <utility>

#include "dispatch/spool_state.h"

namespace velmora_detail {
using namespace spool_sql;

namespace {

// Writes queued while a commit runs join the next one; this many at most,
// so that one transaction stays short.
constexpr std::size_t max_batch = 1024;
// A flush commits at most this many removals (and as many attempt counts)
// in one transaction: the inserts queued meanwhile go between two.
constexpr std::size_t removal_chunk = 16;

void futex_wait(std::atomic<int>& a, int v) noexcept {
    // A spurious or interrupted return is fine: the caller looks again.
    ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<int>& a) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
// Waits until `st` is lead or done.  No deadline: a commit always ends (an
// I/O error included), and the leader hands on or finishes every op it took.
// A follower spins while the commits it waits for are short (about what
// waking a sleeper costs), for up to 1.5 times their recent length and at
// most max_spin; behind longer ones (synced, or carrying removals) it
// sleeps at once.  Measured under 8 x 2,000 submits/s: spinning a fixed
// 50 us took a fifth of the spool's CPU, sleeping at once cost some 10 us
// of the median with process durability and nothing with power.
constexpr auto max_spin = std::chrono::microseconds(50);
int await_state(std::atomic<int>& st, std::int64_t commit_ns) noexcept {
    if (commit_ns < std::chrono::nanoseconds(max_spin).count()) {
        const auto until = steady::now() + std::chrono::nanoseconds(commit_ns + commit_ns / 2);
        for (int i = 0;; ++i) {
            int v = st.load(std::memory_order_acquire);
            if (v != st_wait) return v;
            if ((i & 63) == 0 && steady::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    for (;;) {
        int v = st_wait;
        if (st.compare_exchange_strong(v, st_sleep, std::memory_order_acq_rel)) v = st_sleep;
        if (v != st_wait && v != st_sleep) return v;
        futex_wait(st, st_sleep);
    }
}
void set_state(std::atomic<int>& st, int v) noexcept {
    if (st.exchange(v, std::memory_order_acq_rel) == st_sleep) futex_wake(st);
}

}  // namespace

void spool::take_pending(state& s, removal_list& removals, attempt_list& attempts, std::size_t limit) {
    std::lock_guard<std::mutex> g(s.pending_mu);
    if (s.removals.size() <= limit) {
        removals.swap(s.removals);
    } else {
        // The oldest first; the rest wait for the next pass.
        removals.assign(s.removals.begin(), s.removals.begin() + static_cast<std::ptrdiff_t>(limit));
        s.removals.erase(s.removals.begin(), s.removals.begin() + static_cast<std::ptrdiff_t>(limit));
    }
    if (s.attempts.size() <= limit) {
        attempts.swap(s.attempts);
    } else {
        auto end = s.attempts.begin();
        std::advance(end, static_cast<std::ptrdiff_t>(limit));
        attempts.insert(s.attempts.begin(), end);
        s.attempts.erase(s.attempts.begin(), end);
    }
}

void spool::give_back_pending(state& s, const removal_list& removals, const attempt_list& attempts) {
    if (removals.empty() && attempts.empty()) return;
    std::lock_guard<std::mutex> g(s.pending_mu);
    s.removals.insert(s.removals.end(), removals.begin(), removals.end());
    for (const auto& [id, a] : attempts) s.attempts.emplace(id, a);
}

bool spool::first_write_failure(state& s) {
    std::lock_guard<std::mutex> g(s.pending_mu);
    return !std::exchange(s.removal_failing, true);
}

spool_status spool::write(write_op& op) {
    state& s = *state_;
    {
        std::unique_lock<std::mutex> lk(s.queue_mu);
        s.queue.push_back(&op);
        if (!s.leader_active) {
            s.leader_active = true;
            lk.unlock();
            lead(op);
            return op.result;
        }
    }
    if (await_state(op.state, s.commit_ns.load(std::memory_order_relaxed)) == st_lead) lead(op);
    return op.result;
}

// Runs the commit for `first` (in front of the queue) and what queued behind
// it, then hands the lead to the next op in the queue, if any.
void spool::lead(write_op& first) {
    if (write_op* next = lead_once(first)) set_state(next->state, st_lead);  // it waits for this: alive
}

// The commit itself; returns the op now in front, or null with the lead
// given up.
spool::write_op* spool::lead_once(write_op& first) {
    state& s = *state_;
    using kind = write_op::kind;
    std::vector<write_op*> batch{&first};
    // A submitting thread leads a commit of inserts alone: reads, removals,
    // attempt counts and checkpoints are the workers' and the housekeeping's,
    // led on their own threads.  Only a flush carries the removals and
    // checkpoints (a worker may read with the dispatcher's lock held).
    const bool keeper = first.what == kind::flush;
    auto joins = [&](const write_op* w) {
        return w->what == kind::insert || (w->what == kind::read && first.what != kind::insert) ||
               (w->what == kind::flush && keeper);
    };
    bool waiting = false;  // ops queued behind this batch
    {
        std::lock_guard<std::mutex> g(s.queue_mu);
        // Expiry, a whole checkpoint and the check of the file run alone.
        auto alone = [](const write_op* w) {
            return w->what == kind::expire || w->what == kind::checkpoint || w->what == kind::verify;
        };
        if (!alone(&first))
            for (auto it = s.queue.begin() + 1; it != s.queue.end() && batch.size() < max_batch; ++it) {
                if (alone(*it) || !joins(*it)) break;
                batch.push_back(*it);
            }
    }
    {
        sqlite_section guard;
        // What the log holds goes into the database first, so that these
        // see every stored event.
        if (first.what == kind::verify) {
            fold_log();
            run_verify(first);
        } else if (first.what == kind::expire) {
            fold_log();
            run_expire(first);
        } else if (first.what == kind::checkpoint) {
            fold_log();
            first.result = checkpoint_now() ? spool_status::ok : spool_status::failed;
        } else {
            const auto began = steady::now();
            run_batch(batch, keeper ? removal_chunk : 0);
            // What followers wait for, smoothed over some eight commits.
            const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - began).count();
            const std::int64_t was = s.commit_ns.load(std::memory_order_relaxed);
            s.commit_ns.store(was + (took - was) / 8, std::memory_order_relaxed);
        }
    }
    {
        std::lock_guard<std::mutex> g(s.queue_mu);
        for (std::size_t i = 0; i < batch.size(); ++i) s.queue.pop_front();
        waiting = !s.queue.empty();
    }
    // Popped, each waiter's op stays alive until it sees `done`.
    for (write_op* w : batch)
        if (w != &first) set_state(w->state, st_done);
    // Still the leader, between two commits: nobody else uses the connection.
    // A checkpoint waits for a moment no write is queued behind it, unless
    // the WAL has grown to twice its mark.  When no flush got a turn while
    // inserts went on (a starved CPU), the inserting leader checkpoints once
    // the WAL holds half its allowance, so the spool on disk keeps its bound.
    const int mark = checkpoint_frames(s.settings.max_bytes);
    const bool due = keeper ? s.wal_frames >= mark && (!waiting || s.wal_frames >= 2 * mark)
                            : s.wal_frames >= checkpoint_frames_at_most(s.settings.max_bytes);
    if (due && !s.interrupted.load()) {
        sqlite_section guard;
        checkpoint_now();
    }
    std::lock_guard<std::mutex> g(s.queue_mu);
    if (s.queue.empty()) {
        s.leader_active = false;
        return nullptr;
    }
    return s.queue.front();
}

void spool::run_batch(const std::vector<write_op*>& batch, std::size_t removals_at_most) {
    state& s = *state_;
    using kind = write_op::kind;
    std::vector<write_op*> writes;
    for (write_op* w : batch)
        if (w->what == kind::insert) writes.push_back(w);
    // With power durability, a commit holding inserts is synced; removals
    // and attempt counts alone are not (losing them to a power cut only
    // means a duplicate), and reach the disk with the next synced commit.
    const bool sync = s.settings.power && !writes.empty();
    if (s.settings.power && sync != s.synced &&
        sqlite3_exec(s.db.get(), sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr,
                     nullptr) == SQLITE_OK)
        s.synced = sync;
    // The log's records first, in a transaction of their own; when that
    // fails, no removal may run (it would pass over the events not moved).
    const bool folded = fold_log();
    if (!folded) removals_at_most = 0;
    removal_list removals;
    attempt_list attempts;
    if (removals_at_most > 0) take_pending(s, removals, attempts, removals_at_most);
    if (s.log.on()) hold_back_logged(removals, attempts);
    db_error why;
    bool removed = true;
    if (!commit_batch(writes, removals, attempts, why)) {
        if (writes.size() == 1 && removals.empty() && attempts.empty()) {
            insert_failed(*writes[0], why);
        } else {
            // Each part alone, so that what cannot be done fails alone.
            for (write_op* w : writes) {
                db_error alone;
                if (!commit_batch({w}, {}, {}, alone)) insert_failed(*w, alone);
            }
            if (writes.empty() || !commit_batch({}, removals, attempts, why)) {
                removals_failed(removals, attempts, why);
                removed = false;
            }
        }
    }
    for (write_op* w : batch) {
        if (w->what == kind::read) run_read(*w);
        if (w->what == kind::flush) w->result = removed && folded ? spool_status::ok : spool_status::failed;
    }
}

bool spool::verify() {
    write_op op(write_op::kind::verify);
    write(op);
    return op.result == spool_status::ok;
}

spool_status spool::insert(spool_record& r) {
    if (state_->log.on()) {
        spool_record* one = &r;
        return append(&one, 1)[0];
    }
    write_op op(write_op::kind::insert);
    op.record = &r;
    return write(op);
}

std::vector<spool_status> spool::insert_all(std::vector<spool_record>& rs) {
    state& s = *state_;
    if (s.log.on()) {
        std::vector<spool_record*> all;
        all.reserve(rs.size());
        for (auto& r : rs) all.push_back(&r);
        return append(all.data(), all.size());
    }
    std::deque<write_op> ops;
    for (auto& r : rs) {
        ops.emplace_back(write_op::kind::insert);
        ops.back().record = &r;
    }
    bool leader = false;
    {
        std::lock_guard<std::mutex> g(s.queue_mu);
        for (auto& op : ops) s.queue.push_back(&op);
        if (!ops.empty() && !s.leader_active) leader = s.leader_active = true;
    }
    // In queue order: each op is done by the commit that carried it, or is
    // handed the lead (then this thread leads the commit of what follows).
    for (std::size_t i = 0; i < ops.size(); ++i)
        if ((i == 0 && leader) || await_state(ops[i].state, s.commit_ns.load(std::memory_order_relaxed)) == st_lead)
            lead(ops[i]);
    std::vector<spool_status> out;
    out.reserve(ops.size());
    for (const auto& op : ops) out.push_back(op.result);
    return out;
}

std::vector<spool_record> spool::read(std::int64_t after, std::size_t limit, std::size_t max_bytes,
                                     bool* complete) {
    std::vector<spool_record> out;
    if (complete) *complete = false;
    if (limit == 0) return out;
    write_op op(write_op::kind::read);
    op.after = after;
    op.limit = limit;
    op.max_bytes = max_bytes;
    op.out = &out;
    write(op);
    if (complete) *complete = op.complete;
    return out;
}

std::vector<std::int64_t> spool::expire(std::int64_t cutoff_ms) {
    std::vector<std::int64_t> ids;
    write_op op(write_op::kind::expire);
    op.cutoff = cutoff_ms;
    op.expired = &ids;
    write(op);
    return ids;
}

bool spool::flush() {
    // In passes of removal_chunk, each queued behind the writes that came
    // meanwhile, so that no insert waits for many removals; as many passes
    // as what is pending now needs.
    std::size_t passes;
    {
        std::lock_guard<std::mutex> g(state_->pending_mu);
        passes = std::max(state_->removals.size(), state_->attempts.size()) / removal_chunk + 1;
    }
    for (std::size_t pass = 1;; ++pass) {
        write_op op(write_op::kind::flush);
        write(op);
        std::lock_guard<std::mutex> g(state_->pending_mu);
        const bool left = !state_->removals.empty() || !state_->attempts.empty();
        if (!left || op.result != spool_status::ok || pass >= passes) return !left || op.result == spool_status::ok;
    }
}

void spool::checkpoint() {
    // What removals wait for goes first, so that the WAL copied holds them.
    flush();
    write_op op(write_op::kind::checkpoint);
    write(op);
}

// Process durability: the records get their ids, are held to the bounds
// and counted, and are appended in one write(), all under the log's lock,
// so that the log's order is the ids' order.
std::vector<spool_status> spool::append(spool_record* const* rs, std::size_t n) {
    state& s = *state_;
    std::vector<spool_status> out(n, spool_status::full);
    std::string bytes;
    std::uint64_t logged;
    {
        std::lock_guard<std::mutex> g(s.log.mu);
        const std::uint64_t held = bytes_.load(std::memory_order_relaxed);
        const std::uint64_t on_disk = disk_.load(std::memory_order_relaxed);
        const std::uint64_t limit = disk_limit();
        std::uint64_t added_bytes = 0, added_disk = 0, added = 0;
        std::int64_t id = s.last_id.load(), first = 0;
        for (std::size_t i = 0; i < n; ++i) {
            spool_record& r = *rs[i];
            const std::uint64_t size = stored_size(r);
            if (held + added_bytes + size > s.settings.max_bytes || on_disk + added_disk + disk_cost(size) > limit) {
                r.id = 0;
                continue;
            }
            r.id = ++id;
            if (first == 0) first = r.id;
            log_encode(r, bytes);
            out[i] = spool_status::ok;
            added_bytes += size;
            added_disk += disk_cost(size);
            ++added;
        }
        if (added == 0) return out;
        s.last_id.store(id);  // given out either way: never given twice
        if (const int e = s.log.append(bytes, first)) {
            // Nothing of it was written.
            const bool full = e == ENOSPC || e == EDQUOT || e == EFBIG;
            for (std::size_t i = 0; i < n; ++i) {
                if (out[i] == spool_status::ok) out[i] = full ? spool_status::full : spool_status::failed;
                rs[i]->id = 0;
            }
            if (!full) spool_print(s.settings, "Spool Error:" + s.log.active_path() + ": " + spool_dir::system_text(e));
            return out;
        }
        {
            std::lock_guard<std::mutex> p(s.pending_mu);
            count_.fetch_add(added, std::memory_order_relaxed);
            bytes_.fetch_add(added_bytes, std::memory_order_relaxed);
            disk_.fetch_add(added_disk, std::memory_order_relaxed);
            set_unended();
        }
        logged = s.log.size_locked();
    }
    // No flush got a turn while the log grew to its share (a starved CPU):
    // this thread moves it, so that the files keep their bound.
    if (logged >= log_share(s.settings.max_bytes)) {
        write_op op(write_op::kind::flush);
        write(op);
    }
    return out;
}

bool spool::fold_log() {
    state& s = *state_;
    if (!s.log.on()) return true;
    const int file = s.log.take();
    if (file < 0) {
        s.log_behind = false;
        return true;
    }
    std::string error;
    std::vector<spool_record> records = s.log.records(file, error);
    bool ok = error.empty();
    // Events that ended before their move need no row.
    std::vector<write_op*> writes;
    std::deque<write_op> ops;
    std::uint64_t ended = 0, ended_bytes = 0, ended_disk = 0;
    if (ok) {
        std::lock_guard<std::mutex> g(s.pending_mu);
        for (auto& r : records) {
            if (s.removing.count(r.id) != 0) {
                const std::uint64_t size = stored_size(r);
                ++ended;
                ended_bytes += size;
                ended_disk += disk_cost(size);
                continue;
            }
            ops.emplace_back(write_op::kind::insert);
            ops.back().record = &r;
            ops.back().logged = true;
            writes.push_back(&ops.back());
        }
    }
    db_error why;
    if (ok && !commit_batch(writes, {}, {}, why)) {
        ok = false;
        error = "Spool Error:" + s.db_path + ": " + why.text;
    }
    // Emptied once its records are in the database; a file that cannot be
    // emptied is moved again (what is in the database already is ignored).
    if (ok) ok = s.log.clear(file, error);
    if (ok) {
        // Every id below the other file's first is in the database now, or ended.
        const std::int64_t other = s.log.first_id_besides(file);
        s.in_db_through = other != 0 ? other - 1 : std::max(s.in_db_through, records.empty() ? 0 : records.back().id);
        std::lock_guard<std::mutex> g(s.pending_mu);
        if (ended > 0) {
            // Their removals, still queued, find no row: the totals go down here.
            count_.fetch_sub(ended, std::memory_order_relaxed);
            bytes_.fetch_sub(ended_bytes, std::memory_order_relaxed);
            disk_.fetch_sub(ended_disk, std::memory_order_relaxed);
            set_unended();
        }
        if (!writes.empty()) s.removal_failing = false;
    } else if (first_write_failure(s)) {
        // The events stay in the log.
        spool_print(s.settings, error);
    }
    s.log_behind = !ok;
    return ok;
}

void spool::hold_back_logged(removal_list& removals, attempt_list& attempts) {
    state& s = *state_;
    // An id never given out is no event's: its removal is let through (and ignored).
    const std::int64_t through = s.in_db_through, given = s.last_id.load();
    auto waits = [&](std::int64_t id) { return id > through && id <= given; };
    auto later = std::stable_partition(removals.begin(), removals.end(), [&](std::int64_t id) { return !waits(id); });
    removal_list wait(later, removals.end());
    removals.erase(later, removals.end());
    attempt_list wait_attempts(attempts.upper_bound(through), attempts.upper_bound(given));
    attempts.erase(attempts.upper_bound(through), attempts.upper_bound(given));
    give_back_pending(s, wait, wait_attempts);
}

}  // namespace velmora_detail
