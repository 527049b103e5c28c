#include "dispatch/spool.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace velmora_detail {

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

namespace {

using steady = std::chrono::steady_clock;

// Writes queued while a commit runs join the next one; this many at most,
// so that one transaction stays short.
constexpr std::size_t max_batch = 1024;
// A flush commits at most this many removals (and as many attempt counts)
// in one transaction: the inserts queued meanwhile go between two.
constexpr std::size_t removal_chunk = 16;
// How long open() waits for a lock held by another process (a sqlite3
// shell with the database open, say) before failing.
constexpr int busy_timeout_ms = 2000;
constexpr std::uint64_t page_size = 4096;
// When the WAL starts over, a file larger than this is truncated to it: 4 MiB,
// or a quarter of the spool's bound when that is smaller.  The database
// itself is kept within the bound less this, so that the spool on disk stays
// within its bound.
std::uint64_t wal_allowance(std::uint64_t max_bytes) { return std::min<std::uint64_t>(4u << 20, max_bytes / 4); }
// A checkpoint runs between two commits once the WAL holds this many frames
// (32, some 90 us of copying that inserts may wait for; or half the WAL's
// allowance when that is less).
int checkpoint_frames(std::uint64_t max_bytes) {
    return static_cast<int>(std::clamp<std::uint64_t>(wal_allowance(max_bytes) / page_size / 2, 4, 32));
}
// What a row of `size` (as counted in bytes()) takes in the database file:
// its share of a leaf page filled with rows of that size (a cell is the
// body and forward_ip, some 40 bytes of header, integers and cell pointer),
// or whole pages for a row that overflows.  Tracked in memory, so that no
// commit asks SQLite how many pages are in use.
std::uint64_t disk_cost(std::uint64_t size) {
    const std::uint64_t cell = (size > spool_row_overhead ? size - spool_row_overhead : 0) + 40;
    const std::uint64_t usable = page_size - 8;
    if (cell <= usable / 4) return page_size / (usable / cell) + 8;  // + interior pages' share
    if (cell <= usable - 35) return page_size / std::max<std::uint64_t>(1, usable / cell);
    return (cell + page_size - 5) / (page_size - 4) * page_size;
}
// The same in SQL, for open()'s count.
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

// ---- the fork guard: readers are threads inside SQLite, the writer fork().
constexpr unsigned fork_bit = 1u << 31;
std::atomic<unsigned> fork_guard{0};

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

// ---- futex hand-off between the commit's leader and its followers.
enum : int { st_wait = 0, st_lead = 1, st_done = 2, st_sleep = 3 };

void futex_wait(std::atomic<int>& a, int v) noexcept {
    // A spurious or interrupted return is fine: the caller looks again.
    ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<int>& a) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
// Waits until `st` is lead or done.  No deadline: a commit always ends (an
// I/O error included), and the leader hands on or finishes every op it took.
// Followers sleep at once: spinning for the commit (50 us) cost a fifth of
// the spool's CPU under 8 x 2,000 inserts/s and shortened no percentile
// measurably; a commit of inserts takes some 25 us.
int await_state(std::atomic<int>& st) noexcept {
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

std::string system_text(int error) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in `buf`.
    return strerror_r(error, buf, sizeof buf);
}

std::string in_use_prefix(const std::string& dir) { return "Spool Error:" + dir + ": in use by process "; }

std::string in_use(const std::string& dir, long pid) { return in_use_prefix(dir) + std::to_string(pid); }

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

// errno as the last failed step of this thread left it.  SQLite does not
// record the system error of every failure (not of one in COMMIT, where the
// WAL is written), so run() keeps it.
thread_local int step_errno = 0;

}  // namespace

// An SQLite failure: its result code (extended), the system error behind it
// and SQLite's text.
struct db_error {
    int code = SQLITE_OK;
    int system_errno = 0;
    std::string text;

