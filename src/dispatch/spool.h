// The spool: pending events in an SQLite database, so that an accepted event
// survives collector outages, kills of the process and restarts.
//
// One connection, opened with locking_mode=EXCLUSIVE in WAL mode: the
// process holds the database's lock from open to close, so no other process
// (a sqlite3 shell included) can read or write it meanwhile; the WAL needs
// no shared-memory file.  Durability `process` runs with synchronous=OFF,
// and an insert is one write() to the spool's log (spool_log.h): in the
// kernel's page cache when insert() returns, which a kill of the process
// cannot undo; the next flush(), read() or expire() moves what the log holds
// into the database, in one transaction, on its own thread.  `power` runs
// with synchronous=FULL (on stable storage), an insert a synced commit.
// Writes from concurrent threads share one transaction (group
// commit): the first writer leads the commit of everything queued behind
// it, the others spin while recent commits are short, otherwise sleep on a
// futex, until it is done.  A commit led by an insert holds inserts only:
// removals and attempt counts are never waited for, and ride on the next
// flush() (the workers' after their exchanges end, the dispatcher's 100 ms
// tick), which also leads the inserts queued behind it.  The WAL is copied into the database (a checkpoint, on the
// same connection, between two commits) once it holds 32 frames, by a
// flush() (when no write waits behind it, or the WAL holds twice as
// many), or by checkpoint(); by an insert only when no flush got a turn
// while the WAL grew to half its allowance (a starved CPU).  So it stays
// small, and inserting threads do not checkpoint in the normal course.
//
// Files in the spool directory (which must belong to the process's user and
// not be writable by group or others; every file is created with mode 0600):
//   spool.db (with spool.db-wal)  the database; table `events`
//   lock                          holds the process's record lock
//   log-0, log-1                  the log (process durability): inserts not
//                                 yet moved into the database
//   events(id INTEGER PRIMARY KEY, submitted_ms, attempts, next_attempt_ms,
//          tp, forward_ip (NULL when none), size, body BLOB)
// where `size` is what the event counts in bytes(): body + forward_ip (when
// not null) + spool_row_overhead.  There is no index: ids ascend with
// submission, so reads and expiry walk the table in id order.  Ids come from
// a counter, not from SQLite's max(rowid) + 1, so an id is never given twice
// while the spool is open, even after the newest event is removed.
#ifndef VELMORA_DISPATCH_SPOOL_H
#define VELMORA_DISPATCH_SPOOL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora_detail {

// Bytes an event counts for besides its body and forward_ip: its integer
// columns, the row's header and cell pointer.
constexpr std::uint64_t spool_row_overhead = 64;

// Prints one line (a line feed is added) on standard error: every line the
// spool and the dispatcher's spool paths print goes through here.
void spool_print(std::string line) noexcept;
struct spool_settings;
// The same, through the spool's own diagnostics when it has them.
void spool_print(const spool_settings& settings, std::string line) noexcept;

