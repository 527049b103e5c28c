// The spool: pending events in an SQLite database (WAL mode), so that an
// accepted event survives collector outages, kills of the process and
// restarts.  One table of pending events; prepared statements; writes from
// concurrent threads share one transaction (group commit).
//
// Files in the spool directory:
//   spool.db (with spool.db-wal, spool.db-shm)  the database; table `events`
//   lock                                         holds the process's record lock
// The database is plain SQLite and can be inspected with the sqlite3 shell:
//   events(id INTEGER PRIMARY KEY, submitted_ms, attempts, next_attempt_ms,
//          tp, forward_ip (NULL when none), size, body BLOB)
// where `size` is what the event counts in bytes(): body + forward_ip (when
// not null) + spool_row_overhead.  An index on (submitted_ms, size) serves
// expire() and lets open() sum the sizes without reading the bodies.  Ids
// come from a counter, not from SQLite's max(rowid) + 1, so an id is never
// given twice while the spool is open, even after the newest event is removed.
//
// The spool starts no thread: a writer that finds no commit under way runs
// the transaction for everything queued (its own write and those of the
// threads that queued behind it) and wakes them with their results.
#ifndef VELMORA_DISPATCH_SPOOL_H
#define VELMORA_DISPATCH_SPOOL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora_detail {

// Bytes an event counts for besides its body and forward_ip: its integer
// columns, the row's and the index entry's headers and cell pointers.
constexpr std::uint64_t spool_row_overhead = 64;

struct spool_settings {
    std::string dir;                      // created with mode 0700 when missing (its parent must exist)
    bool power = false;                   // synchronous=FULL instead of NORMAL
    std::uint64_t max_bytes = 64u << 20;  // inserts beyond this are refused (full)
};

// One pending event as stored.
struct spool_record {
    std::int64_t id = 0;               // assigned by insert(); ascending in insertion order
    std::int64_t submitted_ms = 0;     // system clock, milliseconds since the epoch
    std::int32_t attempts = 0;         // delivery attempts so far
    std::int64_t next_attempt_ms = 0;  // system clock; 0: as soon as possible
    std::int32_t tp = 0;
    bool has_forward_ip = false;       // forward_ip was not null
    std::string forward_ip;
    std::string body;                  // the gzip body exactly as it is sent
};

enum class spool_status {
    ok,
    full,    // the byte bound, or the disk (ENOSPC / SQLITE_FULL); nothing was written
    failed,  // any other error (one line was printed on standard error)
};

class spool {
public:
    // Opens and locks the spool in settings.dir, creating the directory
    // (0700, the last path component only) and the database when missing.
    // Returns null with `error` set to the whole message line (no trailing
    // line feed) when it cannot:
    //   "Spool Error: <dir> is in use by process <pid>"  another live process,
    //                                                    or this one, holds it
    //   "Spool Error:<path>: <system or SQLite text>"   anything else, e.g.
    //       "Spool Error:/var/spool/app: Permission denied"
    // The lock is a POSIX record lock (fcntl F_SETLK) on the file "lock" in
    // the directory: the kernel drops it when the process dies, and a forked
    // child does not inherit it.  Since such locks are per process, a
    // process-wide registry refuses a second open of the same directory.
    //
    // A database file that is not a database, that SQLite reports corrupt
    // while opening it, reading its schema or counting its events, that has
    // a table `events` of another shape, or that is not a file at all, is
    // renamed "spool.db.corrupt-<unix time>" (".<n>" appended if that
    // exists; its -wal and -shm follow the new name, so the sqlite3 shell
    // opens it whole), one line "Spool: <path> is unreadable (<SQLite
    // text>); moved aside as <new path>" is printed on standard error,
    // corrupt_moved_aside() counts it, and a fresh spool is created.  An
    // empty file is a new database.  open() reads no event's body: opening a
    // large spool costs a scan of the small index (and, after a kill, a read
    // of the WAL).  So damage in a table page other than the newest is not
    // seen here (checking every page would cost some 80 ms per 100,000
    // events): read() passes over it.
    static std::unique_ptr<spool> open(const spool_settings& settings, std::string& error);
    ~spool();
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;

    // Writes `r` (its id is assigned here) and returns once it is committed.
    // Concurrent inserts and removes share one transaction and one commit.
    spool_status insert(spool_record& r);

    // Removes delivered, rejected or expired events; returns once committed.
    // Concurrent callers share a commit with each other and with inserts.
    // Ids not in the spool are ignored.
    void remove(const std::vector<std::int64_t>& ids);

    // Stores the attempt count and the time of the next attempt of one event;
    // returns once committed.  With power durability, a commit holding only
    // such updates is not synced on its own: it is on stable storage with the
    // next commit of an insert or remove, or the next checkpoint.
    void record_attempt(std::int64_t id, std::int32_t attempts, std::int64_t next_attempt_ms);

    // Up to `limit` records whose id is greater than `after`, in ascending id
    // order.  Past a damaged page of the table (one line on standard error),
    // the records that can still be read are read one by one and returned.
    std::vector<spool_record> read(std::int64_t after, std::size_t limit);

    // Removes the records submitted before `cutoff_ms`; returns their ids
    // in ascending order.
    std::vector<std::int64_t> expire(std::int64_t cutoff_ms);

    // Copies the WAL into the database (a passive checkpoint on a connection of
    // its own, so writers are not held up).  Automatic checkpoints are off:
    // the dispatcher's housekeeping thread calls this.  Under a steady stream
    // of commits a passive checkpoint never finishes, and the WAL, which
    // starts over only once all of it is copied, would grow without end: so
    // when it holds more than 4 MiB, the frames committed during the copy are
    // then copied between two commits (writers wait for that tail alone, a
    // few milliseconds).  The WAL holds what is committed between two calls,
    // and open() after a kill reads all of it: when busy, call this often.
    void checkpoint();

    // Now, without locking.
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    // Events found at open, and unreadable databases moved aside by open().
    std::uint64_t recovered() const noexcept { return recovered_; }
    std::uint64_t corrupt_moved_aside() const noexcept { return moved_aside_; }
    // Transactions committed by the writers since open (for tests and benchmarks).
    std::uint64_t commits() const noexcept { return commits_.load(std::memory_order_relaxed); }

    struct state;
    struct write_op;

private:
    explicit spool(std::unique_ptr<state> s);
    spool_status write(write_op& op);
    bool run_batch(const std::vector<write_op*>& batch, bool report);
    bool checkpoint_now(int* log, int* copied);
    std::unique_ptr<state> state_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::uint64_t recovered_ = 0;
    std::uint64_t moved_aside_ = 0;
};

}  // namespace velmora_detail

#endif