    static db_error of(sqlite3* db, int rc) {
        int sys = db ? sqlite3_system_errno(db) : 0;
        return {rc, sys ? sys : step_errno, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    }
    bool disk_full() const noexcept {
        return (code & 0xff) == SQLITE_FULL || ((code & 0xff) == SQLITE_IOERR && system_errno == ENOSPC);
    }
    // What SQLite says of a file that is not a sound database.
    bool unreadable() const noexcept {
        return (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT;
    }
};

namespace {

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

int run(sqlite3_stmt* s) {
    return run(s, [](sqlite3_stmt*) {});
}

int prepare(sqlite3* db, const char* sql, stmt_ptr& out) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    out.reset(s);
    return rc;
}

// Opens a connection of our own (no shared cache; callers serialise use),
// never through a symbolic link.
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

// Open spools of this process, by directory, with the pid that opened them
// (a forked child finds its parent's entries and ignores them).
struct registry {
    std::mutex mu;
    std::map<std::pair<dev_t, ino_t>, pid_t> open;
};

registry& spools() {
    static registry* r = new registry;  // never destroyed: spools may close during exit
    return *r;
}

// The directory's entry in the registry and its record lock, released in
// this order's reverse.
struct dir_lock {
    std::pair<dev_t, ino_t> key{};
    bool registered = false;
    int fd = -1;

    dir_lock() = default;
    dir_lock(const dir_lock&) = delete;
    dir_lock& operator=(const dir_lock&) = delete;
    void swap(dir_lock& other) noexcept {
        std::swap(key, other.key);
        std::swap(registered, other.registered);
        std::swap(fd, other.fd);
    }
    ~dir_lock() {
        // Closing any descriptor of the lock file drops the process's lock,
        // so this is the only one the process opens.
        if (fd >= 0) ::close(fd);
        if (registered) {
            registry& r = spools();
            std::lock_guard<std::mutex> g(r.mu);
            auto it = r.open.find(key);
            if (it != r.open.end() && it->second == ::getpid()) r.open.erase(it);
        }
    }

    bool acquire(const std::string& dir, const struct stat& st, std::string& error) {
        key = {st.st_dev, st.st_ino};
        {
            registry& r = spools();
            std::lock_guard<std::mutex> g(r.mu);
            auto it = r.open.find(key);
            if (it != r.open.end() && it->second == ::getpid()) {
                error = in_use(dir, ::getpid());
                return false;
            }
            r.open[key] = ::getpid();
            registered = true;
        }
        const std::string path = dir + "/lock";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = "Spool Error:" + path + ": " + (errno == ELOOP ? "is a symbolic link" : system_text(errno));
            return false;
        }
        (void)::fchmod(fd, 0600);
        // The holder may exit between a refused F_SETLK and F_GETLK: try again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
            if (errno != EACCES && errno != EAGAIN) break;
            struct flock holder {};
            holder.l_type = F_WRLCK;
            holder.l_whence = SEEK_SET;
            if (::fcntl(fd, F_GETLK, &holder) != 0) break;
            if (holder.l_type != F_UNLCK) {
                error = in_use(dir, holder.l_pid);
                return false;
            }
        }
        error = "Spool Error:" + path + ": " + system_text(errno);
        return false;
    }
};

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}


// The spool's directory, made (0700, the last path component only) when
// missing, and checked: not a symbolic link, the process's user's alone,
// writable.  False with `error` set otherwise.
bool spool_directory(const std::string& dir, struct stat& st, std::string& error) {
    bool made = false;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
            if (errno != EEXIST) {
                error = "Spool Error:" + dir + ": " + system_text(errno);
                return false;
            }
        } else {
            made = true;
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            error = "Spool Error:" + dir + ": " + system_text(errno);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        error = "Spool Error:" + dir + ": is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "Spool Error:" + dir + ": " + system_text(ENOTDIR);
        return false;
    }
    // The events hold application keys, cookies and client addresses: the
    // directory must be the process's user's alone.
    if (made && (st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) == 0) st.st_mode = (st.st_mode & ~0777u) | 0700;
    if (st.st_uid != ::geteuid()) {
        error = "Spool Error:" + dir + ": owned by uid " + std::to_string(st.st_uid) + ", not by this process's uid " +
                std::to_string(::geteuid());
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "Spool Error:" + dir + ": writable by group or others (mode " + mode + ")";
        return false;
    }
    // SQLite creates the -wal file beside the database.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = "Spool Error:" + dir + ": " + system_text(errno);
        return false;
    }
    return true;
}

