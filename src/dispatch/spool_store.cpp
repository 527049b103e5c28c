// The spool's statements over its one connection: opening the database
// (and what makes it unreadable), the transaction of a batch, reads that
// pass over damaged pages, expiry, checkpoints, and making a removed
// database again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include "dispatch/spool_state.h"

namespace velmora_detail {
using namespace spool_sql;
using namespace spool_dir;

namespace spool_sql {

std::atomic<unsigned> fork_guard{0};
thread_local int step_errno = 0;

namespace {

// How long open() waits for a lock held by another process (a sqlite3
// shell with the database open, say) before failing.
constexpr int busy_timeout_ms = 2000;
// disk_cost() in SQL, for open()'s count.
constexpr const char* disk_cost_sql =
    "(CASE WHEN size - 24 <= 1022 THEN 4096 / (4088 / (max(size, 64) - 24)) + 8 "
    "WHEN size - 24 <= 4053 THEN 4096 / max(1, 4088 / (size - 24)) "
    "ELSE (size - 24 + 4091) / 4092 * 4096 END)";

constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS events("
    "id INTEGER PRIMARY KEY, "
    "submitted_ms INTEGER NOT NULL, "
    "attempts INTEGER NOT NULL, "
    "next_attempt_ms INTEGER NOT NULL, "
    "tp INTEGER NOT NULL, "
    "forward_ip TEXT, "
    "size INTEGER NOT NULL, "
    "body BLOB NOT NULL);"
    // Spools of earlier versions had an index by time; it is not kept up.
    "DROP INDEX IF EXISTS events_by_time;";

}  // namespace

std::uint64_t disk_cost(std::uint64_t size) {
    const std::uint64_t cell = (size > spool_row_overhead ? size - spool_row_overhead : 0) + 40;
    const std::uint64_t usable = page_size - 8;
    if (cell <= usable / 4) return page_size / (usable / cell) + 8;  // + interior pages' share
    if (cell <= usable - 35) return page_size / std::max<std::uint64_t>(1, usable / cell);
    return (cell + page_size - 5) / (page_size - 4) * page_size;
}

// Binds `r` under `id` to an insert of every column, in the table's order,
// and runs it.
int insert_row(sqlite3_stmt* st, const spool_record& r, std::int64_t id) {
    int rc;
    // The body's data() is never null, so an empty body is stored as an
    // empty blob, not NULL.
    if ((rc = sqlite3_bind_int64(st, 1, id)) != SQLITE_OK ||
        (rc = sqlite3_bind_int64(st, 2, r.submitted_ms)) != SQLITE_OK ||
        (rc = sqlite3_bind_int(st, 3, r.attempts)) != SQLITE_OK ||
        (rc = sqlite3_bind_int64(st, 4, r.next_attempt_ms)) != SQLITE_OK ||
        (rc = sqlite3_bind_int(st, 5, r.tp)) != SQLITE_OK ||
        (rc = r.has_forward_ip
                  ? sqlite3_bind_text(st, 6, r.forward_ip.data(), static_cast<int>(r.forward_ip.size()), SQLITE_STATIC)
                  : sqlite3_bind_null(st, 6)) != SQLITE_OK ||
        (rc = sqlite3_bind_int64(st, 7, static_cast<std::int64_t>(stored_size(r)))) != SQLITE_OK ||
        (rc = sqlite3_bind_blob64(st, 8, r.body.data(), r.body.size(), SQLITE_STATIC)) != SQLITE_OK)
        return rc;
    return run(st);
}

int connect(const std::string& path, int flags, db_ptr& out) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW, nullptr);
    out.reset(db);
    if (db) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, busy_timeout_ms);
    }
    return rc;
}

