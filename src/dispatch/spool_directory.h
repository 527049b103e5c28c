// The spool's directory: its checks (not a symbolic link, the process's
// user's alone, writable), the modes of its files, its lock (a record lock
// on "lock", and a registry of the process's own open spools), and the
// moving aside of a database that cannot be read.
#ifndef VELMORA_DISPATCH_SPOOL_DIRECTORY_H
#define VELMORA_DISPATCH_SPOOL_DIRECTORY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>

namespace velmora_detail::spool_dir {

// strerror_r's text for `error`.
std::string system_text(int error);
// open()'s refusal of a spool that process `pid` holds, and its start.
std::string in_use_prefix(const std::string& dir);
std::string in_use(const std::string& dir, long pid);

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
    ~dir_lock();
    // Registers the directory `st` describes and takes its record lock;
    // false with `error` set (another holder: the in_use() line).
    bool acquire(const std::string& dir, const struct stat& st, std::string& error);
};

// Whether anything (a dangling symbolic link included) is at `path`.
bool exists(const std::string& path);
// The spool's directory, made (0700, the last path component only) when
// missing, and checked: not a symbolic link, the process's user's alone,
// writable.  False with `error` set otherwise.
bool spool_directory(const std::string& dir, struct stat& st, std::string& error);
// The file at `path` (the database or its WAL), when it exists: never a
// symbolic link, and readable by its owner alone.  False with `error` set
// when it is a symbolic link or cannot be looked at.
bool private_file(const std::string& path, std::string& error);
// Creates the database file empty with mode 0600 when missing, so that
// SQLite (which gives its WAL the database's mode) never makes a file
// others can read, whatever the umask.
bool create_private(const std::string& path, std::string& error);
// Renames the database and its -wal and -shm to "<path>.corrupt-<time>"
// (plus ".<n>" when taken); returns the new name, or empty with `error` set.
std::string move_aside(const std::string& path, std::string& error);

}  // namespace velmora_detail::spool_dir

#endif
