#include "dispatch/spool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace velmora_detail {

namespace {

// Writes queued while a commit runs join the next one; this many at most,
// so that one transaction stays short.
constexpr std::size_t max_batch = 1024;
// How long a connection waits for a lock held by another process (a sqlite3
// shell reading the spool, say) before failing.
constexpr int busy_timeout_ms = 2000;
// When the WAL starts over, a file larger than this is truncated to it: 4 MiB
// (what the WAL holds before checkpoint() catches up), or a quarter of the
// spool's bound when that is smaller.  The database itself is kept within
// the bound less this, so that the spool on disk stays within its bound.
std::uint64_t wal_allowance(std::uint64_t max_bytes) { return std::min<std::uint64_t>(4u << 20, max_bytes / 4); }
// What a row adds to the database file beyond its size column: the table
// b-tree's cell header and the index entry, with room for pages left part full.
constexpr std::uint64_t row_disk_overhead = 64;
// A passive checkpoint cannot finish while commits keep coming, and the WAL
// restarts from its beginning only once it is all copied: past this many
// frames (4 MiB) checkpoint() copies the rest between two commits.
// (Of 4 KiB pages, and no more than the spool's WAL allowance holds.)
int catch_up_frames(std::uint64_t max_bytes) {
    return static_cast<int>(std::max<std::uint64_t>(16, std::min<std::uint64_t>(1024, wal_allowance(max_bytes) / 4096)));
}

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
    "CREATE INDEX IF NOT EXISTS events_by_time ON events(submitted_ms, size);";

void print_line(std::string line) noexcept {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string system_text(int error) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in `buf`.
    return strerror_r(error, buf, sizeof buf);
}

std::string in_use(const std::string& dir, long pid) {
    return "Spool Error: " + dir + " is in use by process " + std::to_string(pid);
}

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

// Opens a connection of our own (no shared cache; callers serialise use).
int connect(const std::string& path, int flags, db_ptr& out) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE, nullptr);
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
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "Spool Error:" + path + ": " + system_text(errno);
            return false;
        }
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

}  // namespace

struct spool::write_op {
    enum class kind { insert, remove, attempt, expire, catch_up };
    kind what;
    spool_record* record = nullptr;                  // insert
    const std::vector<std::int64_t>* ids = nullptr;  // remove
    std::int64_t id = 0;                             // attempt
    std::int32_t attempts = 0;                       // attempt
    std::int64_t when = 0;                           // attempt: next attempt; expire: cutoff
    std::vector<std::int64_t>* expired = nullptr;    // expire
    spool_status result = spool_status::failed;
    bool done = false;
    std::condition_variable wake;

    explicit write_op(kind k) : what(k) {}
};

struct spool::state {
    // Declared first, destroyed last: the lock outlives the connections.
    dir_lock lock;
    spool_settings settings;
    std::string db_path;
    pid_t owner = ::getpid();

    // The writers' connection, used only by the thread leading a commit.
    db_ptr writer;
    stmt_ptr begin, commit, rollback, insert, remove, attempt, expire;
    stmt_ptr pages;  // bytes of the database's pages in use, beyond an empty spool's
    std::int64_t last_id = 0;  // the greatest id ever given out

    // Readers do not wait for commits: WAL lets them run beside the writer.
    std::mutex read_mu;
    db_ptr reader;
    stmt_ptr read, read_ids, read_one;

    std::mutex checkpoint_mu;
    db_ptr checkpointer;

    // Writes waiting for a commit; the one in front leads it.
    std::mutex queue_mu;
    std::deque<write_op*> queue;

    ~state() {
        if (::getpid() != owner) {
            // A forked child leaves the parent's connections alone: closing
            // them would run SQLite's close-time checkpoint on the parent's files.
            for (stmt_ptr* s : {&begin, &commit, &rollback, &insert, &remove, &attempt, &expire, &pages, &read,
                                &read_ids, &read_one})
                (void)s->release();
            (void)writer.release();
            (void)reader.release();
            (void)checkpointer.release();
        }
    }
};