spool_record record_of(sqlite3_stmt* row) {
    spool_record r;
    r.id = sqlite3_column_int64(row, 0);
    r.submitted_ms = sqlite3_column_int64(row, 1);
    r.attempts = sqlite3_column_int(row, 2);
    r.next_attempt_ms = sqlite3_column_int64(row, 3);
    r.tp = sqlite3_column_int(row, 4);
    if (sqlite3_column_type(row, 5) != SQLITE_NULL) {
        r.has_forward_ip = true;
        if (const unsigned char* ip = sqlite3_column_text(row, 5))
            r.forward_ip.assign(reinterpret_cast<const char*>(ip),
                                static_cast<std::size_t>(sqlite3_column_bytes(row, 5)));
    }
    if (const void* body = sqlite3_column_blob(row, 6))
        r.body.assign(static_cast<const char*>(body), static_cast<std::size_t>(sqlite3_column_bytes(row, 6)));
    return r;
}

namespace {

// Calls `row` with each readable row whose id is greater than `after`, in
// id order, until it returns false.  Past a damaged page of the table, the
// ids after the last one read are tried one at a time until one reads, and
// the walk goes on from there.  Returns SQLITE_OK, or the first error met
// (SQLITE_CORRUPT when rows were passed over), with its text in `text`.
template <class F>
int walk(spool::state& s, std::int64_t after, F&& row, std::string& text) {
    sqlite3* db = s.db.get();
    std::int64_t cursor = after;
    int first_error = SQLITE_OK;
    for (int round = 0; round < 100000; ++round) {
        sqlite3_stmt* st = s.read.get();
        int rc = sqlite3_bind_int64(st, 1, cursor);
        bool stopped = false;
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                cursor = sqlite3_column_int64(st, 0);
                if (!row(st)) {
                    stopped = true;
                    break;
                }
            }
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && first_error == SQLITE_OK) {
            first_error = rc;
            text = sqlite3_errmsg(db);
        }
        sqlite3_reset(st);
        if (stopped || rc == SQLITE_DONE || (rc & 0xff) != SQLITE_CORRUPT) return first_error;
        // Ids after the damage, one by one (a seek each), until one reads.
        bool found = false;
        sqlite3_stmt* one = s.read_one.get();
        for (int probe = 0; probe < 100000 && !found && cursor < s.last_id; ++probe) {
            ++cursor;
            if (sqlite3_bind_int64(one, 1, cursor) == SQLITE_OK && sqlite3_step(one) == SQLITE_ROW) {
                found = true;
                stopped = !row(one);
            }
            sqlite3_reset(one);
        }
        if (!found || stopped) return first_error;
    }
    return first_error;
}

int on_wal(void* self, sqlite3*, const char*, int frames) {
    static_cast<spool::state*>(self)->wal_frames = frames;
    return SQLITE_OK;
}

}  // namespace

