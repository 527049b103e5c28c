/*
 * Keeps records in a pair of append-only files, so that one can be drained while the other takes
 * new writes. append() writes to the active file, take() picks the one to drain and switches the
 * active file when needed, records() decodes it and clear() empties it for reuse. size_ holds the
 * bytes that count as written and first_ the id of a file's first record, with 0 for not known.
 * read_all() followed by cut_torn() handles what was already in the files at open.
 */
#include "dispatch/spool_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dispatch/spool_directory.h"

namespace velmora_detail {

bool spool_log::open(const std::string& dir, std::string& error) {
    close();
    for (int i = 0; i < 2; ++i) {
        path_[i] = dir + "/" + log_names[i];
        int fd = ::open(path_[i].c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            // Saved at once, since building the message or closing the descriptor may change
            // errno.
            const int e = errno;
            error = "Spool Error:" + path_[i] + ": " +
                    (e == ELOOP ? std::string("is a symbolic link") : spool_dir::system_text(e));
            if (fd >= 0) ::close(fd);
            close();
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = "Spool Error:" + path_[i] + ": not a file";
            ::close(fd);
            close();
            return false;
        }
        // Readable by its owner alone, whatever the umask was.
        if ((st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
        // Stored only after the checks pass. Until then close() does not know this descriptor,
        // which is why the failure paths above close it themselves.
        fd_[i] = fd;
        size_[i] = static_cast<std::uint64_t>(st.st_size);
    }
    active_ = 0;
    on_.store(true, std::memory_order_relaxed);
    return true;
}

void spool_log::close() noexcept {
    on_.store(false, std::memory_order_relaxed);
    for (int& fd : fd_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    size_[0] = size_[1] = 0;
    first_[0] = first_[1] = 0;
}

std::vector<spool_record> spool_log::read_all(std::string& error) {
    std::vector<spool_record> all;
    for (int i = 0; i < 2; ++i) {
        std::vector<spool_record> some = records(i, error);
        // Success is judged by `error` alone, so the caller must pass it in empty.
        if (!error.empty()) return {};
        all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    // Either file may hold the older records, since the active role moves between them, so file
    // order says nothing about id order.
    std::sort(all.begin(), all.end(), [](const spool_record& a, const spool_record& b) { return a.id < b.id; });
    return all;
}

bool spool_log::clear_all(std::string& error) { return clear(0, error) && clear(1, error); }

bool spool_log::cut_torn(std::string& error) {
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < 2; ++i) {
        // valid_ comes from records(), so the files must have been read first. With valid_ 120 and
        // size_ 150, the last 30 bytes are cut, and the next append starts right after the last
        // whole record.
        if (fd_[i] < 0 || valid_[i] >= size_[i]) continue;
        int rc;
        while ((rc = ::ftruncate(fd_[i], static_cast<off_t>(valid_[i]))) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            error = "Spool Error:" + path_[i] + ": " + spool_dir::system_text(errno);
            return false;
        }
        size_[i] = valid_[i];
    }
    return true;
}

// Returns 0 or an errno value. It takes no lock itself, although it uses the active_ and size_
// that other methods guard with mu. On failure the file goes back to size_: if it held 100 bytes
// and 40 of 60 were written, it is cut to 100 again. O_APPEND makes the next write land at that
// new end.
int spool_log::append(const std::string& bytes, std::int64_t first_id) noexcept {
    const int fd = fd_[active_];
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : ENOSPC;
            // Nothing of it stays: a later append must not follow a torn record.
            while (::ftruncate(fd, static_cast<off_t>(size_[active_])) != 0 && errno == EINTR) {
            }
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (size_[active_] == 0) first_[active_] = first_id;
    size_[active_] += bytes.size();
    return 0;
}

// A spare that still has bytes is returned again until clear() empties it, so a failed drain is
// retried before the files switch. With file 0 active and filled and file 1 empty, active_ becomes
// 1 and 0 is returned. The result is -1 when both are empty.
int spool_log::take() {
    std::lock_guard<std::mutex> g(mu);
    const int spare = 1 - active_;
    if (size_[spare] > 0) return spare;
    if (size_[active_] == 0) return -1;
    active_ = spare;
    return 1 - spare;
}

std::vector<spool_record> spool_log::records(int index, std::string& error) {
    std::uint64_t size;
    {
        std::lock_guard<std::mutex> g(mu);
        // Reading stops at this snapshot, so bytes from an append still in progress are not
        // decoded as a torn record.
        size = size_[index];
    }
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd_[index], &data[done], size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "Spool Error:" + path_[index] + ": " + spool_dir::system_text(errno);
            return {};
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    std::size_t valid = 0;
    std::vector<spool_record> out = log_decode(data, &valid);
    std::lock_guard<std::mutex> g(mu);
    valid_[index] = valid;
    // open() learns a file's size but not its first id, so the first decoded record supplies it.
    if (size_[index] > 0 && first_[index] == 0 && !out.empty()) first_[index] = out.front().id;
    return out;
}

bool spool_log::clear(int index, std::string& error) {
    if (fd_[index] < 0) return true;
    int rc;
    while ((rc = ::ftruncate(fd_[index], 0)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        error = "Spool Error:" + path_[index] + ": " + spool_dir::system_text(errno);
        return false;
    }
    // The counts are reset only after the truncation succeeds. After a failure the file still
    // counts as filled.
    std::lock_guard<std::mutex> g(mu);
    size_[index] = 0;
    first_[index] = 0;
    return true;
}

std::int64_t spool_log::first_id_besides(int index) {
    std::lock_guard<std::mutex> g(mu);
    return size_[1 - index] > 0 ? first_[1 - index] : 0;
}

bool spool_log::reopen(std::string& error) {
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < 2; ++i) {
        struct stat at, open_one;
        if (fd_[i] < 0 || ::fstat(fd_[i], &open_one) != 0) continue;
        // Same device and inode means that the path still leads to the open file. If it was
        // removed or replaced, the old descriptor can still read its bytes, and they are copied to
        // a new file at the path.
        if (::lstat(path_[i].c_str(), &at) == 0 && at.st_dev == open_one.st_dev && at.st_ino == open_one.st_ino)
            continue;
        int fd = ::open(path_[i].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        std::string data(size_[i], '\0');
        bool ok = fd >= 0 && ::pread(fd_[i], data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()) &&
                  ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        if (!ok) {
            error = "Spool Error:" + path_[i] + ": " + spool_dir::system_text(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd_[i]);
        // size_ and first_ stay as they are, because the new file holds the same bytes.
        fd_[i] = fd;
    }
    return true;
}

}  // namespace velmora_detail