namespace {

enum class open_outcome { ok, unreadable, failed };

// Opens the writer's connection on `path` and everything it needs; on
// failure, `why` says what went wrong and everything is closed again.
open_outcome open_database(spool::state& s, bool power, std::uint64_t& count, std::uint64_t& bytes,
                           db_error& why) {
    const std::string& path = s.db_path;
    auto fail = [&](sqlite3* db, int rc) {
        why = db_error::of(db, rc);
        bool bad = why.unreadable();
        if ((rc & 0xff) == SQLITE_CANTOPEN) {
            // Something that is not a file where the database belongs.
            struct stat st;
            bad = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        }
        for (stmt_ptr* p : {&s.begin, &s.commit, &s.rollback, &s.insert, &s.remove, &s.attempt, &s.expire,
                            &s.pages, &s.read, &s.read_ids, &s.read_one})
            p->reset();
        s.reader.reset();
        s.checkpointer.reset();
        s.writer.reset();
        return bad ? open_outcome::unreadable : open_outcome::failed;
    };
    // Reading the schema: a table of another shape is as unreadable as a
    // damaged file.
    auto fail_schema = [&](sqlite3* db, int rc) {
        open_outcome o = fail(db, rc);
        return (rc & 0xff) == SQLITE_ERROR ? open_outcome::unreadable : o;
    };

    int rc = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, s.writer);
    sqlite3* db = s.writer.get();
    if (rc != SQLITE_OK) return fail(db, rc);
    // Until the database proves sound, closing it must not checkpoint: that
    // would delete a WAL which is to be moved aside with it.
    if ((rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr)) != SQLITE_OK)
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
    if ((rc = sqlite3_exec(db, power ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr,
                           nullptr, nullptr)) != SQLITE_OK ||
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
        {"DELETE FROM events WHERE id = ?1 RETURNING size", &s.remove},
        {"UPDATE events SET attempts = ?2, next_attempt_ms = ?3 WHERE id = ?1", &s.attempt},
        {"DELETE FROM events WHERE submitted_ms < ?1 RETURNING id, size", &s.expire},
        // Less the three pages an empty spool has (header and schema, the
        // table's root, the index's root).
        {"SELECT max(0, (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM "
         "pragma_freelist_count()) - 3) * (SELECT page_size FROM pragma_page_size())",
         &s.pages},
    };
    for (const auto& st : statements)
        if ((rc = prepare(db, st.sql, *st.out)) != SQLITE_OK) return fail_schema(db, rc);

    // Counting reads the index only (it covers `size`), never the bodies;
    // it also walks every index page, so damage there is found now.
    {
        stmt_ptr totals;
        if ((rc = prepare(db, "SELECT count(*), coalesce(sum(size), 0) FROM events", totals)) != SQLITE_OK)
            return fail_schema(db, rc);
        rc = run(totals.get(), [&](sqlite3_stmt* st) {
            count = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
            bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
        });
        if (rc != SQLITE_OK) return fail(db, rc);
        stmt_ptr last;
        if ((rc = prepare(db, "SELECT coalesce(max(id), 0) FROM events", last)) != SQLITE_OK)
            return fail_schema(db, rc);
        rc = run(last.get(), [&](sqlite3_stmt* st) { s.last_id = sqlite3_column_int64(st, 0); });
        if (rc != SQLITE_OK) return fail(db, rc);
    }

    if ((rc = connect(path, SQLITE_OPEN_READWRITE, s.reader)) != SQLITE_OK) return fail(s.reader.get(), rc);
    if ((rc = sqlite3_exec(s.reader.get(), "PRAGMA query_only=1", nullptr, nullptr, nullptr)) != SQLITE_OK ||
        (rc = prepare(s.reader.get(),
                      "SELECT id, submitted_ms, attempts, next_attempt_ms, tp, forward_ip, body "
                      "FROM events WHERE id > ?1 ORDER BY id LIMIT ?2",
                      s.read)) != SQLITE_OK ||
        (rc = prepare(s.reader.get(),
                      "SELECT id FROM events INDEXED BY events_by_time WHERE id > ?1 ORDER BY id LIMIT ?2",
                      s.read_ids)) != SQLITE_OK ||
        (rc = prepare(s.reader.get(),
                      "SELECT id, submitted_ms, attempts, next_attempt_ms, tp, forward_ip, body "
                      "FROM events WHERE id = ?1",
                      s.read_one)) != SQLITE_OK)
        return fail(s.reader.get(), rc);

    // A connection checkpoints only once it has read the database and so
    // opened its WAL.
    if ((rc = connect(path, SQLITE_OPEN_READWRITE, s.checkpointer)) != SQLITE_OK ||
        (rc = sqlite3_wal_autocheckpoint(s.checkpointer.get(), 0)) != SQLITE_OK ||
        (rc = sqlite3_exec(s.checkpointer.get(), "PRAGMA schema_version", nullptr, nullptr, nullptr)) !=
            SQLITE_OK)
        return fail(s.checkpointer.get(), rc);
    // Closed cleanly, the spool is one file again: the last connection's
    // close copies the WAL into the database and deletes it.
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

}  // namespace