open_outcome open_database(spool::state& s, bool power, std::uint64_t& count, std::uint64_t& bytes,
                           db_error& why) {
    const std::string& path = s.db_path;
    auto close_all = [&] {
        for (stmt_ptr* p : {&s.begin, &s.commit, &s.rollback, &s.insert, &s.attempt, &s.read,
                            &s.read_one, &s.delete_range})
            p->reset();
        s.db.reset();
    };
    auto fail = [&](sqlite3* db, int rc) {
        why = db_error::of(db, rc);
        bool bad = why.unreadable();
        if ((rc & 0xff) == SQLITE_CANTOPEN) {
            // Something that is not a file where the database belongs.
            struct stat st;
            bad = ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
        }
        close_all();
        return bad ? open_outcome::unreadable : open_outcome::failed;
    };
    // Reading the schema: a table of another shape is as unreadable as a
    // damaged file.
    auto fail_schema = [&](sqlite3* db, int rc) {
        open_outcome o = fail(db, rc);
        return (rc & 0xff) == SQLITE_ERROR ? open_outcome::unreadable : o;
    };

    int rc = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, s.db);
    sqlite3* db = s.db.get();
    if (rc != SQLITE_OK) return fail(db, rc);
    // Until the database proves sound, closing it must not checkpoint: that
    // would delete a WAL which is to be moved aside with it.
    if ((rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr)) != SQLITE_OK)
        return fail(db, rc);
    // Exclusive before WAL: the WAL index then lives in this process's heap,
    // with no -shm file, and the lock is held from the first read to close.
    if ((rc = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr)) != SQLITE_OK)
        return fail(db, rc);

    // The first statement reads the header: a file that is not a database fails here.
    std::string mode;
    {
        stmt_ptr wal;
        if ((rc = prepare(db, "PRAGMA journal_mode=WAL", wal)) != SQLITE_OK) return fail(db, rc);
        rc = run(wal.get(), [&](sqlite3_stmt* st) {
            if (const unsigned char* t = sqlite3_column_text(st, 0)) mode = reinterpret_cast<const char*>(t);
        });
        if (rc != SQLITE_OK) return fail(db, rc);
    }
    if (mode != "wal") {
        fail(db, SQLITE_ERROR);
        why = {SQLITE_ERROR, 0, "journal mode is " + mode + ", not wal"};
        return open_outcome::failed;
    }
    s.synced = power;
    if ((rc = sqlite3_exec(db, power ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr,
                           nullptr)) != SQLITE_OK ||
        (rc = sqlite3_wal_autocheckpoint(db, 0)) != SQLITE_OK ||
        (rc = sqlite3_exec(db,
                           ("PRAGMA journal_size_limit=" + std::to_string(wal_allowance(s.settings.max_bytes))).c_str(),
                           nullptr, nullptr, nullptr)) != SQLITE_OK)
        return fail(db, rc);
    {
        std::string ddl = std::string("BEGIN IMMEDIATE;") + schema + "COMMIT;";
        if ((rc = sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr)) != SQLITE_OK)
            return fail_schema(db, rc);
    }

    struct {
        const char* sql;
        stmt_ptr* out;
    } const statements[] = {
        {"BEGIN IMMEDIATE", &s.begin},
        {"COMMIT", &s.commit},
        {"ROLLBACK", &s.rollback},
        {"INSERT INTO events(id, submitted_ms, attempts, next_attempt_ms, tp, forward_ip, size, body) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
         &s.insert},
        {"UPDATE events SET attempts = ?2, next_attempt_ms = ?3 WHERE id = ?1", &s.attempt},
        {"SELECT id, submitted_ms, attempts, next_attempt_ms, tp, forward_ip, body, size "
         "FROM events WHERE id > ?1 ORDER BY id",
         &s.read},
        {"SELECT id, submitted_ms, attempts, next_attempt_ms, tp, forward_ip, body, size "
         "FROM events WHERE id = ?1",
         &s.read_one},
        {"DELETE FROM events WHERE id >= ?1 AND id <= ?2 RETURNING id, size", &s.delete_range},
    };
    for (const auto& st : statements)
        if ((rc = prepare(db, st.sql, *st.out)) != SQLITE_OK) return fail_schema(db, rc);

    // The newest page first (its ids must never be given again), then one
    // pass over the table for the totals.
    {
        stmt_ptr last;
        if ((rc = prepare(db, "SELECT coalesce(max(id), 0) FROM events", last)) != SQLITE_OK)
            return fail_schema(db, rc);
        rc = run(last.get(), [&](sqlite3_stmt* st) { s.last_id = sqlite3_column_int64(st, 0); });
        if (rc != SQLITE_OK) return fail(db, rc);
        stmt_ptr totals;
        const std::string sql = std::string("SELECT count(*), coalesce(sum(size), 0), coalesce(sum(") +
                                disk_cost_sql + "), 0), coalesce(min(submitted_ms), 0) FROM events";
        if ((rc = prepare(db, sql.c_str(), totals)) != SQLITE_OK) return fail_schema(db, rc);
        rc = run(totals.get(), [&](sqlite3_stmt* st) {
            count = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
            bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
            s.disk = static_cast<std::uint64_t>(sqlite3_column_int64(st, 2));
            s.oldest_ms = sqlite3_column_int64(st, 3);
        });
        if ((rc & 0xff) == SQLITE_CORRUPT) {
            // A damaged page inside the table: count what can be read.
            count = bytes = s.disk = 0;
            s.oldest_ms = std::numeric_limits<std::int64_t>::min();
            rc = SQLITE_OK;
        } else if (rc != SQLITE_OK) {
            return fail(db, rc);
        }
    }
    sqlite3_wal_hook(db, on_wal, &s);
    // Closed cleanly, the spool is one file again (close() decides).
    if ((rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr)) != SQLITE_OK)
        return fail(db, rc);
    return open_outcome::ok;
}