// The file at `path` (the database or its WAL), when it exists: never a
// symbolic link, and readable by its owner alone.  False with `error` set
// when it is a symbolic link or cannot be looked at.
bool private_file(const std::string& path, std::string& error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = "Spool Error:" + path + ": " + system_text(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        error = "Spool Error:" + path + ": is a symbolic link";
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600)
        (void)::chmod(path.c_str(), 0600);
    return true;
}

// Creates the database file empty with mode 0600 when missing, so that
// SQLite (which gives its WAL the database's mode) never makes a file
// others can read, whatever the umask.
bool create_private(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return private_file(path, error);
        error = "Spool Error:" + path + ": " + system_text(errno);
        return false;
    }
    (void)::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

}  // namespace

struct spool::write_op {
    enum class kind { insert, flush, read, expire, checkpoint, verify };
    kind what;
    spool_record* record = nullptr;            // insert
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
    dir_lock lock;
    spool_settings settings;
    std::string db_path;
    pid_t owner = ::getpid();

    // The one connection, used only by the thread leading a commit (or by
    // open and close).
    db_ptr db;
    stmt_ptr begin, commit, rollback, insert, attempt, read, read_one, delete_range;
    std::int64_t last_id = 0;       // the greatest id ever given out
    std::uint64_t disk = 0;         // disk_cost() of the rows stored
    std::int64_t oldest_ms = 0;     // no row was submitted before this (a lower bound)
    int wal_frames = 0;             // frames in the WAL after the last commit
    bool synced = false;            // synchronous=FULL now (power durability only)
    bool removal_failing = false;   // a failed removal was reported
    bool remake_failing = false;    // the database is gone and could not be made again (said)
    std::pair<dev_t, ino_t> file{}; // the database file's identity
    std::atomic<bool> interrupted{false};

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
            for (stmt_ptr* s : {&begin, &commit, &rollback, &insert, &attempt, &read, &read_one,
                                &delete_range})
                (void)s->release();
            (void)db.release();
        }
    }
};

namespace {

int on_wal(void* self, sqlite3*, const char*, int frames) {
    static_cast<spool::state*>(self)->wal_frames = frames;
    return SQLITE_OK;
}

enum class open_outcome { ok, unreadable, failed };

// Opens the connection on `path` and everything it needs; on failure, `why`
// says what went wrong and everything is closed again.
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

// Renames the database and its -wal and -shm to "<path>.corrupt-<time>"
// (plus ".<n>" when taken); returns the new name, or empty with `error` set.
std::string move_aside(const std::string& path, std::string& error) {
    const std::string base = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string to = base;
    for (int n = 1; n < 1000 && (exists(to) || exists(to + "-wal") || exists(to + "-shm")); ++n)
        to = base + "." + std::to_string(n);
    if (::rename(path.c_str(), to.c_str()) != 0) {
        error = "Spool Error:" + path + ": " + system_text(errno);
        return {};
    }
    for (const char* extra : {"-wal", "-shm"}) {
        const std::string from = path + extra;
        if (::rename(from.c_str(), (to + extra).c_str()) != 0 && errno != ENOENT) {
            error = "Spool Error:" + from + ": " + system_text(errno);
            return {};
        }
    }
    return to;
}


// A row of the read statements: id, submitted_ms, attempts,
// next_attempt_ms, tp, forward_ip, body, size.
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

}  // namespace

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
    if (s->oldest_ms == std::numeric_limits<std::int64_t>::min()) {
        // Damage inside the table: the readable rows, one pass.
        s->oldest_ms = std::numeric_limits<std::int64_t>::max();
        std::string text;
        walk(
            *s, 0,
            [&](sqlite3_stmt* row) {
                const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(row, 7));
                ++count;
                bytes += size;
                s->disk += disk_cost(size);
                s->oldest_ms = std::min(s->oldest_ms, static_cast<std::int64_t>(sqlite3_column_int64(row, 1)));
                return true;
            },
            text);
    }

    struct stat file;
    if (::stat(s->db_path.c_str(), &file) == 0) s->file = {file.st_dev, file.st_ino};

    std::unique_ptr<spool> sp(new spool(std::move(s)));
    sp->count_.store(count, std::memory_order_relaxed);
    sp->unended_.store(count, std::memory_order_relaxed);
    sp->bytes_.store(bytes, std::memory_order_relaxed);
    sp->recovered_ = count;
    sp->moved_aside_ = moved;
    return sp;
}