struct spool_settings {
    std::string dir;                      // created with mode 0700 when missing (its parent must exist)
    // Where this spool's lines go instead of standard error, when set (each
    // without its line feed; possibly called with the dispatcher's lock held).
    std::function<void(std::string line)> diagnostics;
    bool power = false;                   // synchronous=FULL instead of OFF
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

// Whether `line` is spool::open()'s refusal of a spool another holds.
bool spool_in_use(const std::string& line, const std::string& dir);

// fork(): no thread may be inside SQLite when a process forks, or the child
// inherits SQLite's internal mutexes held by threads it does not have.  Every
// call into SQLite holds a process-wide guard shared; before_fork() takes it
// exclusively (waiting for the calls under way), after_fork_*() let go.  The
// dispatcher's fork handlers call these after taking their own locks.
void spool_before_fork() noexcept;
void spool_after_fork_parent() noexcept;
void spool_after_fork_child() noexcept;

struct db_error;

class spool {
public:
    // Opens and locks the spool in settings.dir, creating the directory
    // (0700, the last path component only) and the database when missing.
    // Returns null with `error` set to the whole message line (no trailing
    // line feed) when it cannot:
    //   "Spool Error:<dir>: in use by process <pid>"  another live process,
    //                                                    or this one, holds it
    //   "Spool Error:<path>: <system or SQLite text>"   anything else, e.g.
    //       "Spool Error:/var/spool/app: Permission denied"
    //       "Spool Error:/var/spool/app: is a symbolic link"
    //       "Spool Error:/var/spool/app: owned by uid 1000, not by this process's uid 33"
    //       "Spool Error:/var/spool/app: writable by group or others (mode 0775)"
    // The directory itself is never a symbolic link (nor are the files in
    // it); existing files are set to 0600 when the process owns them.  The
    // lock is a POSIX record lock (fcntl F_SETLK) on the file "lock" in the
    // directory: the kernel drops it when the process dies, and a forked
    // child does not inherit it.  Since such locks are per process, a
    // process-wide registry refuses a second open of the same directory.
    //
    // A database file that is not a database, that SQLite reports corrupt
    // while opening it, reading its schema or its newest page, that has a
    // table `events` of another shape, or that is not a file at all, is
    // renamed "spool.db.corrupt-<unix time>" (".<n>" appended if that
    // exists; its -wal and -shm follow the new name, so the sqlite3 shell
    // opens it whole), one line "Spool: <path> is unreadable (<SQLite
    // text>); moved aside as <new path>" is printed, corrupt_moved_aside()
    // counts it, and a fresh spool is created.  An empty file is a new
    // database.  open() counts the events with one pass over the table (some
    // 30 ms per 64 MB from the page cache); events on other damaged pages are
    // passed over and not counted.
    static std::unique_ptr<spool> open(const spool_settings& settings, std::string& error);
    // close() without a deadline.
    ~spool();
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;

    // Writes `r` (its id is assigned here) and returns once it is committed.
    // Concurrent writes share one transaction and one commit.
    spool_status insert(spool_record& r);
    // Writes each of `rs` as insert() does, queued together so that they
    // share a transaction (1,024 at most share one); returns each one's
    // status in order.  Their ids are assigned here.
    std::vector<spool_status> insert_all(std::vector<spool_record>& rs);

    // The events have ended (delivered, rejected, expired): read() never
    // returns them again, and they are deleted by the next flush(),
    // checkpoint() or close().  Not waited for.  A deletion that fails (a
    // full disk, an I/O error) is kept and tried again with the next one;
    // one that hits a damaged page is given up (one line).  Ids not in the
    // spool are ignored.
    void remove(const std::vector<std::int64_t>& ids);

    // Stores the attempt count and the time of the next attempt of one event,
    // with the next flush() (not waited for; never synced on its own).
    void record_attempt(std::int64_t id, std::int32_t attempts, std::int64_t next_attempt_ms);

    // Up to `limit` records (and, past the first, no more than `max_bytes`
    // of bodies and forward_ips) whose id is greater than `after`, in
    // ascending id order, leaving out removed ones.  Past a damaged page of
    // the table (one line), the records that can still be read are returned.
    // `complete`, when given, is set when no record after those returned
    // was stored by the time of the read.
    std::vector<spool_record> read(std::int64_t after, std::size_t limit,
                                   std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                   bool* complete = nullptr);

    // Removes the records submitted before `cutoff_ms`; returns their ids
    // in ascending order.  Free when none is that old; otherwise one pass over
    // the table, deleting runs of consecutive ids.
    std::vector<std::int64_t> expire(std::int64_t cutoff_ms);

    // Commits what remove() and record_attempt() left, and checkpoints when
    // the WAL holds 32 frames or more.  The dispatcher's housekeeping
    // thread calls it every 100 ms.  Returns false when a commit failed.
    bool flush();

    // Commits what remove() and record_attempt() left, then copies the
    // whole WAL into the database now (between two commits).
    void checkpoint();

    // Checks that the database's path still names the open database (the
    // dispatcher's housekeeping tick calls it).  When the file was removed
    // (its directory with it, by a cleaner of /tmp) or the path names
    // another file, the spool is made again under the directory's rules
    // (another file there is moved aside as an unreadable one is), every
    // row of the still open database is carried over with its id, the
    // connection moves to the new one and one line is printed: "Spool:
    // <path> was removed while in use; made it again with the <n> pending
    // events".  When that fails, one "Spool Error:" line (once until it
    // succeeds), false, and the spool goes on in the removed files, tried
    // again at the next call.
    bool verify();

    // Stops a checkpoint under way (a sync under way ends first); callable
    // from any thread while the spool is open.  Later calls work as usual.
    void interrupt() noexcept;