bool replay(spool::state& s, const std::vector<spool_record>& records, std::uint64_t& count, std::uint64_t& bytes,
            db_error& why) {
    if (records.empty()) return true;
    sqlite3* db = s.db.get();
    stmt_ptr ins;
    int rc = prepare(db,
                     "INSERT OR IGNORE INTO events(id, submitted_ms, attempts, next_attempt_ms, tp, forward_ip, "
                     "size, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     ins);
    if (rc == SQLITE_OK) rc = run(s.begin.get());
    std::uint64_t n = 0, b = 0, d = 0;
    std::int64_t last = s.last_id.load(), oldest = s.oldest_ms;
    for (auto it = records.begin(); rc == SQLITE_OK && it != records.end(); ++it) {
        const spool_record& r = *it;
        const std::uint64_t size = stored_size(r);
        if ((rc = insert_row(ins.get(), r, r.id)) != SQLITE_OK) break;
        // Moved in before the kill already: the database's copy stays.
        if (sqlite3_changes(db) == 0) continue;
        ++n;
        b += size;
        d += disk_cost(size);
        last = std::max(last, r.id);
        oldest = std::min(oldest, r.submitted_ms);
    }
    if (rc == SQLITE_OK) rc = run(s.commit.get());
    if (rc != SQLITE_OK) {
        why = db_error::of(db, rc);
        if (!sqlite3_get_autocommit(db)) (void)run(s.rollback.get());
        return false;
    }
    count += n;
    bytes += b;
    s.disk += d;
    s.oldest_ms = oldest;
    s.last_id.store(last);
    return true;
}

void count_readable(spool::state& s, std::uint64_t& count, std::uint64_t& bytes) {
    s.oldest_ms = std::numeric_limits<std::int64_t>::max();
    std::string text;
    walk(
        s, 0,
        [&](sqlite3_stmt* row) {
            const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(row, 7));
            ++count;
            bytes += size;
            s.disk += disk_cost(size);
            s.oldest_ms = std::min(s.oldest_ms, static_cast<std::int64_t>(sqlite3_column_int64(row, 1)));
            return true;
        },
        text);
}

}  // namespace spool_sql

void spool::insert_failed(write_op& w, const db_error& why) {
    w.result = why.disk_full() ? spool_status::full : spool_status::failed;
    w.record->id = 0;
    // A full disk is reported to the inserter by its result alone.
    if (!why.disk_full()) spool_print(state_->settings, "Spool Error:" + state_->db_path + ": " + why.text);
}

void spool::removals_failed(const removal_list& removals, const attempt_list& attempts, const db_error& why) {
    state& s = *state_;
    if ((why.code & 0xff) == SQLITE_CORRUPT) {
        // A row on a damaged page would fail for ever: each removal alone,
        // and those that still fail are given up (they stay out of reads).
        spool_print(s.settings, "Spool Error:" + s.db_path + ": " + why.text);
        for (std::int64_t id : removals) {
            db_error alone;
            (void)commit_batch({}, {id}, {}, alone);
        }
        for (const auto& a : attempts) {
            db_error alone;
            (void)commit_batch({}, {}, {a}, alone);
        }
        return;
    }
    // Kept for the next transaction, said once until one succeeds.
    give_back_pending(s, removals, attempts);
    if (first_write_failure(s)) spool_print(s.settings, "Spool Error:" + s.db_path + ": " + why.text);
}