spool::spool(std::unique_ptr<state> s) : state_(std::move(s)) {}

spool::~spool() { close(steady::time_point::max()); }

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
        for (const char* name : {"/spool.db", "/spool.db-wal", "/spool.db-shm", "/lock"})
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
    if (await_state(op.state) == st_lead) lead(op);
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
        if (first.what == kind::verify) {
            run_verify(first);
        } else if (first.what == kind::expire) {
            run_expire(first);
        } else if (first.what == kind::checkpoint) {
            first.result = checkpoint_now() ? spool_status::ok : spool_status::failed;
        } else {
            run_batch(batch, keeper ? removal_chunk : 0);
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
    // the WAL has grown to twice its mark.
    const int mark = checkpoint_frames(s.settings.max_bytes);
    if (keeper && s.wal_frames >= mark && (!waiting || s.wal_frames >= 2 * mark) && !s.interrupted.load()) {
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
    removal_list removals;
    attempt_list attempts;
    if (removals_at_most > 0) take_pending(s, removals, attempts, removals_at_most);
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
        if (w->what == kind::flush) w->result = removed ? spool_status::ok : spool_status::failed;
    }
}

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
    std::lock_guard<std::mutex> g(s.pending_mu);
    s.removals.insert(s.removals.end(), removals.begin(), removals.end());
    for (const auto& [id, a] : attempts) s.attempts.emplace(id, a);
    if (!s.removal_failing) {
        s.removal_failing = true;
        spool_print(s.settings, "Spool Error:" + s.db_path + ": " + why.text);
    }
}