    // Commits what remove() and record_attempt() left (never synced: losing
    // them to a power cut only means those events are sent again), then,
    // with process durability and before `deadline`, checkpoints; closes.
    // Otherwise the WAL stays beside the database and the next open replays
    // it.  No call may run beside it or follow it, apart from the counts.
    void close(std::chrono::steady_clock::time_point deadline);
    // close(), and when the spool then holds no event its files and its
    // directory are deleted, the files before the lock is let go, so that
    // no other process opens them meanwhile (one that comes after finds the
    // directory gone, or makes a fresh spool in it, which stays).  True
    // when the directory is gone.
    bool close_and_remove(std::chrono::steady_clock::time_point deadline);

    // Now, without locking.
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    // What the rows take in the database file (their pages' shares), and
    // what it may take: the bound less the WAL's allowance.
    std::uint64_t disk_bytes() const noexcept { return disk_.load(std::memory_order_relaxed); }
    std::uint64_t disk_limit() const noexcept;
    // Events found at open, and unreadable databases moved aside by open().
    std::uint64_t recovered() const noexcept { return recovered_; }
    // The greatest id an earlier run gave out: every greater one is this run's.
    std::int64_t last_id_at_open() const noexcept { return last_id_at_open_; }
    std::uint64_t corrupt_moved_aside() const noexcept { return moved_aside_; }
    // Transactions committed and checkpoints run since open (for tests and benchmarks).
    std::uint64_t commits() const noexcept { return commits_.load(std::memory_order_relaxed); }
    std::uint64_t checkpoints() const noexcept { return checkpoints_.load(std::memory_order_relaxed); }
    // The events stored, less those given to remove() (whose deletion may
    // not be committed yet).  Without locking.
    std::uint64_t unended() const noexcept { return unended_.load(std::memory_order_relaxed); }
    // Ids given to remove() that wait for a transaction to carry them.
    std::size_t removals_pending() const noexcept;

    struct state;
    struct write_op;

private:
    using removal_list = std::vector<std::int64_t>;
    using attempt_list = std::map<std::int64_t, std::pair<std::int32_t, std::int64_t>>;
    explicit spool(std::unique_ptr<state> s);
    spool_status write(write_op& op);
    void lead(write_op& first);
    write_op* lead_once(write_op& first);
    // Commits the inserts of `batch` with up to `removals_at_most` removals
    // (and as many attempt counts), then runs its reads.
    void run_batch(const std::vector<write_op*>& batch, std::size_t removals_at_most);
    // Takes the removals and attempt counts waiting for a transaction.
    static void take_pending(state& s, removal_list& removals, attempt_list& attempts,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());
    // Gives back what take_pending() took and no transaction carried: it
    // waits for the next one (an attempt count given since stays).
    static void give_back_pending(state& s, const removal_list& removals, const attempt_list& attempts);
    // A write failed: true the first time since one succeeded (its line is
    // said once, whether a removal or a move of the log failed).
    static bool first_write_failure(state& s);
    bool commit_batch(const std::vector<write_op*>& writes, const removal_list& removals,
                      const attempt_list& attempts, db_error& why);
    void insert_failed(write_op& w, const db_error& why);
    void removals_failed(const removal_list& removals, const attempt_list& attempts, const db_error& why);
    void run_read(write_op& op);
    void run_expire(write_op& op);
    void run_verify(write_op& op);
    bool remake(std::uint64_t& carried, std::string& error);
    bool checkpoint_now();
    // Process durability: the inserts' appends to the log, and the move of
    // what the log holds into the database (the leader's, between commits);
    // false when that move failed (the records stay in the log).
    std::vector<spool_status> append(spool_record* const* rs, std::size_t n);
    bool fold_log();
    // Removals and attempt counts of events the database does not hold yet
    // go back to wait for the next move.
    void hold_back_logged(removal_list& removals, attempt_list& attempts);
    void close_database(std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<state> state_;
    void set_unended() noexcept;  // with the state's pending lock held
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> unended_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> disk_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> checkpoints_{0};
    std::uint64_t recovered_ = 0;
    std::int64_t last_id_at_open_ = 0;
    std::uint64_t moved_aside_ = 0;
};

}  // namespace velmora_detail

#endif
