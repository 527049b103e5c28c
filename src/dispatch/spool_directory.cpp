/*
 * Prepares a spool directory for one process at a time. spool_directory() fills the stat result
 * that dir_lock::acquire() turns into a registry key, so it has to run first. Holding a directory
 * takes two things: an entry in the process-wide registry, which stops a second open in this
 * process, and an fcntl record lock, which stops other processes. Failures come back as text in
 * `error`, and spool_in_use() later recognises the in-use text by its prefix.
 */
#include "dispatch/spool_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "dispatch/spool.h"

namespace velmora_detail {
namespace spool_dir {

namespace {

// Open spools of this process, by directory, with the pid that opened them
// (a forked child finds its parent's entries and ignores them).
struct registry {
    std::mutex mu;
    // The key is device and inode, so two spellings of one directory's path meet in the same
    // entry.
    std::map<std::pair<dev_t, ino_t>, pid_t> open;
};

registry& spools() {
    static registry* r = new registry;  // never destroyed: spools may close during exit
    return *r;
}

}  // namespace

std::string system_text(int error) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in `buf`.
    return strerror_r(error, buf, sizeof buf);
}

std::string in_use_prefix(const std::string& dir) { return "Spool Error:" + dir + ": in use by process "; }

std::string in_use(const std::string& dir, long pid) { return in_use_prefix(dir) + std::to_string(pid); }

dir_lock::~dir_lock() {
    // Closing any descriptor of the lock file drops the process's lock,
    // so this is the only one the process opens.
    if (fd >= 0) ::close(fd);
    // The descriptor is closed before the entry goes. In the other order, another open in this
    // process could register and lock the file in between, and the close here would then drop its
    // lock.
    if (registered) {
        registry& r = spools();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.open.find(key);
        // In a forked child the entry still carries the parent's pid, so it is left in place.
        if (it != r.open.end() && it->second == ::getpid()) r.open.erase(it);
    }
}

// Record locks belong to the process, so F_SETLK would succeed for a second spool in the same
// process. The registry is therefore consulted before the lock file is touched: merely opening and
// closing that file would release the first spool's lock.
bool dir_lock::acquire(const std::string& dir, const struct stat& st, std::string& error) {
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
        // Set before the lock file is opened, so that the destructor removes the entry when a
        // later step fails.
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
        // Zeroed start and length make the lock cover the whole file, whatever its size.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
        if (errno != EACCES && errno != EAGAIN) break;
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &holder) != 0) break;
        // F_UNLCK means that the holder left after the refusal, so the loop tries again. Otherwise
        // F_GETLK has filled in the pid of the process in the way.
        if (holder.l_type != F_UNLCK) {
            error = in_use(dir, holder.l_pid);
            return false;
        }
    }
    error = "Spool Error:" + path + ": " + system_text(errno);
    return false;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool spool_directory(const std::string& dir, struct stat& st, std::string& error) {
    bool made = false;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) {
            // EEXIST means that someone else made the directory after the first lstat. It is then
            // checked below like one that was already there, and `made` stays false so its mode is
            // not changed.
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
    // Only write bits for group and others are refused: 0755 passes, 0775 does not.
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
    // The mask takes in the setuid, setgid and sticky bits too, so a mode such as 04600 is also
    // reset. The chmod is best effort.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600)
        (void)::chmod(path.c_str(), 0600);
    return true;
}

bool create_private(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // O_EXCL fails on anything already at the path, a symbolic link included, and
        // private_file() then judges what is there.
        if (errno == EEXIST) return private_file(path, error);
        error = "Spool Error:" + path + ": " + system_text(errno);
        return false;
    }
    (void)::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

std::string move_aside(const std::string& path, std::string& error) {
    const std::string base = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string to = base;
    // One name has to be free for all three files, because SQLite finds the -wal and -shm by the
    // database's name. If base is free but base-wal exists, the next candidate is base.1.
    for (int n = 1; n < 1000 && (exists(to) || exists(to + "-wal") || exists(to + "-shm")); ++n)
        to = base + "." + std::to_string(n);
    if (::rename(path.c_str(), to.c_str()) != 0) {
        error = "Spool Error:" + path + ": " + system_text(errno);
        return {};
    }
    for (const char* extra : {"-wal", "-shm"}) {
        const std::string from = path + extra;
        // Either file may be absent, so ENOENT is no failure.
        if (::rename(from.c_str(), (to + extra).c_str()) != 0 && errno != ENOENT) {
            error = "Spool Error:" + from + ": " + system_text(errno);
            return {};
        }
    }
    return to;
}

}  // namespace spool_dir

bool spool_in_use(const std::string& line, const std::string& dir) {
    const std::string prefix = spool_dir::in_use_prefix(dir);
    // Built from the same prefix as in_use(), so the two cannot drift apart. A line shorter than
    // the prefix compares unequal.
    return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace velmora_detail