// One transaction: the inserts of `writes`, the deletions and the attempt
// counts.  True when it committed; otherwise nothing of it was done.
bool spool::commit_batch(const std::vector<write_op*>& writes, const removal_list& removals,
                         const attempt_list& attempts, db_error& why) {
    state& s = *state_;
    sqlite3* db = s.db.get();
    if (writes.empty() && removals.empty() && attempts.empty()) return true;

    // The totals move by what this transaction does (an append to the log
    // may count its events meanwhile).
    const std::uint64_t count0 = count_.load(std::memory_order_relaxed);
    const std::uint64_t bytes0 = bytes_.load(std::memory_order_relaxed);
    const std::uint64_t disk0 = disk_.load(std::memory_order_relaxed);
    std::uint64_t count = count0, bytes = bytes0, disk = disk0;
    std::int64_t last_id = s.last_id.load(), oldest = s.oldest_ms;
    const std::uint64_t disk_limit = this->disk_limit();
    int rc = run(s.begin.get());
    if (rc != SQLITE_OK) why = db_error::of(db, rc);

    for (auto it = writes.begin(); rc == SQLITE_OK && it != writes.end(); ++it) {
        write_op& w = **it;
        w.result = spool_status::ok;
        spool_record& r = *w.record;
        const std::uint64_t size = stored_size(r);
        // A record from the log has its id, and was counted (and held to
        // the bounds) when it was appended.
        const bool logged = w.logged;
        if (!logged && (bytes + size > s.settings.max_bytes || disk + disk_cost(size) > disk_limit)) {
            w.result = spool_status::full;
            continue;
        }
        sqlite3_stmt* st = s.insert.get();
        const std::int64_t id = logged ? r.id : last_id + 1;
        if ((rc = insert_row(st, r, id)) != SQLITE_OK) {
            sqlite3_clear_bindings(st);
            why = db_error::of(db, rc);
            break;
        }
        oldest = std::min(oldest, r.submitted_ms);
        if (logged) continue;
        last_id = id;
        r.id = id;
        bytes += size;
        disk += disk_cost(size);
        ++count;
    }
    // Events end mostly in the order they came: runs of consecutive ids
    // are deleted with one statement each.
    removal_list sorted(removals);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; rc == SQLITE_OK && i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1) ++j;
        sqlite3_stmt* st = s.delete_range.get();
        if ((rc = sqlite3_bind_int64(st, 1, sorted[i])) != SQLITE_OK ||
            (rc = sqlite3_bind_int64(st, 2, sorted[j - 1])) != SQLITE_OK ||
            (rc = run(st, [&](sqlite3_stmt* row) {
                 const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(row, 1));
                 bytes -= std::min(bytes, size);
                 disk -= std::min(disk, disk_cost(size));
                 --count;
             })) != SQLITE_OK)
            why = db_error::of(db, rc);
        i = j;
    }
    for (auto it = attempts.begin(); rc == SQLITE_OK && it != attempts.end(); ++it) {
        sqlite3_stmt* st = s.attempt.get();
        if ((rc = sqlite3_bind_int64(st, 1, it->first)) != SQLITE_OK ||
            (rc = sqlite3_bind_int(st, 2, it->second.first)) != SQLITE_OK ||
            (rc = sqlite3_bind_int64(st, 3, it->second.second)) != SQLITE_OK || (rc = run(st)) != SQLITE_OK)
            why = db_error::of(db, rc);
    }
    if (rc == SQLITE_OK && (rc = run(s.commit.get())) != SQLITE_OK) why = db_error::of(db, rc);

    if (rc != SQLITE_OK) {
        // SQLite may have ended the transaction itself (it does on some I/O
        // errors); otherwise undo all of it.
        if (!sqlite3_get_autocommit(db)) (void)run(s.rollback.get());
        // Ids given in this transaction are given back; a logged record keeps its own.
        for (write_op* w : writes)
            if (!w->logged) w->record->id = 0;
        return false;
    }
    if (last_id > s.last_id.load()) s.last_id.store(last_id);
    s.oldest_ms = oldest;
    commits_.fetch_add(1, std::memory_order_relaxed);
    // With the removals' ids, so that unended() is never off.  (Unsigned
    // differences: a total that fell adds its wrapped difference.)
    std::lock_guard<std::mutex> g(s.pending_mu);
    count_.fetch_add(count - count0, std::memory_order_relaxed);
    bytes_.fetch_add(bytes - bytes0, std::memory_order_relaxed);
    disk_.fetch_add(disk - disk0, std::memory_order_relaxed);
    if (!removals.empty()) {
        for (std::int64_t id : removals) s.removing.erase(id);
        s.removal_failing = false;
    }
    set_unended();
    return true;
}

