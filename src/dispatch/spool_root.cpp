#include "dispatch/spool_root.h"
#include "dispatch/spool_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <utility>

namespace velmora_detail {

namespace {

using steady = std::chrono::steady_clock;

// Events moved per transaction on the own spool.
constexpr std::size_t move_batch_size = 256;
// Names tried for the own spool before start() gives up.
constexpr int own_name_attempts = 16;

using spool_dir::system_text;

std::string own_name() {
    std::uint32_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
        r = static_cast<std::uint32_t>(steady::now().time_since_epoch().count());
    char name[40];
    std::snprintf(name, sizeof name, "p%ld-%08x", static_cast<long>(::getpid()), r);
    return name;
}

// When the spool in `dir` was last written: its log's, its WAL's or its
// database's time, else the directory's.
std::int64_t last_write_ns(const std::string& dir) {
    std::int64_t t = -1;
    for (const char* name : {"", "/spool.db", "/spool.db-wal", "/log-0", "/log-1"}) {
        struct stat st;
        if (::lstat((dir + name).c_str(), &st) == 0)
            t = std::max<std::int64_t>(t, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                              st.st_mtim.tv_nsec);
    }
    return t;
}

}  // namespace

std::unique_ptr<spool_root> spool_root::open(const std::string& root, spool_settings own,
                                             std::unique_ptr<spool>& own_spool, std::string& error) {
    // The root is checked (and made) as a spool directory is: the process's
    // user's alone, not a symbolic link, writable.
    struct stat root_st;
    if (!spool_dir::spool_directory(root, root_st, error)) return nullptr;
    std::unique_ptr<spool_root> r(new spool_root(root, own));
    for (int attempt = 0; attempt < own_name_attempts; ++attempt) {
        own.dir = root + "/" + own_name();
        // A name another process's spool has (a pid reused) is not taken.
        if (::mkdir(own.dir.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            error = "Spool Error:" + own.dir + ": " + system_text(errno);
            return nullptr;
        }
        (void)::chmod(own.dir.c_str(), 0700);  // whatever the umask
        own_spool = spool::open(own, error);
        if (own_spool) {
            r->own_dir_ = own.dir;
            return r;
        }
        // Taken by a dispatcher looking for orphans before this one locked
        // it (it finds it empty and deletes it, files and all, perhaps
        // while this open runs): another name.  Anything else is refused.
        const bool taken = spool_in_use(error, own.dir) || ::access((own.dir + "/lock").c_str(), F_OK) != 0;
        (void)::rmdir(own.dir.c_str());  // when nothing is left in it
        if (!taken) return nullptr;
    }
    return nullptr;
}

spool_root::~spool_root() { close(steady::time_point::max()); }

std::vector<std::string> spool_root::orphans() const {
    std::vector<std::pair<std::int64_t, std::string>> found;
    DIR* d = ::opendir(root_.c_str());
    if (d == nullptr) return {};
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = root_ + "/" + e->d_name;
        if (dir == own_dir_ || dir == adopted_dir_ || passed_over_.count(dir)) continue;
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // A process that is starting has made its directory and not yet
        // its database: left to it (an empty one that stays is taken later).
        struct stat db;
        const bool starting = ::lstat((dir + "/spool.db").c_str(), &db) != 0 &&
                              ::time(nullptr) - st.st_mtime < 10;
        if (starting) continue;
        found.emplace_back(last_write_ns(dir), dir);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

bool spool_root::adopt(const std::string& dir) {
    // Gone meanwhile (drained by another): spool::open would make it anew.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    spool_settings s = settings_;
    s.dir = dir;
    std::string error;
    adopted_ = spool::open(s, error);
    if (!adopted_) {
        // Held: a live process's, or being drained by another.  Anything
        // else is said once, and the spool is left alone from then on.
        if (!spool_in_use(error, dir)) {
            spool_print(settings_, error);
            passed_over_.insert(dir);
        }
        return false;
    }
    adopted_dir_ = dir;
    cursor_ = 0;
    return true;
}

namespace {

// Bytes taking over may still move into `own`: within half its byte bound
// and half the pages its file may take.  Rows of some sizes fill pages
// poorly (two of 1.4 kB to a page), and a row takes twice its size at most.
std::uint64_t room_to_take_over(const spool& own, std::uint64_t max_bytes) {
    const std::uint64_t half = max_bytes / 2, held = own.bytes();
    const std::uint64_t disk_half = own.disk_limit() / 2, disk = own.disk_bytes();
    const std::uint64_t by_bytes = held < half ? half - held : 0;
    const std::uint64_t by_disk = disk < disk_half ? (disk_half - disk) / 2 : 0;
    return std::min(by_bytes, by_disk);
}

}  // namespace

bool spool_root::move_batch(spool& own, const moved_fn& moved, std::uint64_t& count) {
    const std::size_t room = static_cast<std::size_t>(room_to_take_over(own, settings_.max_bytes));
    std::vector<spool_record> batch = adopted_->read(cursor_, move_batch_size, room);
    if (batch.empty()) return false;
    std::vector<std::int64_t> from;
    from.reserve(batch.size());
    for (auto& r : batch) {
        cursor_ = std::max(cursor_, r.id);
        from.push_back(r.id);
        r.id = 0;
    }
    std::vector<spool_status> st = own.insert_all(batch);
    std::vector<spool_record> stored;
    std::vector<std::int64_t> done;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (st[i] == spool_status::ok) {
            stored.push_back(std::move(batch[i]));
            done.push_back(from[i]);
        } else {
            // Read again from here on the next call.
            cursor_ = std::min(cursor_, from[i] - 1);
            own_full_ = true;
        }
    }
    // Committed in the own spool: only now do they leave the orphan.
    adopted_->remove(done);
    adopted_->flush();
    count += stored.size();
    if (!stored.empty()) moved(stored);
    return !own_full_;
}

void spool_root::let_go_drained() {
    const std::string dir = adopted_dir_;
    const bool gone = adopted_->close_and_remove(steady::time_point::max());
    adopted_.reset();
    adopted_dir_.clear();
    if (!gone && ::access(dir.c_str(), F_OK) == 0) {
        spool_print(settings_, "Spool: " + dir + " is drained; left in place, since it holds other files");
        passed_over_.insert(dir);
    }
}

std::uint64_t spool_root::drain(spool& own, const moved_fn& moved, steady::time_point deadline) {
    std::uint64_t count = 0;
    own_full_ = false;
    std::vector<std::string> candidates;
    bool listed = false;
    while (steady::now() < deadline) {
        if (room_to_take_over(own, settings_.max_bytes) == 0) break;
        if (!adopted_) {
            if (!listed) {
                candidates = orphans();
                std::reverse(candidates.begin(), candidates.end());  // oldest at the back
                listed = true;
            }
            if (candidates.empty()) break;
            std::string next = std::move(candidates.back());
            candidates.pop_back();
            if (!adopt(next)) continue;
        }
        const bool more = move_batch(own, moved, count);
        // Emptied: let go of it now, though the own spool may have no room
        // for a next one (a shutdown before the next tick leaves no empty
        // spool behind).
        if (adopted_->unended() == 0) {
            let_go_drained();
            continue;
        }
        if (more) continue;
        if (own_full_) break;
        // Rows that cannot be read (damaged pages): nothing more to move.
        spool_print(settings_, "Spool: " + adopted_dir_ + ": " + std::to_string(adopted_->unended()) +
                                   " events cannot be read; left in place");
        passed_over_.insert(adopted_dir_);
        close(deadline);
    }
    return count;
}

void spool_root::close(steady::time_point deadline) {
    if (!adopted_) return;
    adopted_->close(deadline);
    adopted_.reset();
    adopted_dir_.clear();
}

}  // namespace velmora_detail