// One transaction: the inserts of `writes`, the deletions and the attempt
// counts.  True when it committed; otherwise nothing of it was done.
bool spool::commit_batch(const std::vector<write_op*>& writes, const removal_list& removals,
                         const attempt_list& attempts, db_error& why) {
    state& s = *state_;
    sqlite3* db = s.db.get();
    if (writes.empty() && removals.empty() && attempts.empty()) return true;

    std::uint64_t count = count_.load(std::memory_order_relaxed);
    std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    std::uint64_t disk = s.disk;
    std::int64_t last_id = s.last_id, oldest = s.oldest_ms;
    const std::uint64_t disk_limit = s.settings.max_bytes - wal_allowance(s.settings.max_bytes);
    int rc = run(s.begin.get());
    if (rc != SQLITE_OK) why = db_error::of(db, rc);

    for (auto it = writes.begin(); rc == SQLITE_OK && it != writes.end(); ++it) {
        write_op& w = **it;
        w.result = spool_status::ok;
        spool_record& r = *w.record;
        const std::uint64_t size = r.body.size() + (r.has_forward_ip ? r.forward_ip.size() : 0) + spool_row_overhead;
        if (bytes + size > s.settings.max_bytes || disk + disk_cost(size) > disk_limit) {
            w.result = spool_status::full;
            continue;
        }
        sqlite3_stmt* st = s.insert.get();
        const std::int64_t id = last_id + 1;
        // The body's data() is never null, so an empty body is stored as
        // an empty blob, not NULL.
        if ((rc = sqlite3_bind_int64(st, 1, id)) != SQLITE_OK ||
            (rc = sqlite3_bind_int64(st, 2, r.submitted_ms)) != SQLITE_OK ||
            (rc = sqlite3_bind_int(st, 3, r.attempts)) != SQLITE_OK ||
            (rc = sqlite3_bind_int64(st, 4, r.next_attempt_ms)) != SQLITE_OK ||
            (rc = sqlite3_bind_int(st, 5, r.tp)) != SQLITE_OK ||
            (rc = r.has_forward_ip ? sqlite3_bind_text(st, 6, r.forward_ip.data(),
                                                       static_cast<int>(r.forward_ip.size()), SQLITE_STATIC)
                                   : sqlite3_bind_null(st, 6)) != SQLITE_OK ||
            (rc = sqlite3_bind_int64(st, 7, static_cast<std::int64_t>(size))) != SQLITE_OK ||
            (rc = sqlite3_bind_blob64(st, 8, r.body.data(), r.body.size(), SQLITE_STATIC)) != SQLITE_OK ||
            (rc = run(st)) != SQLITE_OK) {
            sqlite3_clear_bindings(st);
            why = db_error::of(db, rc);
            break;
        }
        last_id = id;
        r.id = id;
        bytes += size;
        disk += disk_cost(size);
        oldest = std::min(oldest, r.submitted_ms);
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
        for (write_op* w : writes) w->record->id = 0;
        return false;
    }
    s.last_id = last_id;
    s.disk = disk;
    s.oldest_ms = oldest;
    commits_.fetch_add(1, std::memory_order_relaxed);
    // With the removals' ids, so that unended() is never off.
    std::lock_guard<std::mutex> g(s.pending_mu);
    count_.store(count, std::memory_order_relaxed);
    bytes_.store(bytes, std::memory_order_relaxed);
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
    std::unique_lock<std::mutex> g(s.pending_mu);
    int rc = walk(
        s, op.after,
        [&](sqlite3_stmt* row) {
            if (s.removing.count(sqlite3_column_int64(row, 0))) return true;
            stopped = out.size() >= op.limit;
            const std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(row, 6)) +
                                     static_cast<std::size_t>(sqlite3_column_bytes(row, 5));
            if (!out.empty() && taken + size > op.max_bytes) stopped = true;
            if (stopped) return false;
            out.push_back(record_of(row));
            // An attempt count not committed yet is the one that counts.
            auto a = s.attempts.find(out.back().id);
            if (a != s.attempts.end()) std::tie(out.back().attempts, out.back().next_attempt_ms) = a->second;
            taken += size;
            return true;
        },
        text);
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
    std::uint64_t count = count_.load(std::memory_order_relaxed);
    std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    std::uint64_t disk = s.disk;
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
        count_.store(count, std::memory_order_relaxed);
        set_unended();
    }
    bytes_.store(bytes, std::memory_order_relaxed);
    s.disk = disk;
    s.oldest_ms = std::max(s.oldest_ms, op.cutoff);
}

bool spool::verify() {
    write_op op(write_op::kind::verify);
    write(op);
    return op.result == spool_status::ok;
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

spool_status spool::insert(spool_record& r) {
    write_op op(write_op::kind::insert);
    op.record = &r;
    return write(op);
}

std::vector<spool_status> spool::insert_all(std::vector<spool_record>& rs) {
    state& s = *state_;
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
        if ((i == 0 && leader) || await_state(ops[i].state) == st_lead) lead(ops[i]);
    std::vector<spool_status> out;
    out.reserve(ops.size());
    for (const auto& op : ops) out.push_back(op.result);
    return out;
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

void spool_before_fork() noexcept {
    fork_guard.fetch_or(fork_bit, std::memory_order_acquire);
    // The calls under way end (a sync included); new ones wait.
    while ((fork_guard.load(std::memory_order_acquire) & ~fork_bit) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void spool_after_fork_parent() noexcept { fork_guard.fetch_and(~fork_bit, std::memory_order_release); }

void spool_after_fork_child() noexcept { fork_guard.store(0, std::memory_order_release); }

bool spool_in_use(const std::string& line, const std::string& dir) {
    const std::string prefix = in_use_prefix(dir);
    return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace velmora_detail
