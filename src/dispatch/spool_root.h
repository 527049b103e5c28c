// A spool root: one directory shared by the processes of an application,
// each dispatcher on it with a spool of its own inside it, and the spools
// that ended processes left behind delivered by those still running.
//
//   <root>/p<pid>-<random>/   a spool as spool.h describes it (spool.db, lock)
//
// The root follows the spool directory's rules (the process's user's alone,
// mode 0700 when created, never a symbolic link); so does every spool in it,
// since each is opened by spool::open().
//
// An orphan is a spool in the root whose lock is free: its process ended
// (or shut its dispatcher down).  Adopting one is opening it: spool::open()
// takes its lock without waiting and refuses a spool another process (or
// dispatcher of this one) holds, so two dispatchers never drain the same
// orphan, and one that finds an orphan held leaves it.  Draining moves the
// orphan's events into this process's own spool in batches: each batch is
// one transaction on the own spool, and its rows leave the orphan only once
// that has committed (a kill in between sends them twice, never loses
// them).  The records keep their submission time and attempt count, so
// max_age holds.  A drained orphan is deleted (files, then directory).
//
// A spool is found by others as soon as its directory exists, before its
// maker holds the lock: a maker that finds its new spool taken by someone
// else tries another name (the taker finds it empty and deletes it).
//
// Used by one thread at a time (start(), then the housekeeping thread, then
// shutdown()).
#ifndef VELMORA_DISPATCH_SPOOL_ROOT_H
#define VELMORA_DISPATCH_SPOOL_ROOT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "spool.h"

namespace velmora_detail {

class spool_root {
public:
    // Checks the root (creating it, mode 0700, when missing; its parent must
    // exist) and opens a spool of this process's own in it, with `own`'s
    // settings (its dir is set here).  Null with `error` set to the whole
    // line when it cannot ("Spool Error:<root>: <text>", or the spool's own).
    static std::unique_ptr<spool_root> open(const std::string& root, spool_settings own,
                                            std::unique_ptr<spool>& own_spool, std::string& error);
    ~spool_root();
    spool_root(const spool_root&) = delete;
    spool_root& operator=(const spool_root&) = delete;

    // The own spool's directory.
    const std::string& own_dir() const noexcept { return own_dir_; }

    // Called with the records a batch moved into the own spool (their ids
    // are the own spool's), once that batch has committed.
    using moved_fn = std::function<void(std::vector<spool_record>& moved)>;

    // Adopts orphans, oldest left first, and moves their events into `own`
    // until none is left, `deadline` has passed, or `own` holds half its
    // bound (the rest is kept for the application's submits; the orphan
    // stays adopted, and the next call goes on with it).  Returns the
    // events moved.
    std::uint64_t drain(spool& own, const moved_fn& moved, std::chrono::steady_clock::time_point deadline);

    // The directories of the orphans in the root now, oldest left first
    // (by the last write of their database; for tests and benchmarks too).
    std::vector<std::string> orphans() const;

    // Lets go of the orphan adopted, if any (what it still holds stays in it
    // for whoever adopts it next).
    void close(std::chrono::steady_clock::time_point deadline);

private:
    spool_root(std::string root, spool_settings settings) : root_(std::move(root)), settings_(std::move(settings)) {}
    bool adopt(const std::string& dir);
    // Moves one batch; false when the adopted orphan has nothing left or the
    // own spool takes no more.
    bool move_batch(spool& own, const moved_fn& moved, std::uint64_t& count);
    void let_go_drained();

    std::string root_;
    spool_settings settings_;  // the own spool's, for opening orphans
    std::string own_dir_;
    std::unique_ptr<spool> adopted_;
    std::string adopted_dir_;
    std::int64_t cursor_ = 0;  // the greatest id read from the adopted orphan
    bool own_full_ = false;    // the last batch found the own spool at its bound
    // Orphans that could not be opened (said once) or not removed once
    // drained (another file in the directory): passed over from then on.
    std::set<std::string> passed_over_;
};


}  // namespace velmora_detail

#endif
