// What an open spool holds, shared by its rooms: spool.cpp (open, close,
// the pending removals), spool_commit.cpp (the group commit) and
// spool_store.cpp (the statements).
#ifndef VELMORA_DISPATCH_SPOOL_STATE_H
#define VELMORA_DISPATCH_SPOOL_STATE_H

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "dispatch/spool.h"
#include "dispatch/spool_directory.h"
#include "dispatch/spool_log.h"
#include "dispatch/spool_store.h"

namespace velmora_detail {

using steady = std::chrono::steady_clock;

// A write's hand-off between the commit's leader and its follower.
enum : int { st_wait = 0, st_lead = 1, st_done = 2, st_sleep = 3 };

struct spool::write_op {
    enum class kind { insert, flush, read, expire, checkpoint, verify };
    kind what;
    spool_record* record = nullptr;            // insert
    bool logged = false;                       // insert: from the log, with its id, counted already
    std::int64_t after = 0;                    // read
    std::size_t limit = 0, max_bytes = 0;      // read
    std::vector<spool_record>* out = nullptr;  // read
    bool complete = false;                     // read: nothing stored after what it returned
    std::int64_t cutoff = 0;                   // expire
    std::vector<std::int64_t>* expired = nullptr;
    spool_status result = spool_status::failed;
    std::atomic<int> state{st_wait};

    explicit write_op(kind k) : what(k) {}
};

struct spool::state {
    // Declared first, destroyed last: the lock outlives the connection.
    spool_dir::dir_lock lock;
    spool_settings settings;
    std::string db_path;
    pid_t owner = ::getpid();

    // The one connection, used only by the thread leading a commit (or by
    // open and close).
    spool_sql::db_ptr db;
    spool_sql::stmt_ptr begin, commit, rollback, insert, attempt, read, read_one, delete_range;
    // The greatest id ever given out (by a commit, or with process
    // durability by an append to the log, under its lock).
    std::atomic<std::int64_t> last_id{0};
    // Process durability: the log the inserts go to (spool_log.h), and the
    // greatest id whose event is in the database or never will be (below
    // the first id the log still holds, after a move); removals and attempt
    // counts of greater ids wait for the next move.  `log_behind`: the last
    // move failed, so the database lacks events the log holds.
    spool_log log;
    std::int64_t in_db_through = std::numeric_limits<std::int64_t>::max();
    bool log_behind = false;
    std::uint64_t disk = 0;         // disk_cost() of the rows stored
    std::int64_t oldest_ms = 0;     // no row was submitted before this (a lower bound)
    int wal_frames = 0;             // frames in the WAL after the last commit
    bool synced = false;            // synchronous=FULL now (power durability only)
    bool removal_failing = false;   // a failed removal (or move of the log) was reported
    bool remake_failing = false;    // the database is gone and could not be made again (said)
    std::pair<dev_t, ino_t> file{}; // the database file's identity
    std::atomic<bool> interrupted{false};
    // How long the recent commits took (nanoseconds, smoothed): followers
    // spin only while it is short.
    std::atomic<std::int64_t> commit_ns{0};

    // Writes waiting for a commit; the one in front leads it.
    std::mutex queue_mu;
    std::deque<write_op*> queue;
    bool leader_active = false;

    // What remove() and record_attempt() left for the next transaction.
    mutable std::mutex pending_mu;
    std::vector<std::int64_t> removals;
    std::unordered_set<std::int64_t> removing;  // never read again (removals + given up)
    std::map<std::int64_t, std::pair<std::int32_t, std::int64_t>> attempts;

    ~state() {
        if (::getpid() != owner) {
            // A forked child leaves the parent's connection alone: closing
            // it would write to the parent's files.
            for (spool_sql::stmt_ptr* s : {&begin, &commit, &rollback, &insert, &attempt, &read, &read_one,
                                &delete_range})
                (void)s->release();
            (void)db.release();
        }
    }
};

// What a record counts in bytes(): its body, its forward_ip and the row's overhead.
inline std::uint64_t stored_size(const spool_record& r) noexcept {
    return r.body.size() + (r.has_forward_ip ? r.forward_ip.size() : 0) + spool_row_overhead;
}

namespace spool_sql {

enum class open_outcome { ok, unreadable, failed };

// Opens the connection on the state's db_path and everything it needs
// (statements, the last id, the totals); on failure, `why` says what went
// wrong and everything is closed again.
open_outcome open_database(spool::state& s, bool power, std::uint64_t& count, std::uint64_t& bytes, db_error& why);
// After open_database() met a damaged page inside the table: the totals of
// the rows that can still be read, one pass.
void count_readable(spool::state& s, std::uint64_t& count, std::uint64_t& bytes);
// At open: the log's records whose ids the database lacks, into it, in one
// transaction, added to the totals; false with `why` set.
bool replay(spool::state& s, const std::vector<spool_record>& records, std::uint64_t& count, std::uint64_t& bytes,
            db_error& why);

}  // namespace spool_sql
}  // namespace velmora_detail

#endif