void spool::run_read(write_op& op) {
    state& s = *state_;
    std::vector<spool_record>& out = *op.out;
    std::size_t taken = 0;
    std::string text;
    bool stopped = false;
    // After a failed move of the log, its events are read from it, merged
    // in id order with the database's (an id in both is the same event).
    std::vector<spool_record> logged;
    if (s.log_behind) {
        std::string error;
        for (int i = 0; i < 2 && error.empty(); ++i) {
            std::vector<spool_record> some = s.log.records(i, error);
            for (auto& r : some)
                if (r.id > op.after) logged.push_back(std::move(r));
        }
        if (!error.empty()) spool_print(s.settings, error);
        std::sort(logged.begin(), logged.end(), [](const spool_record& a, const spool_record& b) { return a.id < b.id; });
    }
    auto next_logged = logged.begin();
    std::unique_lock<std::mutex> g(s.pending_mu);
    // Takes `r` unless it ended; false once the read is full.
    auto offer = [&](spool_record&& r) {
        if (s.removing.count(r.id)) return true;
        stopped = out.size() >= op.limit;
        const std::size_t size = r.body.size() + r.forward_ip.size();
        if (!out.empty() && taken + size > op.max_bytes) stopped = true;
        if (stopped) return false;
        out.push_back(std::move(r));
        // An attempt count not committed yet is the one that counts.
        auto a = s.attempts.find(out.back().id);
        if (a != s.attempts.end()) std::tie(out.back().attempts, out.back().next_attempt_ms) = a->second;
        taken += size;
        return true;
    };
    int rc = walk(
        s, op.after,
        [&](sqlite3_stmt* row) {
            const std::int64_t id = sqlite3_column_int64(row, 0);
            for (; next_logged != logged.end() && next_logged->id <= id; ++next_logged)
                if (next_logged->id < id && !offer(std::move(*next_logged))) return false;
            if (s.removing.count(id)) return true;
            return offer(record_of(row));
        },
        text);
    for (; !stopped && next_logged != logged.end(); ++next_logged) offer(std::move(*next_logged));
    op.complete = !stopped;
    g.unlock();
    if (rc != SQLITE_OK) spool_print(s.settings, "Spool Error:" + s.db_path + ": " + text);
    op.result = spool_status::ok;
}

