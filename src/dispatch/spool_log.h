// The spool's log: with process durability an insert is one write() of the
// record to an append-only file, not a transaction.  A kill cannot undo a
// write() that returned (the bytes are in the kernel's page cache), so an
// event is as safe there as in the database; the commits that move logged
// records into the database run on the workers' and the housekeeping's
// threads (a flush, a read, an expiry), and on a submitting one only when
// no flush got a turn while the log grew to its share (a starved CPU).
//
// Two files, "log-0" and "log-1", take the appends in turn: a move switches
// the appends to the other (empty) file, copies the records of the first
// into the database in one transaction, then empties it.  A kill between
// the commit and the emptying leaves records that are in the database
// already: opening the spool copies every record of both files whose id the
// database does not hold, so each comes back once.  A torn record at a
// file's end (a kill inside write(), or a full disk) ends that file's
// records: its write() never returned, so its event was never accepted.
//
// A record: "VLG1", the length of what follows its header and the CRC-32 of
// it (both 32-bit, little-endian as the rest), then id, submitted_ms,
// attempts, next_attempt_ms, tp, whether there is a forward_ip, its length,
// the body's length, the forward_ip and the body.
#ifndef VELMORA_DISPATCH_SPOOL_LOG_H
#define VELMORA_DISPATCH_SPOOL_LOG_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/spool.h"

namespace velmora_detail {

// Appends `r` as one log record to `out`.
void log_encode(const spool_record& r, std::string& out);
// The records of a log file's contents, in order, up to the first that is
// incomplete or damaged.
std::vector<spool_record> log_decode(const std::string& data, std::size_t* valid = nullptr);
// The log files' names in a spool directory.
extern const char* const log_names[2];

class spool_log {
public:
    spool_log() = default;
    spool_log(const spool_log&) = delete;
    spool_log& operator=(const spool_log&) = delete;
    ~spool_log() { close(); }

    // Opens (creating with mode 0600, never through a symbolic link) both
    // files in `dir`; false with `error` set to the whole line.
    bool open(const std::string& dir, std::string& error);
    bool on() const noexcept { return on_.load(std::memory_order_relaxed); }
    // A forked child leaves the files alone: closing is all it may do.
    void close() noexcept;

    // Both files' records, in id order (for open).
    std::vector<spool_record> read_all(std::string& error);
    // Cuts each file back to its last whole record (what a kill inside a
    // write() left after it), so that appends follow readable records.
    bool cut_torn(std::string& error);
    // Empties both (after read_all()'s records are in the database).
    bool clear_all(std::string& error);

    // Held by an insert around its ids and its append, and by a switch.
    std::mutex mu;
    // Appends `bytes` to the file taking appends, in one write(); on
    // failure the file is cut back to where it was.  0 or the errno.  With
    // `mu` held.
    int append(const std::string& bytes, std::int64_t first_id) noexcept;

    // A file to move into the database: the one a move that failed left
    // full (taken again), else the one taking appends (the appends switch to
    // the other); -1 when both are empty.  Takes `mu`.
    int take();
    // The records of file `index` (no append goes to it meanwhile).
    std::vector<spool_record> records(int index, std::string& error);
    // Its records are in the database: empty it.  False with `error` set
    // when it cannot be (it is taken again by the next move).
    bool clear(int index, std::string& error);
    // After the directory was made again: a file whose path names another
    // one now (or nothing) is made again at its path with the bytes it
    // held.  False with `error` set (the appends go on where they went).
    bool reopen(std::string& error);
    // The first id in the file other than `index` (the one just moved): 0
    // when it is empty.  Every id below it that the log ever held is in the
    // database once file `index` has been moved.
    std::int64_t first_id_besides(int index);
    // Bytes in both files now (with `mu` held).
    std::uint64_t size_locked() const noexcept { return size_[0] + size_[1]; }
    // The file taking appends (with `mu` held).
    const std::string& active_path() const noexcept { return path_[active_]; }

private:
    std::atomic<bool> on_{false};     // open (reopen() changes the descriptors, not this)
    int fd_[2] = {-1, -1};
    std::uint64_t size_[2] = {0, 0};  // with `mu` held
    std::int64_t first_[2] = {0, 0};  // the id of each file's first record; 0: empty
    std::uint64_t valid_[2] = {0, 0}; // bytes of whole records, as records() last found
    int active_ = 0;                  // the file taking appends
    std::string path_[2];
};

}  // namespace velmora_detail

#endif