std::unique_ptr<spool> spool::open(const spool_settings& settings, std::string& error) {
    const std::string& dir = settings.dir;
    if (dir.empty()) {
        error = "Spool Error:no spool directory";
        return nullptr;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "Spool Error:" + dir + ": " + system_text(errno);
        return nullptr;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        error = "Spool Error:" + dir + ": " + system_text(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "Spool Error:" + dir + ": " + system_text(ENOTDIR);
        return nullptr;
    }
    // SQLite creates the -wal and -shm files beside the database.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = "Spool Error:" + dir + ": " + system_text(errno);
        return nullptr;
    }

    auto s = std::make_unique<state>();
    if (!s->lock.acquire(dir, st, error)) return nullptr;
    s->settings = settings;
    s->db_path = dir + "/spool.db";

    std::uint64_t count = 0, bytes = 0, moved = 0;
    for (;;) {
        db_error why;
        open_outcome o = open_database(*s, settings.power, count, bytes, why);
        if (o == open_outcome::ok) break;
        if (o == open_outcome::failed || moved > 0) {
            error = "Spool Error:" + s->db_path + ": " + why.text;
            return nullptr;
        }
        std::string to = move_aside(s->db_path, error);
        if (to.empty()) return nullptr;
        print_line("Spool: " + s->db_path + " is unreadable (" + why.text + "); moved aside as " + to);
        ++moved;
    }

    std::unique_ptr<spool> sp(new spool(std::move(s)));
    sp->count_.store(count, std::memory_order_relaxed);
    sp->bytes_.store(bytes, std::memory_order_relaxed);
    sp->recovered_ = count;
    sp->moved_aside_ = moved;
    return sp;
}

spool::spool(std::unique_ptr<state> s) : state_(std::move(s)) {}

spool::~spool() = default;

spool_status spool::write(write_op& op) {
    state& s = *state_;
    std::unique_lock<std::mutex> lk(s.queue_mu);
    s.queue.push_back(&op);
    op.wake.wait(lk, [&] { return op.done || s.queue.front() == &op; });
    if (op.done) return op.result;

    // In front: lead one commit for everything queued so far, up to a
    // checkpoint's catch-up, which runs alone.
    std::vector<write_op*> batch{&op};
    if (op.what != write_op::kind::catch_up)
        for (auto it = s.queue.begin() + 1;
             it != s.queue.end() && batch.size() < max_batch && (*it)->what != write_op::kind::catch_up; ++it)
            batch.push_back(*it);
    lk.unlock();
    if (op.what == write_op::kind::catch_up) {
        op.result = checkpoint_now(nullptr, nullptr) ? spool_status::ok : spool_status::failed;
    } else if (!run_batch(batch, batch.size() == 1) && batch.size() > 1) {
        // When the shared transaction fails, each write is tried alone, so
        // that one that cannot be done (a row on a damaged page, say) fails alone.
        for (write_op* w : batch) run_batch({w}, true);
    }
    lk.lock();
    for (write_op* w : batch) {
        s.queue.pop_front();
        w->done = true;
        // Under the lock: once it sees `done`, the waiter's op goes away.
        if (w != &op) w->wake.notify_one();
    }
    if (!s.queue.empty()) s.queue.front()->wake.notify_one();
    return op.result;
}

