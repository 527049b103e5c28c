// velmora-spool: looks inside a dispatcher's spool, read-only.
//
// usage: velmora-spool DIR [--events N] [--decode [--json]]
//
// Holds the directory's lock (a read lock on DIR/lock) while it reads, so no
// dispatcher starts on the spool meanwhile, and refuses, as a second
// dispatcher would, while one runs.  Prints the events waiting, their bytes
// and age, and with --events the first N of them (id, submission time,
// attempts, tp, forward_ip, body size); with --decode, the events themselves
// as velmora-collector shows them (a readable block each, or with --json one
// JSON line each and nothing else).  Writes nothing: the connection is
// query-only and does not checkpoint; a WAL a kill left is read in place,
// and so are the newest events a kill left in the spool's log.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "collector.h"
#include "dispatch/spool_log.h"

namespace {

int fail(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

std::string when(long long ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03lld UTC", buf, ms % 1000);
    return out;
}

// One spooled body (the gzip request body) as the collector shows it.
std::string decoded(const void* body, int size, int tp, const unsigned char* forward_ip, bool json) {
    auto inflated = velmora_collector::inflate_gzip(
        std::string_view(static_cast<const char*>(body), body ? static_cast<std::size_t>(size) : 0),
        velmora_collector::limits{}.max_payload);
    velmora_collector::event e;
    if (inflated.status == velmora_collector::inflate_status::ok) {
        e = velmora_collector::decode_payload(inflated.data);
    } else {
        e.problems.push_back("the body does not inflate: " + inflated.reason);
    }
    e.tp = tp;
    if (forward_ip) e.forward_ip = reinterpret_cast<const char*>(forward_ip);
    return json ? velmora_collector::render_json(e) + "\n" : velmora_collector::render_pretty(e);
}

// The records of the spool's log with ids after `last` (those before are in
// the database already), in id order.
std::vector<velmora_detail::spool_record> log_after(const std::string& dir, long long last) {
    std::vector<velmora_detail::spool_record> out;
    for (const char* name : velmora_detail::log_names) {
        std::string data;
        int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) data.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        for (auto& r : velmora_detail::log_decode(data))
            if (r.id > last) out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id == b.id; }), out.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velmora-spool: looks inside a dispatcher's spool directory, read-only"};
    std::string dir;
    long events = 0;
    bool decode = false, json = false;
    app.add_option("DIR", dir, "the spool directory (options.spool_dir)")->required();
    app.add_option("--events", events, "list the first N waiting events (id, time, attempts, tp, forward_ip, size)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    auto* decode_flag =
        app.add_flag("--decode", decode, "print the waiting events (the first N with --events) decoded, as "
                                         "velmora-collector shows them");
    app.add_flag("--json", json, "with --decode: one JSON line per event, as velmora-collector prints them")
        ->needs(decode_flag);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::fprintf(stderr, "velmora-spool: %s (--help lists the options)\n", e.what());
        return 2;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return fail("Spool Error:" + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("Spool Error:" + dir + ": not a directory");

    const std::string lock = dir + "/lock";
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("Spool Error:" + lock + ": " + std::strerror(errno));
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        struct flock holder {};
        holder.l_type = F_RDLCK;
        holder.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
            return fail("Spool Error:" + dir + ": in use by process " + std::to_string(holder.l_pid) +
                        "; look after it has shut its dispatcher down");
        return fail("Spool Error:" + lock + ": " + std::strerror(errno));
    }

    const std::string path = dir + "/spool.db";
    sqlite3* db = nullptr;
    // SQLite reads a WAL without a -shm file only on a connection that may
    // write: so a writable one that never does (query_only, and no
    // checkpoint when it closes).  Exclusive, as the dispatcher opens it: the
    // WAL's index is kept in this process's memory, and no -shm file is made.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
                                "SELECT count(*), coalesce(sum(size), 0), min(submitted_ms), max(submitted_ms), "
                                "coalesce(max(attempts), 0), min(id), max(id) FROM events",
                                -1, &q, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return fail("Spool Error:" + path + ": " + text);
    }
    std::vector<velmora_detail::spool_record> logged;
    if (sqlite3_step(q) == SQLITE_ROW) {
        long long n = sqlite3_column_int64(q, 0), bytes = sqlite3_column_int64(q, 1);
        long long first = sqlite3_column_int64(q, 5), last = sqlite3_column_int64(q, 6);
        long long oldest = sqlite3_column_int64(q, 2), newest = sqlite3_column_int64(q, 3);
        long long attempts = sqlite3_column_int64(q, 4);
        logged = log_after(dir, n > 0 ? last : 0);
        for (const auto& r : logged) {
            if (n++ == 0) first = r.id, oldest = newest = r.submitted_ms;
            bytes += static_cast<long long>(r.body.size() + r.forward_ip.size() + velmora_detail::spool_row_overhead);
            last = r.id;
            oldest = std::min<long long>(oldest, r.submitted_ms);
            newest = std::max<long long>(newest, r.submitted_ms);
            attempts = std::max<long long>(attempts, r.attempts);
        }
        // With --json, the output holds the events' lines alone.
        if (!json) {
            std::printf("%s: %lld events waiting, %lld bytes\n", dir.c_str(), n, bytes);
            if (n > 0) {
                std::printf("  ids %lld to %lld, submitted %s to %s, most attempts %lld\n", first, last,
                            when(oldest).c_str(), when(newest).c_str(), attempts);
            }
            if (!logged.empty())
                std::printf("  %zu of them in the log (a dispatcher moves them into the database when it opens the "
                            "spool)\n",
                            logged.size());
        }
    } else {
        std::string text = sqlite3_errmsg(db);
        sqlite3_finalize(q);
        sqlite3_close(db);
        return fail("Spool Error:" + path + ": " + text);
    }
    sqlite3_finalize(q);
    if (decode) {
        // All of them unless --events says how many (-1: no limit).
        rc = sqlite3_prepare_v2(db, "SELECT tp, forward_ip, body FROM events ORDER BY id LIMIT ?1", -1, &q, nullptr);
        if (rc == SQLITE_OK) sqlite3_bind_int64(q, 1, events > 0 ? events : -1);
        long shown = 0;
        while (rc == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
            std::string text = decoded(sqlite3_column_blob(q, 2), sqlite3_column_bytes(q, 2), sqlite3_column_int(q, 0),
                                       sqlite3_column_text(q, 1), json);
            std::fwrite(text.data(), 1, text.size(), stdout);
            ++shown;
        }
        sqlite3_finalize(q);
        for (const auto& r : logged) {
            if (events > 0 && shown++ >= events) break;
            std::string text = decoded(r.body.data(), static_cast<int>(r.body.size()), r.tp,
                                       r.has_forward_ip ? reinterpret_cast<const unsigned char*>(r.forward_ip.c_str())
                                                        : nullptr,
                                       json);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    } else if (events > 0) {
        rc = sqlite3_prepare_v2(db,
                                "SELECT id, submitted_ms, attempts, tp, forward_ip, length(body) FROM events "
                                "ORDER BY id LIMIT ?1",
                                -1, &q, nullptr);
        if (rc == SQLITE_OK) sqlite3_bind_int64(q, 1, events);
        std::printf("%10s  %-27s  %8s  %6s  %-15s  %s\n", "id", "submitted", "attempts", "tp", "forward_ip", "body");
        long shown = 0;
        while (rc == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
            const unsigned char* ip = sqlite3_column_text(q, 4);
            std::printf("%10lld  %-27s  %8d  %6d  %-15s  %d\n", sqlite3_column_int64(q, 0),
                        when(sqlite3_column_int64(q, 1)).c_str(), sqlite3_column_int(q, 2), sqlite3_column_int(q, 3),
                        ip ? reinterpret_cast<const char*>(ip) : "-", sqlite3_column_int(q, 5));
            ++shown;
        }
        sqlite3_finalize(q);
        for (const auto& r : logged) {
            if (shown++ >= events) break;
            std::printf("%10lld  %-27s  %8d  %6d  %-15s  %zu\n", static_cast<long long>(r.id),
                        when(r.submitted_ms).c_str(), r.attempts, r.tp,
                        r.has_forward_ip ? r.forward_ip.c_str() : "-", r.body.size());
        }
    }
    sqlite3_close(db);
    ::close(fd);
    return 0;
}
