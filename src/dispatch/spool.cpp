// The spool's life: open (the directory, its lock, the database, moved
// aside when unreadable), close, and what waits for the next flush.  The
// rooms: spool_directory.cpp (checks, modes, lock), spool_store.cpp (the
// SQL), spool_commit.cpp (the group commit).
#include "dispatch/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "dispatch/spool_state.h"

namespace velmora_detail {
using namespace spool_sql;
using namespace spool_dir;

void spool_print(std::string line) noexcept {
    try {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
    }
}

void spool_print(const spool_settings& settings, std::string line) noexcept {
    if (!settings.diagnostics) return spool_print(std::move(line));
    try {
        settings.diagnostics(std::move(line));
    } catch (...) {
    }
}

std::unique_ptr<spool> spool::open(const spool_settings& settings, std::string& error) {
    const std::string& dir = settings.dir;
    if (dir.empty()) {
        error = "Spool Error:no spool directory";
        return nullptr;
    }
    sqlite_section guard;
    struct stat st;
    if (!spool_directory(dir, st, error)) return nullptr;

    auto s = std::make_unique<state>();
    if (!s->lock.acquire(dir, st, error)) return nullptr;
    s->settings = settings;
    s->db_path = dir + "/spool.db";

    std::uint64_t count = 0, bytes = 0, moved = 0;
    for (;;) {
        if (!create_private(s->db_path, error) || !private_file(s->db_path + "-wal", error) ||
            !private_file(s->db_path + "-shm", error))
            return nullptr;
        db_error why;
        open_outcome o = open_database(*s, settings.power, count, bytes, why);
        if (o == open_outcome::ok) break;
        if (o == open_outcome::failed || moved > 0) {
            error = "Spool Error:" + s->db_path + ": " + why.text;
            return nullptr;
        }
        std::string to = move_aside(s->db_path, error);
        if (to.empty()) return nullptr;
        spool_print(s->settings, "Spool: " + s->db_path + " is unreadable (" + why.text + "); moved aside as " + to);
        ++moved;
    }
    // Damage inside the table: the readable rows, one pass.
    if (s->oldest_ms == std::numeric_limits<std::int64_t>::min()) count_readable(*s, count, bytes);

    // What a kill left in the log goes into the database before anything
    // else.  With power durability an insert is a synced commit: the log is
    // only read, never written.
    if (!s->log.open(dir, error)) return nullptr;
    {
        std::vector<spool_record> logged = s->log.read_all(error);
        if (!error.empty() || !s->log.cut_torn(error)) return nullptr;
        db_error why;
        if (replay(*s, logged, count, bytes, why)) {
            if (!logged.empty() && !s->log.clear_all(error)) return nullptr;
            s->in_db_through = s->last_id.load();
        } else if (why.disk_full() && !settings.power) {
            // No room for them in the database: they stay in the log, read
            // from it until a move succeeds (the database's ids come first).
            const std::int64_t in_db = s->last_id.load();
            for (const auto& r : logged) {
                if (r.id <= in_db) continue;
                ++count;
                const std::uint64_t size = stored_size(r);
                bytes += size;
                s->disk += disk_cost(size);
                s->last_id.store(std::max(s->last_id.load(), r.id));
            }
            s->in_db_through = in_db;
            s->log_behind = s->removal_failing = true;
            spool_print(s->settings, "Spool Error:" + s->db_path + ": " + why.text);
        } else {
            error = "Spool Error:" + s->db_path + ": " + why.text;
            return nullptr;
        }
    }
    if (settings.power) s->log.close();
    if (!s->log.on()) s->in_db_through = std::numeric_limits<std::int64_t>::max();

    struct stat file;
    if (::stat(s->db_path.c_str(), &file) == 0) s->file = {file.st_dev, file.st_ino};

    const std::int64_t last_id = s->last_id.load();
    std::unique_ptr<spool> sp(new spool(std::move(s)));
    sp->last_id_at_open_ = last_id;
    sp->count_.store(count, std::memory_order_relaxed);
    sp->unended_.store(count, std::memory_order_relaxed);
    sp->bytes_.store(bytes, std::memory_order_relaxed);
    sp->disk_.store(sp->state_->disk, std::memory_order_relaxed);
    sp->recovered_ = count;
    sp->moved_aside_ = moved;
    return sp;
}

spool::spool(std::unique_ptr<state> s) : state_(std::move(s)) {}

spool::~spool() { close(steady::time_point::max()); }

void spool::close(steady::time_point deadline) {
    close_database(deadline);
    state_.reset();
}

bool spool::close_and_remove(steady::time_point deadline) {
    if (!state_) return false;
    close_database(deadline);
    state& s = *state_;
    bool gone = false;
    if (::getpid() == s.owner && count_.load(std::memory_order_relaxed) == 0) {
        // The lock file last: until it goes, the lock keeps others out.
        for (const char* name : {"/spool.db", "/spool.db-wal", "/spool.db-shm", "/log-0", "/log-1", "/lock"})
            (void)::unlink((s.settings.dir + name).c_str());
        gone = ::rmdir(s.settings.dir.c_str()) == 0;
    }
    state_.reset();
    return gone;
}

void spool::close_database(steady::time_point deadline) {
    if (!state_) return;
    state& s = *state_;
    if (s.db && ::getpid() == s.owner) {
        {
            sqlite_section guard;
            // The log's records into the database (both files), so that it
            // is one file again; kept in the log when that fails (the next
            // open moves them).
            if (fold_log()) fold_log();
            // What was removed is committed, unsynced: it is a small transaction.
            bool any;
            {
                std::lock_guard<std::mutex> g(s.pending_mu);
                any = !s.removals.empty() || !s.attempts.empty();
            }
            if (any) {
                if (s.synced && sqlite3_exec(s.db.get(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) == SQLITE_OK)
                    s.synced = false;
                removal_list removals;
                attempt_list attempts;
                take_pending(s, removals, attempts);
                if (s.log.on()) hold_back_logged(removals, attempts);
                db_error why;
                if (!commit_batch({}, removals, attempts, why))
                    spool_print(s.settings, "Spool Error:" + s.db_path + ": " + why.text);
            }
            // The close's own checkpoint copies the WAL and syncs (with power
            // durability): only with time left, and never a sync.
            const bool copy = !s.settings.power && steady::now() < deadline;
            sqlite3_db_config(s.db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, copy ? 0 : 1, nullptr);
            for (stmt_ptr* p : {&s.begin, &s.commit, &s.rollback, &s.insert, &s.attempt, &s.read,
                                &s.read_one, &s.delete_range})
                p->reset();
            s.db.reset();
        }
    }
}

void spool::remove(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    state& s = *state_;
    std::lock_guard<std::mutex> g(s.pending_mu);
    for (std::int64_t id : ids)
        if (s.removing.insert(id).second) s.removals.push_back(id);
    set_unended();
}

void spool::record_attempt(std::int64_t id, std::int32_t attempts, std::int64_t next_attempt_ms) {
    state& s = *state_;
    std::lock_guard<std::mutex> g(s.pending_mu);
    if (s.removing.count(id) == 0) s.attempts[id] = {attempts, next_attempt_ms};
}

void spool::interrupt() noexcept {
    state& s = *state_;
    s.interrupted.store(true);
    if (s.db) sqlite3_interrupt(s.db.get());
}

void spool::set_unended() noexcept {
    const std::uint64_t n = count_.load(std::memory_order_relaxed);
    unended_.store(n - std::min<std::uint64_t>(n, state_->removing.size()), std::memory_order_relaxed);
}

std::size_t spool::removals_pending() const noexcept {
    if (!state_) return 0;
    std::lock_guard<std::mutex> g(state_->pending_mu);
    return state_->removals.size();
}

}  // namespace velmora_detail
