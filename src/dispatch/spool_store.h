// The spool's store: SQLite as the spool uses it.  The connection's
// helpers, what SQLite failures mean, what a row costs on disk, and the
// guard that keeps fork() out of SQLite.  The statements over an open
// spool's state are in spool_state.h.
#ifndef VELMORA_DISPATCH_SPOOL_STORE_H
#define VELMORA_DISPATCH_SPOOL_STORE_H

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "dispatch/spool.h"

namespace velmora_detail {

namespace spool_sql {
// errno as the last failed step of this thread left it.  SQLite does not
// record the system error of every failure (not of one in COMMIT, where the
// WAL is written), so run() keeps it.
extern thread_local int step_errno;
}  // namespace spool_sql

// An SQLite failure: its result code (extended), the system error behind it
// and SQLite's text.
struct db_error {
    int code = SQLITE_OK;
    int system_errno = 0;
    std::string text;

    static db_error of(sqlite3* db, int rc) {
        int sys = db ? sqlite3_system_errno(db) : 0;
        return {rc, sys ? sys : spool_sql::step_errno, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    }
    bool disk_full() const noexcept {
        return (code & 0xff) == SQLITE_FULL || ((code & 0xff) == SQLITE_IOERR && system_errno == ENOSPC);
    }
    // What SQLite says of a file that is not a sound database.
    bool unreadable() const noexcept {
        return (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT;
    }
};

namespace spool_sql {

constexpr std::uint64_t page_size = 4096;
// When the WAL starts over, a file larger than this is truncated to it: 4 MiB,
// or a quarter of the spool's bound when that is smaller.  The database
// itself is kept within the bound less this, so that the spool on disk stays
// within its bound.
inline std::uint64_t wal_allowance(std::uint64_t max_bytes) { return std::min<std::uint64_t>(4u << 20, max_bytes / 4); }
// With process durability, an inserting thread moves the log into the
// database itself once it holds this much (no flush got a turn meanwhile).
inline std::uint64_t log_share(std::uint64_t max_bytes) { return wal_allowance(max_bytes) / 2; }
// A checkpoint runs between two commits once the WAL holds this many frames
// (32, some 90 us of copying that inserts may wait for; or half the WAL's
// allowance when that is less).
inline int checkpoint_frames(std::uint64_t max_bytes) {
    return static_cast<int>(std::clamp<std::uint64_t>(wal_allowance(max_bytes) / page_size / 2, 4, 32));
}
// Frames the WAL may hold before any leader, an inserting one too,
// checkpoints: half its allowance.
inline int checkpoint_frames_at_most(std::uint64_t max_bytes) {
    return std::max(checkpoint_frames(max_bytes), static_cast<int>(wal_allowance(max_bytes) / page_size / 2));
}
// What a row of `size` (as counted in bytes()) takes in the database file:
// its share of a leaf page filled with rows of that size (a cell is the
// body and forward_ip, some 40 bytes of header, integers and cell pointer),
// or whole pages for a row that overflows.  Tracked in memory, so that no
// commit asks SQLite how many pages are in use.
std::uint64_t disk_cost(std::uint64_t size);

struct db_closer {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

struct stmt_finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// Resets a statement on leaving the scope, so it holds no read snapshot and
// no bound pointer outlives the call.
struct reset_on_exit {
    sqlite3_stmt* s;
    ~reset_on_exit() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};


// Steps `s` to its end, calling `row` for each result row; resets it.
template <class F>
int run(sqlite3_stmt* s, F&& row) {
    reset_on_exit reset{s};
    int rc;
    errno = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    step_errno = errno;
    return rc;
}

inline int run(sqlite3_stmt* s) {
    return run(s, [](sqlite3_stmt*) {});
}

inline int prepare(sqlite3* db, const char* sql, stmt_ptr& out) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    out.reset(s);
    return rc;
}

// Opens a connection of our own (no shared cache; callers serialise use),
// never through a symbolic link.
int connect(const std::string& path, int flags, db_ptr& out);

// ---- the fork guard: readers are threads inside SQLite, the writer fork().
constexpr unsigned fork_bit = 1u << 31;
extern std::atomic<unsigned> fork_guard;

struct sqlite_section {
    sqlite_section() noexcept {
        for (;;) {
            unsigned v = fork_guard.load(std::memory_order_relaxed);
            if ((v & fork_bit) == 0) {
                if (fork_guard.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // a fork is under way
        }
    }
    ~sqlite_section() { fork_guard.fetch_sub(1, std::memory_order_release); }
    sqlite_section(const sqlite_section&) = delete;
    sqlite_section& operator=(const sqlite_section&) = delete;
};

// A row of the read statements: id, submitted_ms, attempts,
// next_attempt_ms, tp, forward_ip, body, size.
spool_record record_of(sqlite3_stmt* row);

}  // namespace spool_sql
}  // namespace velmora_detail

#endif
