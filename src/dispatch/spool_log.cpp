#include "dispatch/spool_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dispatch/spool_directory.h"

namespace velmora_detail {

const char* const log_names[2] = {"log-0", "log-1"};

namespace {

constexpr char magic[4] = {'V', 'L', 'G', '1'};
constexpr std::size_t header = 12;                   // magic, length, CRC-32
constexpr std::size_t fixed = 8 + 8 + 4 + 8 + 4 + 1 + 4 + 4;  // the fields before the strings

template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}
template <typename T>
T get(const char*& p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
}

std::uint32_t crc_of(const char* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), n));
}

}  // namespace

void log_encode(const spool_record& r, std::string& out) {
    const std::size_t ip = r.has_forward_ip ? r.forward_ip.size() : 0;
    const std::size_t start = out.size();
    out.append(magic, sizeof magic);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(fixed + ip + r.body.size()));
    put<std::uint32_t>(out, 0);  // the CRC, below
    put<std::int64_t>(out, r.id);
    put<std::int64_t>(out, r.submitted_ms);
    put<std::int32_t>(out, r.attempts);
    put<std::int64_t>(out, r.next_attempt_ms);
    put<std::int32_t>(out, r.tp);
    put<std::uint8_t>(out, r.has_forward_ip ? 1 : 0);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(ip));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(r.body.size()));
    if (ip > 0) out.append(r.forward_ip);
    out.append(r.body);
    const std::uint32_t crc = crc_of(out.data() + start + header, out.size() - start - header);
    std::memcpy(&out[start + 8], &crc, sizeof crc);
}

std::vector<spool_record> log_decode(const std::string& data) {
    std::vector<spool_record> out;
    std::size_t at = 0;
    while (data.size() - at >= header + fixed) {
        const char* p = data.data() + at;
        if (std::memcmp(p, magic, sizeof magic) != 0) break;
        p += sizeof magic;
        const auto length = get<std::uint32_t>(p);
        const auto crc = get<std::uint32_t>(p);
        if (length < fixed || length > data.size() - at - header || crc_of(p, length) != crc) break;
        spool_record r;
        r.id = get<std::int64_t>(p);
        r.submitted_ms = get<std::int64_t>(p);
        r.attempts = get<std::int32_t>(p);
        r.next_attempt_ms = get<std::int64_t>(p);
        r.tp = get<std::int32_t>(p);
        r.has_forward_ip = get<std::uint8_t>(p) != 0;
        const auto ip = get<std::uint32_t>(p);
        const auto body = get<std::uint32_t>(p);
        if (std::uint64_t{fixed} + ip + body != length || r.id <= 0) break;
        r.forward_ip.assign(p, ip);
        r.body.assign(p + ip, body);
        out.push_back(std::move(r));
        at += header + length;
    }
    return out;
}

bool spool_log::open(const std::string& dir, std::string& error) {
    close();
    for (int i = 0; i < 2; ++i) {
        path_[i] = dir + "/" + log_names[i];
        int fd = ::open(path_[i].c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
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
        fd_[i] = fd;
        size_[i] = static_cast<std::uint64_t>(st.st_size);
    }
    active_ = 0;
    return true;
}

void spool_log::close() noexcept {
    for (int& fd : fd_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    size_[0] = size_[1] = 0;
}

std::vector<spool_record> spool_log::read_all(std::string& error) {
    std::vector<spool_record> all;
    for (int i = 0; i < 2; ++i) {
        std::vector<spool_record> some = records(i, error);
        if (!error.empty()) return {};
        all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    std::sort(all.begin(), all.end(), [](const spool_record& a, const spool_record& b) { return a.id < b.id; });
    return all;
}

bool spool_log::clear_all(std::string& error) { return clear(0, error) && clear(1, error); }

int spool_log::append(const std::string& bytes) noexcept {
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
    size_[active_] += bytes.size();
    return 0;
}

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
    return log_decode(data);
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
    std::lock_guard<std::mutex> g(mu);
    size_[index] = 0;
    return true;
}

bool spool_log::reopen(std::string& error) {
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < 2; ++i) {
        struct stat at, open_one;
        if (fd_[i] < 0 || ::fstat(fd_[i], &open_one) != 0) continue;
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
        fd_[i] = fd;
    }
    return true;
}

std::uint64_t spool_log::size() noexcept {
    std::lock_guard<std::mutex> g(mu);
    return size_[0] + size_[1];
}

}  // namespace velmora_detail