bool spool::run_batch(const std::vector<write_op*>& batch, bool report) {
    state& s = *state_;
    sqlite3* db = s.writer.get();
    const bool only_attempts = std::all_of(
        batch.begin(), batch.end(), [](const write_op* w) { return w->what == write_op::kind::attempt; });
    const bool only_inserts = std::all_of(
        batch.begin(), batch.end(), [](const write_op* w) { return w->what == write_op::kind::insert; });
    // Updates of attempts alone need not wait for the disk; the next synced
    // commit carries them there.
    const bool relax = s.settings.power && only_attempts;

    std::uint64_t count = count_.load(std::memory_order_relaxed);
    std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    std::int64_t last_id = s.last_id;
    db_error why;
    int rc = SQLITE_OK;
    // A PRAGMA synchronous takes effect when it is compiled, so it cannot be
    // kept prepared: exec compiles and runs it.
    if (relax && (rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr)) != SQLITE_OK)
        why = db_error::of(db, rc);
    if (rc == SQLITE_OK && (rc = run(s.begin.get())) != SQLITE_OK) why = db_error::of(db, rc);
    // Inserts must also keep the database file within the bound: the pages
    // in use now, and what each row adds.
    const std::uint64_t disk_limit = s.settings.max_bytes - wal_allowance(s.settings.max_bytes);
    std::uint64_t disk = 0;
    const bool any_insert = std::any_of(
        batch.begin(), batch.end(), [](const write_op* w) { return w->what == write_op::kind::insert; });
    if (rc == SQLITE_OK && any_insert &&
        (rc = run(s.pages.get(), [&](sqlite3_stmt* row) {
             disk = static_cast<std::uint64_t>(sqlite3_column_int64(row, 0));
         })) != SQLITE_OK)
        why = db_error::of(db, rc);

    for (auto it = batch.begin(); rc == SQLITE_OK && it != batch.end(); ++it) {
        write_op& w = **it;
        w.result = spool_status::ok;
        switch (w.what) {
        case write_op::kind::insert: {
            spool_record& r = *w.record;
            const std::uint64_t size =
                r.body.size() + (r.has_forward_ip ? r.forward_ip.size() : 0) + spool_row_overhead;
            if (bytes + size > s.settings.max_bytes || disk + size + row_disk_overhead > disk_limit) {
                w.result = spool_status::full;
                break;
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
                (rc = r.has_forward_ip
                          ? sqlite3_bind_text(st, 6, r.forward_ip.data(),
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
            disk += size + row_disk_overhead;
            ++count;
            break;
        }
        case write_op::kind::remove: {
            sqlite3_stmt* st = s.remove.get();
            for (std::int64_t id : *w.ids) {
                if ((rc = sqlite3_bind_int64(st, 1, id)) != SQLITE_OK ||
                    (rc = run(st, [&](sqlite3_stmt* row) {
                         bytes -= static_cast<std::uint64_t>(sqlite3_column_int64(row, 0));
                         --count;
                     })) != SQLITE_OK) {
                    why = db_error::of(db, rc);
                    break;
                }
            }
            break;
        }
        case write_op::kind::attempt: {
            sqlite3_stmt* st = s.attempt.get();
            if ((rc = sqlite3_bind_int64(st, 1, w.id)) != SQLITE_OK ||
                (rc = sqlite3_bind_int(st, 2, w.attempts)) != SQLITE_OK ||
                (rc = sqlite3_bind_int64(st, 3, w.when)) != SQLITE_OK || (rc = run(st)) != SQLITE_OK)
                why = db_error::of(db, rc);
            break;
        }
        case write_op::kind::expire: {
            sqlite3_stmt* st = s.expire.get();
            if ((rc = sqlite3_bind_int64(st, 1, w.when)) != SQLITE_OK ||
                (rc = run(st, [&](sqlite3_stmt* row) {
                     w.expired->push_back(sqlite3_column_int64(row, 0));
                     bytes -= static_cast<std::uint64_t>(sqlite3_column_int64(row, 1));
                     --count;
                 })) != SQLITE_OK)
                why = db_error::of(db, rc);
            break;
        }
        case write_op::kind::catch_up:  // runs alone, never in a transaction
            break;
        }
    }
    if (rc == SQLITE_OK && (rc = run(s.commit.get())) != SQLITE_OK) why = db_error::of(db, rc);

    if (rc == SQLITE_OK) {
        s.last_id = last_id;
        count_.store(count, std::memory_order_relaxed);
        bytes_.store(bytes, std::memory_order_relaxed);
        commits_.fetch_add(1, std::memory_order_relaxed);
    } else {
        // SQLite may have ended the transaction itself (it does on some I/O
        // errors); otherwise undo all of it.
        if (!sqlite3_get_autocommit(db)) (void)run(s.rollback.get());
        for (write_op* w : batch) {
            w->result = w->what == write_op::kind::insert && why.disk_full() ? spool_status::full
                                                                             : spool_status::failed;
            if (w->what == write_op::kind::insert) w->record->id = 0;
            if (w->what == write_op::kind::expire) w->expired->clear();
        }
        // A full disk is reported to inserters by their result alone.
        if (report && !(only_inserts && why.disk_full()))
            print_line("Spool Error:" + s.db_path + ": " + why.text);
    }
    if (relax && sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        print_line("Spool Error:" + s.db_path + ": " + sqlite3_errmsg(db));
    return rc == SQLITE_OK;
}

spool_status spool::insert(spool_record& r) {
    write_op op(write_op::kind::insert);
    op.record = &r;
    return write(op);
}

void spool::remove(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    write_op op(write_op::kind::remove);
    op.ids = &ids;
    write(op);
}

void spool::record_attempt(std::int64_t id, std::int32_t attempts, std::int64_t next_attempt_ms) {
    write_op op(write_op::kind::attempt);
    op.id = id;
    op.attempts = attempts;
    op.when = next_attempt_ms;
    write(op);
}

std::vector<std::int64_t> spool::expire(std::int64_t cutoff_ms) {
    std::vector<std::int64_t> ids;
    write_op op(write_op::kind::expire);
    op.when = cutoff_ms;
    op.expired = &ids;
    write(op);
    std::sort(ids.begin(), ids.end());
    return ids;
}

namespace {

// A row of the readers' statements: id, submitted_ms, attempts,
// next_attempt_ms, tp, forward_ip, body.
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

std::int64_t as_limit(std::size_t n) noexcept {
    return static_cast<std::int64_t>(std::min<std::size_t>(n, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::vector<spool_record> spool::read(std::int64_t after, std::size_t limit) {
    std::vector<spool_record> out;
    if (limit == 0) return out;
    state& s = *state_;
    std::lock_guard<std::mutex> g(s.read_mu);
    sqlite3_stmt* st = s.read.get();
    int rc;
    if ((rc = sqlite3_bind_int64(st, 1, after)) == SQLITE_OK &&
        (rc = sqlite3_bind_int64(st, 2, as_limit(limit))) == SQLITE_OK)
        rc = run(st, [&](sqlite3_stmt* row) { out.push_back(record_of(row)); });
    if (rc == SQLITE_OK) return out;
    print_line("Spool Error:" + s.db_path + ": " + sqlite3_errmsg(s.reader.get()));
    if ((rc & 0xff) != SQLITE_CORRUPT) return out;

    // A damaged page of the table: take the next ids from the index and
    // read them one at a time, passing over those that cannot be read, so
    // that the events after the damage still reach the caller.
    std::int64_t cursor = out.empty() ? after : out.back().id;
    for (int round = 0; round < 1000 && out.size() < limit; ++round) {
        std::vector<std::int64_t> ids;
        sqlite3_stmt* q = s.read_ids.get();
        if (sqlite3_bind_int64(q, 1, cursor) != SQLITE_OK ||
            sqlite3_bind_int64(q, 2, as_limit(limit - out.size())) != SQLITE_OK ||
            run(q, [&](sqlite3_stmt* row) { ids.push_back(sqlite3_column_int64(row, 0)); }) != SQLITE_OK ||
            ids.empty())
            break;
        for (std::int64_t id : ids) {
            sqlite3_stmt* one = s.read_one.get();
            if (sqlite3_bind_int64(one, 1, id) == SQLITE_OK)
                (void)run(one, [&](sqlite3_stmt* row) { out.push_back(record_of(row)); });
            cursor = id;
        }
    }
    return out;
}

bool spool::checkpoint_now(int* log, int* copied) {
    state& s = *state_;
    sqlite3* db = s.checkpointer.get();
    errno = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, log, copied);
    if (rc == SQLITE_OK) return true;
    step_errno = errno;
    const db_error why = db_error::of(db, rc);
    // Busy: another checkpoint (a sqlite3 shell's, say) is running.  A full
    // disk shows in the inserts' results.  Either way the next call catches up.
    if ((rc & 0xff) != SQLITE_BUSY && !why.disk_full())
        print_line("Spool Error:" + s.db_path + ": " + why.text);
    return false;
}

void spool::checkpoint() {
    state& s = *state_;
    std::lock_guard<std::mutex> g(s.checkpoint_mu);
    // The bulk of the copy runs beside the writers, in passes: each copies
    // what was committed during the one before, until that is little.  The
    // counts are of the WAL as it was when a pass began.
    int log = 0;
    const int frames = catch_up_frames(s.settings.max_bytes);
    for (int pass = 0, before = 0; pass < 4; ++pass, before = log) {
        if (!checkpoint_now(&log, nullptr) || log < frames) return;
        if (pass > 0 && log - before < frames / 8) break;
    }
    // The last few frames are copied while no commit runs, so that the next
    // commit starts the WAL over; writers wait only for that tail.
    write_op op(write_op::kind::catch_up);
    write(op);
}

}  // namespace velmora_detail
