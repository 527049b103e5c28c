// Helpers for the spool's tests: temporary directories, a child process
// with a deadline, and an SQLite VFS over the default one that counts syncs
// and fails or slows writes on demand.
#ifndef VELMORA_TEST_SPOOL_SUPPORT_H
#define VELMORA_TEST_SPOOL_SUPPORT_H

#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace velmora_test {

// A directory under /tmp, removed with its contents at the end of the scope.
class temp_dir {
public:
    temp_dir() {
        char name[] = "/tmp/spool-test-XXXXXX";
        if (::mkdtemp(name)) path_ = name;
    }
    ~temp_dir() {
        if (path_.empty()) return;
        ::nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool write_whole(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Waits up to `limit` for `pid` to end; kills it past the deadline.  Returns
// the wait status, or -1 when it had to be killed.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 100000; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return -1;
}

// Runs `body` in a forked child and returns its exit code (-1 when it did
// not exit by itself within `limit`).  The child never returns into the
// test framework.
inline int in_child(const std::function<int()>& body,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = wait_child(pid, limit);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads what is written on `fd` until `n` bytes came, the writer closed it
// or `limit` passed.
inline std::string read_pipe(int fd, std::size_t n, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// The default VFS with counted syncs and writes that fail on demand.  While
// an instance lives it is SQLite's default VFS, so connections opened then
// (the spool's) go through it.
class vfs_probe {
public:
    std::atomic<int> wal_syncs{0};
    std::atomic<int> db_syncs{0};
    // When not SQLITE_OK, every write fails with this code and errno `fail_errno`.
    std::atomic<int> fail_code{SQLITE_OK};
    std::atomic<int> fail_errno{0};
    // Each sync first sleeps this long, so that writers queue behind a commit.
    std::atomic<int> sync_delay_ms{0};
    // Writes to a database file (not a WAL), that is a checkpoint's: counted,
    // and each first sleeps this long (a slow disk).
    std::atomic<int> db_writes{0};
    std::atomic<int> db_write_delay_ms{0};
    // Called in each sync of a database file (not a WAL), that is in a
    // checkpoint; set it while no connection is open.
    std::function<void()> on_db_sync;

    vfs_probe() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "spool-test-probe";
        vfs_.szOsFile = static_cast<int>(sizeof(file)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        ok_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }
    ~vfs_probe() {
        sqlite3_vfs_register(real_, 1);
        sqlite3_vfs_unregister(&vfs_);
    }
    vfs_probe(const vfs_probe&) = delete;
    vfs_probe& operator=(const vfs_probe&) = delete;
    bool ok() const { return ok_; }

private:
    struct file {
        sqlite3_file base;
        vfs_probe* owner;
        bool wal;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static file* of(sqlite3_file* f) { return reinterpret_cast<file*>(f); }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
        auto* self = static_cast<vfs_probe*>(vfs->pAppData);
        file* p = of(f);
        p->owner = self;
        p->wal = (flags & SQLITE_OPEN_WAL) != 0;
        p->base.pMethods = nullptr;
        int rc = self->real_->xOpen(self->real_, name, p->real(), flags, out_flags);
        if (p->real()->pMethods) {
            // The default VFS gives every file the same methods: wrap them once.
            std::call_once(self->once_, [&] { self->wrap(*p->real()->pMethods); });
            p->base.pMethods = &self->methods_;
        }
        return rc;
    }

    void wrap(const sqlite3_io_methods& real) {
        vfs_probe* self = this;
        {
            self->methods_ = real;
            self->methods_.xClose = [](sqlite3_file* x) {
                return of(x)->real()->pMethods->xClose(of(x)->real());
            };
            self->methods_.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) {
                return of(x)->real()->pMethods->xRead(of(x)->real(), b, n, o);
            };
            self->methods_.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 o) {
                vfs_probe* v = of(x)->owner;
                if (int code = v->fail_code.load()) {
                    errno = v->fail_errno.load();
                    return code;
                }
                if (!of(x)->wal) {
                    v->db_writes.fetch_add(1);
                    if (int ms = v->db_write_delay_ms.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                }
                return of(x)->real()->pMethods->xWrite(of(x)->real(), b, n, o);
            };
            self->methods_.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) {
                return of(x)->real()->pMethods->xTruncate(of(x)->real(), n);
            };
            self->methods_.xSync = [](sqlite3_file* x, int flags) {
                vfs_probe* v = of(x)->owner;
                (of(x)->wal ? v->wal_syncs : v->db_syncs).fetch_add(1);
                if (int ms = v->sync_delay_ms.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                if (!of(x)->wal && v->on_db_sync) v->on_db_sync();
                return of(x)->real()->pMethods->xSync(of(x)->real(), flags);
            };
            self->methods_.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) {
                return of(x)->real()->pMethods->xFileSize(of(x)->real(), n);
            };
            self->methods_.xLock = [](sqlite3_file* x, int l) {
                return of(x)->real()->pMethods->xLock(of(x)->real(), l);
            };
            self->methods_.xUnlock = [](sqlite3_file* x, int l) {
                return of(x)->real()->pMethods->xUnlock(of(x)->real(), l);
            };
            self->methods_.xCheckReservedLock = [](sqlite3_file* x, int* r) {
                return of(x)->real()->pMethods->xCheckReservedLock(of(x)->real(), r);
            };
            self->methods_.xFileControl = [](sqlite3_file* x, int op, void* a) {
                return of(x)->real()->pMethods->xFileControl(of(x)->real(), op, a);
            };
            self->methods_.xSectorSize = [](sqlite3_file* x) {
                return of(x)->real()->pMethods->xSectorSize(of(x)->real());
            };
            self->methods_.xDeviceCharacteristics = [](sqlite3_file* x) {
                return of(x)->real()->pMethods->xDeviceCharacteristics(of(x)->real());
            };
            self->methods_.xShmMap = [](sqlite3_file* x, int pg, int sz, int ext, void volatile** pp) {
                return of(x)->real()->pMethods->xShmMap(of(x)->real(), pg, sz, ext, pp);
            };
            self->methods_.xShmLock = [](sqlite3_file* x, int o, int n, int fl) {
                return of(x)->real()->pMethods->xShmLock(of(x)->real(), o, n, fl);
            };
            self->methods_.xShmBarrier = [](sqlite3_file* x) {
                of(x)->real()->pMethods->xShmBarrier(of(x)->real());
            };
            self->methods_.xShmUnmap = [](sqlite3_file* x, int d) {
                return of(x)->real()->pMethods->xShmUnmap(of(x)->real(), d);
            };
            self->methods_.xFetch = [](sqlite3_file* x, sqlite3_int64 o, int n, void** pp) {
                return of(x)->real()->pMethods->xFetch(of(x)->real(), o, n, pp);
            };
            self->methods_.xUnfetch = [](sqlite3_file* x, sqlite3_int64 o, void* p) {
                return of(x)->real()->pMethods->xUnfetch(of(x)->real(), o, p);
            };
        }
    }

    sqlite3_vfs* real_ = nullptr;
    std::once_flag once_;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    bool ok_ = false;
};

}  // namespace velmora_test

#endif