void spool::run_expire(write_op& op) {
    state& s = *state_;
    sqlite3* db = s.db.get();
    op.result = spool_status::ok;
    if (s.oldest_ms >= op.cutoff) return;
    // Runs of consecutive ids submitted before the cutoff.
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::string text;
    bool in_run = false;
    walk(
        s, 0,
        [&](sqlite3_stmt* row) {
            const std::int64_t id = sqlite3_column_int64(row, 0);
            if (sqlite3_column_int64(row, 1) < op.cutoff) {
                if (in_run)
                    runs.back().second = id;
                else
                    runs.emplace_back(id, id);
                in_run = true;
            } else {
                in_run = false;
            }
            return true;
        },
        text);
    const std::uint64_t count0 = count_.load(std::memory_order_relaxed);
    const std::uint64_t bytes0 = bytes_.load(std::memory_order_relaxed);
    const std::uint64_t disk0 = disk_.load(std::memory_order_relaxed);
    std::uint64_t count = count0, bytes = bytes0, disk = disk0;
    std::vector<std::int64_t> ids;
    int rc = run(s.begin.get());
    for (auto it = runs.begin(); rc == SQLITE_OK && it != runs.end(); ++it) {
        sqlite3_stmt* st = s.delete_range.get();
        if ((rc = sqlite3_bind_int64(st, 1, it->first)) == SQLITE_OK &&
            (rc = sqlite3_bind_int64(st, 2, it->second)) == SQLITE_OK)
            rc = run(st, [&](sqlite3_stmt* row) {
                ids.push_back(sqlite3_column_int64(row, 0));
                const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(row, 1));
                bytes -= std::min(bytes, size);
                disk -= std::min(disk, disk_cost(size));
                --count;
            });
    }
    if (rc == SQLITE_OK) rc = run(s.commit.get());
    if (rc != SQLITE_OK) {
        const db_error why = db_error::of(db, rc);
        if (!sqlite3_get_autocommit(db)) (void)run(s.rollback.get());
        spool_print(s.settings, "Spool Error:" + s.db_path + ": " + why.text);
        op.result = spool_status::failed;
        return;
    }
    // RETURNING gives no order: the ids in ascending order.
    std::sort(ids.begin(), ids.end());
    *op.expired = std::move(ids);
    commits_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(s.pending_mu);
        count_.fetch_add(count - count0, std::memory_order_relaxed);
        set_unended();
    }
    bytes_.fetch_add(bytes - bytes0, std::memory_order_relaxed);
    disk_.fetch_add(disk - disk0, std::memory_order_relaxed);
    s.oldest_ms = std::max(s.oldest_ms, op.cutoff);
}

void spool::run_verify(write_op& op) {
    state& s = *state_;
    op.result = spool_status::ok;
    struct stat st;
    if (::stat(s.db_path.c_str(), &st) == 0 && std::make_pair(st.st_dev, st.st_ino) == s.file) return;
    // Removed (its directory with it, by a cleaner of /tmp), or the path now
    // names another file: the events are still in the open database.
    std::string error;
    std::uint64_t carried = 0;
    if (remake(carried, error)) {
        s.remake_failing = false;
        // The log's files went with the directory: made again beside the database.
        if (s.log.on() && !s.log.reopen(error)) spool_print(s.settings, error);
        spool_print(s.settings, "Spool: " + s.db_path + " was removed while in use; made it again with the " +
                                    std::to_string(carried) + " pending events");
        return;
    }
    op.result = spool_status::failed;
    if (!s.remake_failing) {
        s.remake_failing = true;
        spool_print(s.settings, error + " (the spool was removed while in use; its pending events are kept "
                                        "until it can be made again)");
    }
}

// A new database at the spool's path, under the directory's rules, holding
// every row of the open one with its id; then the connection moves to it.
// The leader's alone, between two commits.
bool spool::remake(std::uint64_t& carried, std::string& error) {
    state& s = *state_;
    struct stat dir;
    if (!spool_directory(s.settings.dir, dir, error)) return false;
    auto fresh = std::make_unique<state>();
    fresh->settings = s.settings;
    fresh->db_path = s.db_path;
    // A directory made again needs its lock again; the same one keeps it.
    if (std::make_pair(dir.st_dev, dir.st_ino) != s.lock.key && !fresh->lock.acquire(s.settings.dir, dir, error))
        return false;
    if (exists(fresh->db_path)) {
        // Another file took the name: kept aside, as an unreadable one is.
        std::string to = move_aside(fresh->db_path, error);
        if (to.empty()) return false;
    } else {
        // A -wal left without its database belongs to nothing.
        (void)::unlink((fresh->db_path + "-wal").c_str());
    }
    if (!create_private(fresh->db_path, error)) return false;
    std::uint64_t count = 0, bytes = 0;
    db_error why;
    if (open_database(*fresh, s.settings.power, count, bytes, why) != open_outcome::ok) {
        error = "Spool Error:" + fresh->db_path + ": " + why.text;
        return false;
    }
    // Every row, ended ones too: their removals ride on the next commit as before.
    sqlite3* to = fresh->db.get();
    int rc = run(fresh->begin.get());
    std::string text;
    walk(
        s, 0,
        [&](sqlite3_stmt* row) {
            sqlite3_stmt* ins = fresh->insert.get();
            for (int column = 0; column < 6 && rc == SQLITE_OK; ++column)
                rc = sqlite3_bind_value(ins, column + 1, sqlite3_column_value(row, column));
            if (rc == SQLITE_OK) rc = sqlite3_bind_value(ins, 7, sqlite3_column_value(row, 7));
            if (rc == SQLITE_OK) rc = sqlite3_bind_value(ins, 8, sqlite3_column_value(row, 6));
            if (rc == SQLITE_OK) rc = run(ins);
            if (rc == SQLITE_OK) ++carried;
            return rc == SQLITE_OK;
        },
        text);
    if (rc == SQLITE_OK) rc = run(fresh->commit.get());
    if (rc != SQLITE_OK) {
        error = "Spool Error:" + fresh->db_path + ": " + db_error::of(to, rc).text;
        if (!sqlite3_get_autocommit(to)) (void)run(fresh->rollback.get());
        fresh->db.reset();
        (void)::unlink(fresh->db_path.c_str());
        return false;
    }
    struct stat file;
    if (::stat(fresh->db_path.c_str(), &file) == 0) s.file = {file.st_dev, file.st_ino};
    // The old connection goes without a checkpoint: its files are gone.
    sqlite3_db_config(s.db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    state& f = *fresh;
    for (auto [mine, theirs] : {std::pair{&s.begin, &f.begin}, {&s.commit, &f.commit}, {&s.rollback, &f.rollback},
                                {&s.insert, &f.insert}, {&s.attempt, &f.attempt},
                                {&s.read, &f.read}, {&s.read_one, &f.read_one}, {&s.delete_range, &f.delete_range}})
        mine->swap(*theirs);
    s.db.swap(f.db);
    if (f.lock.fd >= 0) s.lock.swap(f.lock);
    s.synced = f.synced;
    s.wal_frames = 0;
    sqlite3_wal_hook(s.db.get(), on_wal, &s);
    // `fresh` now closes the old connection, and the old lock when there is a new one.
    return true;
}

std::uint64_t spool::disk_limit() const noexcept {
    const std::uint64_t max = state_->settings.max_bytes;
    return max - wal_allowance(max);
}

bool spool::checkpoint_now() {
    state& s = *state_;
    sqlite3* db = s.db.get();
    // With power durability the checkpoint syncs the WAL and the database
    // before the WAL may start over.
    if (s.settings.power && !s.synced &&
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK)
        s.synced = true;
    errno = 0;
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc == SQLITE_OK) {
        s.wal_frames = 0;
        checkpoints_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    step_errno = errno;
    const db_error why = db_error::of(db, rc);
    // Interrupted: shutdown's deadline.  A full disk shows in the inserts'
    // results.  Either way the next call catches up.
    if ((rc & 0xff) != SQLITE_INTERRUPT && (rc & 0xff) != SQLITE_BUSY && !why.disk_full())
        spool_print(s.settings, "Spool Error:" + s.db_path + ": " + why.text);
    return false;
}

void spool_before_fork() noexcept {
    fork_guard.fetch_or(fork_bit, std::memory_order_acquire);
    // The calls under way end (a sync included); new ones wait.
    while ((fork_guard.load(std::memory_order_acquire) & ~fork_bit) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void spool_after_fork_parent() noexcept { fork_guard.fetch_and(~fork_bit, std::memory_order_release); }

void spool_after_fork_child() noexcept { fork_guard.store(0, std::memory_order_release); }

}  // namespace velmora_detail
