// The spool under faults: failed removals, fork() while busy, file modes and
// refusals, the window's bounds, shutdown on a slow disk, and the settings
// the dispatcher passes to its spool.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/event_queue.h"
#include "dispatch/spool.h"
#include "spool_support.h"
#include "switch_collector.h"
#include "time_scale.h"

namespace {

// The sanitizers' runtimes are not fork-safe themselves: ThreadSanitizer
// refuses threads in the child of a threaded process, and AddressSanitizer's
// allocator lock may be held by a parent thread at fork().  Under either, a
// forked child does the least it can.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

using namespace std::chrono_literals;
using dispatcher = velmora_dispatcher;
using steady = std::chrono::steady_clock;
using velmora_detail::event_queue;
using velmora_detail::pending_event;
using velmora_detail::spool;
using velmora_detail::spool_record;
using velmora_detail::spool_settings;
using velmora_detail::spool_status;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using velmora_test::temp_dir;

velmora::property_map event(long long seq, std::size_t pad = 0) {
    velmora::property_map e{
        {"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
    if (pad > 0) e.emplace("pad", std::string(pad, 'p'));
    return e;
}

dispatcher::options spooled(const std::string& dir, unsigned workers = 2) {
    dispatcher::options o;
    o.workers = workers;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.spool_dir = dir;
    // The test collectors serve each connection on a thread of their own:
    // a few dozen at once keep them (and sanitizer builds) quick.
    o.max_in_flight = 64;
    return o;
}

// How many times each seq reached the collector.
std::map<long long, int> arrivals(const switch_collector& c) {
    std::map<long long, int> out;
    for (const auto& p : c.payloads()) {
        auto v = velmora_test::payload_value(p, "a_seq");
        if (!v.empty()) ++out[std::stoll(v)];
    }
    return out;
}

// Waits (10 s at most) until the spool's log is empty: its events moved
// into the database.
bool log_moved(const std::string& dir) {
    for (int i = 0; i < 1000; ++i) {
        struct stat a {}, b {};
        if (::stat((dir + "/log-0").c_str(), &a) == 0 && ::stat((dir + "/log-1").c_str(), &b) == 0 &&
            a.st_size == 0 && b.st_size == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::unique_ptr<spool> open_spool(const std::string& dir, bool power = false) {
    spool_settings s;
    s.dir = dir;
    s.power = power;
    std::string error;
    auto p = spool::open(s, error);
    EXPECT_TRUE(p) << error;
    return p;
}

// A removal that fails (the disk refuses every write) must not bring the
// event back: the window is refilled from the spool while the rows are still
// there, and the removals are retried until they commit.
TEST(SpoolFaults, FailedRemovalsSendNothingTwiceAndAreRetried) {
    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    temp_dir tmp;
    switch_collector c;
    c.set(collector_mode::refuse);
    auto o = spooled(tmp / "spool", 1);
    o.queue_limit = 4;  // the window is read again and again
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(log_moved(tmp / "spool"));  // the rows are in the database

    probe.fail_errno = EIO;
    probe.fail_code = SQLITE_IOERR_WRITE;
    c.set(collector_mode::answer);
    EXPECT_TRUE(d->flush(20s));
    auto s = d->stats();
    EXPECT_EQ(s.delivered, static_cast<std::uint64_t>(n));
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.spooled, 0u);  // ended, though still on disk
    std::this_thread::sleep_for(250ms);  // a few housekeeping ticks, all failing
    EXPECT_EQ(d->stats().delivered, static_cast<std::uint64_t>(n));

    // The disk recovers: the next tick deletes them.
    probe.fail_code = SQLITE_OK;
    for (int i = 0; i < 200; ++i) {
        if (d->stats().spool_bytes == 0) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(d->stats().spool_bytes, 0u);
    d->shutdown(1s);
    std::string text = testing::internal::GetCapturedStderr();

    auto got = arrivals(c);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(n));
    for (const auto& [seq, times] : got) EXPECT_EQ(times, 1) << "seq " << seq;
    EXPECT_EQ(c.request_count(), static_cast<std::size_t>(n));
    s = d->stats();
    EXPECT_EQ(s.accepted, s.delivered + s.pending);
    // The failure said once (the delivery failing line apart).
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("Spool Error:", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    auto again = open_spool(tmp / "spool");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count(), 0u);
}

// Removals still waiting for a commit when shutdown(0) closes the spool
// (here the disk refused them until just before) are committed by the
// close: the next run finds none of the delivered events.
TEST(SpoolFaults, RemovalsPendingAtShutdownAreCommittedByTheClose) {
    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    temp_dir tmp;
    switch_collector c;
    c.set(collector_mode::refuse);
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start(c.endpoint(), spooled(tmp / "spool", 1));
    ASSERT_NE(d, nullptr);
    constexpr int n = 10;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    // In the database (the housekeeping tick moves the spool's log there),
    // so that their removals are what the disk refuses.
    ASSERT_TRUE(log_moved(tmp / "spool"));
    probe.fail_errno = EIO;
    probe.fail_code = SQLITE_IOERR_WRITE;
    c.set(collector_mode::answer);
    EXPECT_TRUE(d->flush(20s));
    EXPECT_EQ(d->stats().delivered, static_cast<std::uint64_t>(n));
    EXPECT_GT(d->stats().spool_bytes, 0u);  // ended, still on disk
    probe.fail_code = SQLITE_OK;
    d->shutdown(0ms);
    testing::internal::GetCapturedStderr();
    auto again = open_spool(tmp / "spool");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count(), 0u);
}

// No library thread may be inside SQLite at fork(): a child that uses
// SQLite (its own dispatcher on another spool, its own database) must not
// hang on a mutex a parent thread held.
TEST(SpoolFaults, ForksOfABusySpooledProcessNeverHang) {
    temp_dir tmp;
    switch_collector c;
    // Busy in SQLite (submits, removals), with few exchanges at a time, so
    // that the children's own events are not queued behind thousands of the
    // parent's at the shared collector.
    auto busy = spooled(tmp / "parent", 4);
    busy.max_in_flight = 4;
    auto d = velmora_dispatcher_access::start(c.endpoint(), busy);
    ASSERT_NE(d, nullptr);
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (int t = 0; t < 3; ++t)
        load.emplace_back([&, t] {
            // Paced (some 15,000 events/s in all), so that the collector
            // has room for the children's events in a sanitizer build too.
            for (int i = 0; !done.load() && i < 200000; ++i) {
                d->submit(event(t * 1000000 + i, 300), nullptr, 1);
                if (i % 10 == 9) std::this_thread::sleep_for(2ms);
            }
        });
    const int forks = std::getenv("VELMORA_FORK_ROUNDS") ? std::atoi(std::getenv("VELMORA_FORK_ROUNDS")) : 40;
    int hung = 0, failed = 0;
    for (int k = 0; k < forks; ++k) {
        const std::string child_dir = tmp / ("child" + std::to_string(k));
        const std::string err_file = tmp / ("child" + std::to_string(k) + ".err");
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(20);  // a hang ends here, whatever it is stuck in
            std::FILE* err = std::freopen(err_file.c_str(), "w", stderr);
            if (!err) ::_exit(9);
            std::setvbuf(stderr, nullptr, _IONBF, 0);
            // The inherited dispatcher is stopped, and says so once.
            if (d->submit(event(-1), nullptr, 1) != dispatcher::stopped) ::_exit(2);
            if (d->submit(event(-2), nullptr, 1) != dispatcher::stopped) ::_exit(2);
            if (sanitized) ::_exit(0);
            // The application's own database.
            sqlite3* db = nullptr;
            if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
                sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr) != SQLITE_OK)
                ::_exit(3);
            sqlite3_close(db);
            {
                auto mine = velmora_dispatcher_access::start(c.endpoint(), spooled(child_dir));
                if (!mine) ::_exit(4);
                for (int i = 0; i < 20; ++i)
                    if (mine->submit(event(-100 - i), nullptr, 1) != dispatcher::accepted) ::_exit(5);
                if (!mine->flush(20s)) ::_exit(6);
                mine->shutdown(1s);
            }
            std::fflush(stderr);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = velmora_test::wait_child(pid, 30s);
        if (status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)) {
            ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            ADD_FAILURE() << "child " << k << " status " << status;
        }
        if (k == 0) {
            EXPECT_EQ(velmora_test::read_whole(err_file),
                      "velmora_dispatcher: stopped in a forked child; start a new dispatcher in the child\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(k % 5));
    }
    done = true;
    for (auto& t : load) t.join();
    EXPECT_EQ(hung, 0) << "of " << forks << " children";
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(d->flush(60s));
    d->shutdown(1s);
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(SpoolFaults, FilesAreTheUsersAloneWhateverTheUmask) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0755));
    // A database left readable by an earlier version.
    ASSERT_TRUE(velmora_test::write_whole(dir + "/spool.db", ""));
    ASSERT_EQ(0, ::chmod((dir + "/spool.db").c_str(), 0644));
    const mode_t old = ::umask(0);
    {
        auto s = open_spool(dir);
        ASSERT_TRUE(s);
        spool_record r;
        r.body = "secret";
        ASSERT_EQ(spool_status::ok, s->insert(r));
        for (const char* name : {"spool.db", "spool.db-wal", "lock"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(mode_of(dir + "/" + name), 0600u);
        }
        EXPECT_EQ(mode_of(dir + "/spool.db-shm"), 0u);  // exclusive: no shared memory file
    }
    // A new directory and its files, from scratch.
    {
        auto s = open_spool(tmp / "fresh");
        ASSERT_TRUE(s);
        spool_record r;
        ASSERT_EQ(spool_status::ok, s->insert(r));
        EXPECT_EQ(mode_of(tmp / "fresh"), 0700u);
        EXPECT_EQ(mode_of(tmp / "fresh/spool.db"), 0600u);
        EXPECT_EQ(mode_of(tmp / "fresh/spool.db-wal"), 0600u);
    }
    ::umask(old);
}

TEST(SpoolFaults, RefusesADirectoryOthersCouldReadOrReplace) {
    temp_dir tmp;
    const std::string good = tmp / "good";
    ASSERT_EQ(0, ::mkdir(good.c_str(), 0700));
    struct refusal {
        const char* name;
        std::function<std::string()> make;  // returns the directory to open
        std::string error;                  // after "Spool Error:<dir>: "
    } const cases[] = {
        {"group-writable",
         [&] {
             const std::string d = tmp / "group";
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 0770);
             return d;
         },
         "writable by group or others (mode 0770)"},
        {"world-writable with the sticky bit",
         [&] {
             const std::string d = tmp / "world";
             ::mkdir(d.c_str(), 0700);
             ::chmod(d.c_str(), 01777);
             return d;
         },
         "writable by group or others (mode 1777)"},
        {"a symbolic link to a good directory",
         [&] {
             const std::string d = tmp / "link";
             (void)::symlink(good.c_str(), d.c_str());
             return d;
         },
         "is a symbolic link"},
        {"another user's",
         [&] {
             const std::string d = tmp / "foreign";
             ::mkdir(d.c_str(), 0700);
             if (::geteuid() == 0) (void)!::chown(d.c_str(), 65534, 65534);
             return d;
         },
         "owned by uid 65534, not by this process's uid 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (std::string(k.name) == "another user's" && ::geteuid() != 0) {
            std::printf("skipped %s: needs root to give a directory away\n", k.name);
            continue;
        }
        const std::string dir = k.make();
        // Through the dispatcher: one line, and no dispatcher.
        switch_collector c;
        testing::internal::CaptureStderr();
        auto d = velmora_dispatcher_access::start(c.endpoint(), spooled(dir));
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(text, "Spool Error:" + dir + ": " + k.error + "\n");
    }
    // The database file as a symbolic link is refused too (not followed).
    ASSERT_TRUE(velmora_test::write_whole(tmp / "elsewhere.db", ""));
    ASSERT_EQ(0, ::symlink((tmp / "elsewhere.db").c_str(), (good + "/spool.db").c_str()));
    spool_settings s;
    s.dir = good;
    std::string error;
    EXPECT_FALSE(spool::open(s, error));
    EXPECT_EQ(error, "Spool Error:" + good + "/spool.db: is a symbolic link");
}

// Stores `n` events of `body` bytes in the spool as submit() would, adding
// each to the queue; returns their ids.
std::vector<std::int64_t> store(spool& s, event_queue& q, int n, std::size_t body) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
        spool_record r;
        r.body = std::string(body, 'b');
        if (s.insert(r) != spool_status::ok) break;
        pending_event e;
        e.id = r.id;
        e.body = std::move(r.body);
        e.bytes = velmora_detail::event_bytes(e.forward_ip, e.body);
        q.add(std::move(e));
        ids.push_back(r.id);
    }
    return ids;
}

TEST(SpoolWindow, HoldsWithinTheQueueBoundsAndKeepsIdOrder) {
    struct bounds {
        std::size_t limit, bytes, body;
        std::size_t most;  // events held at once, at most
    } const cases[] = {
        {10, 16u << 20, 100, 10},
        {10000, 350000, 100000, 3},
        {5, 1000, 100000, 1},  // one event larger than queue_bytes still goes, alone
    };
    for (const auto& b : cases) {
        SCOPED_TRACE(std::to_string(b.limit) + " events, " + std::to_string(b.bytes) + " bytes");
        temp_dir tmp;
        auto s = open_spool(tmp / "spool");
        ASSERT_TRUE(s);
        event_queue q(b.limit, b.bytes, s.get());
        q.read_ahead(2);
        pending_event none;
        EXPECT_FALSE(q.take(none));  // nothing stored: new events may join directly
        auto ids = store(*s, q, 10, b.body);  // taken straight in until full
        EXPECT_LE(q.waiting(), b.most);
        auto more = store(*s, q, 40, b.body);
        ids.insert(ids.end(), more.begin(), more.end());
        ASSERT_EQ(ids.size(), 50u);
        std::vector<std::int64_t> order;
        std::size_t most = 0;
        for (int i = 0; i < 200 && order.size() < ids.size(); ++i) {
            pending_event a, c;
            bool got_a = q.take(a);
            bool got_c = got_a && q.take(c);
            most = std::max(most, q.waiting() + q.in_flight());
            EXPECT_LE(q.bytes(), std::max(b.bytes, velmora_detail::event_bytes("", std::string(b.body, 'b'))));
            // Stored meanwhile: joins in order, behind what waits in the spool.
            if (i == 3) {
                auto late = store(*s, q, 5, b.body);
                ids.insert(ids.end(), late.begin(), late.end());
            }
            if (got_a) order.push_back(a.id), q.finish(a);
            if (got_c) order.push_back(c.id), q.finish(c);
        }
        EXPECT_EQ(order, ids);
        EXPECT_LE(most, b.most);
    }
}

// A previous run's events are all read before new ones, however many there are.
TEST(SpoolWindow, NewEventsNeverOvertakeTheBacklog) {
    temp_dir tmp;
    switch_collector c;
    c.set(collector_mode::refuse);
    testing::internal::CaptureStderr();
    auto o = spooled(tmp / "spool", 1);
    o.queue_limit = 10;
    o.max_in_flight = 1;  // arrivals in the order taken
    {
        auto d = velmora_dispatcher_access::start(c.endpoint(), o);
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 60; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        d->shutdown(20ms);
    }
    c.set(collector_mode::answer);
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    for (int i = 60; i < 80; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(d->flush(20s));
    d->shutdown(1s);
    testing::internal::GetCapturedStderr();
    std::vector<long long> order;
    for (const auto& p : c.payloads()) order.push_back(std::stoll(velmora_test::payload_value(p, "a_seq")));
    ASSERT_EQ(order.size(), 80u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<long long>(i));
}

TEST(SpoolFaults, DurabilityReachesTheSpool) {
    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    for (auto level : {dispatcher::process, dispatcher::power}) {
        SCOPED_TRACE(level == dispatcher::power ? "power" : "process");
        temp_dir tmp;
        switch_collector c;
        c.set(collector_mode::refuse);
        testing::internal::CaptureStderr();
        auto o = spooled(tmp / "spool");
        o.durability = level;
        auto d = velmora_dispatcher_access::start(c.endpoint(), o);
        ASSERT_NE(d, nullptr);
        probe.wal_syncs = 0;
        for (int i = 0; i < 10; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        // One thread: each submit its own synced commit, or none synced.
        const int syncs = probe.wal_syncs.load();
        d->shutdown(0ms);
        testing::internal::GetCapturedStderr();
        if (level == dispatcher::power)
            EXPECT_GE(syncs, 10);
        else
            EXPECT_EQ(syncs, 0);
    }
}

// shutdown(0) returns at once although every sync takes 100 ms: no
// checkpoint runs past the deadline, and the close does not checkpoint.
TEST(SpoolFaults, ShutdownHoldsItsBoundOnASlowDisk) {
    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    for (auto level : {dispatcher::process, dispatcher::power}) {
        SCOPED_TRACE(level == dispatcher::power ? "power" : "process");
        temp_dir tmp;
        switch_collector c;
        auto o = spooled(tmp / "spool", 2);
        o.durability = level;
        testing::internal::CaptureStderr();
        auto d = velmora_dispatcher_access::start(c.endpoint(), o);
        ASSERT_NE(d, nullptr);
        std::vector<std::thread> load;
        for (int t = 0; t < 4; ++t)
            load.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) d->submit(event(t * 1000 + i, 2000), nullptr, 1);
            });
        for (auto& t : load) t.join();
        ASSERT_TRUE(d->flush(20s));
        // The last commit an insert's (synced with power durability), and
        // one event left for the next run.
        c.set(collector_mode::refuse);
        ASSERT_EQ(d->submit(event(-1), nullptr, 1), dispatcher::accepted);
        // One sync takes longer than the bound with its margin, in every build.
        const auto one_sync = velmora_test::scaled(100ms);
        probe.sync_delay_ms = static_cast<int>(one_sync.count());
        const auto t0 = steady::now();
        d->shutdown(0ms);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0);
        probe.sync_delay_ms = 0;
        testing::internal::GetCapturedStderr();
        // The bound is 50 ms.
        EXPECT_LT(took, velmora_test::within(50ms, 40ms)) << "one sync: " << one_sync.count() << " ms";
        // Nothing was lost: the next run finds the one event left.
        auto s = open_spool(tmp / "spool");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->count(), 1u);
    }
}

// A checkpoint under way on a library thread when shutdown's deadline comes
// is stopped: shutdown(0) returns within its bound however slow the disk,
// and the next open replays the WAL the checkpoint left, losing nothing.
TEST(SpoolFaults, ShutdownStopsACheckpointUnderWayAndTheNextOpenReplaysTheWal) {
    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    temp_dir tmp;
    switch_collector c;
    c.set(collector_mode::refuse);
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start(c.endpoint(), spooled(tmp / "spool", 2));
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(d->submit(event(i, 200), nullptr, 1), dispatcher::accepted);
    // Every page a checkpoint copies now takes 50 ms; the removals of the
    // delivered events fill the WAL until the workers' commits checkpoint it.
    probe.db_writes = 0;
    probe.db_write_delay_ms = 50;
    c.set(collector_mode::answer);
    for (int i = 0; i < 2000 && probe.db_writes.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(probe.db_writes.load(), 0) << "no checkpoint began";
    const auto t0 = steady::now();
    d->shutdown(0ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0);
    const int pages = probe.db_writes.load();
    probe.db_write_delay_ms = 0;
    testing::internal::GetCapturedStderr();
    // One page under way when the deadline came, then the threads end.
    EXPECT_LE(took.count(), velmora_test::within(0ms, 200ms).count()) << "ms, " << pages << " pages copied";
    struct stat wal {};
    ASSERT_EQ(::stat((tmp / "spool" + "/spool.db-wal").c_str(), &wal), 0);
    EXPECT_GT(wal.st_size, 0) << "no WAL left for the next open";
    const auto st = d->stats();
    EXPECT_EQ(st.accepted, 3000u);
    EXPECT_EQ(st.accepted, st.delivered + st.pending);
    auto s = open_spool(tmp / "spool");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count(), st.pending);
    EXPECT_LE(c.request_count(), st.delivered + 64) << "requests beyond the delivered and those in flight";
}

// The WAL stays small while a dispatcher runs, however much goes through it.
TEST(SpoolFaults, TheWalStaysSmallWhileEventsFlow) {
    temp_dir tmp;
    switch_collector c;
    auto o = spooled(tmp / "spool", 4);
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    std::atomic<bool> done{false};
    std::atomic<long long> largest{0};
    std::thread watch([&] {
        const std::string wal = tmp / "spool/spool.db-wal";
        while (!done.load()) {
            struct stat st {};
            if (::stat(wal.c_str(), &st) == 0 && st.st_size > largest.load()) largest = st.st_size;
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t)
        load.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) d->submit(event(t * 100000 + i, 700), nullptr, 1);
        });
    for (auto& t : load) t.join();
    EXPECT_TRUE(d->flush(60s));
    std::this_thread::sleep_for(250ms);  // removals left to the ticks
    done = true;
    watch.join();
    d->shutdown(1s);
    // Some 20 MB went through; checkpoints every 32 frames keep the WAL
    // well under 1 MB.  When the flushes are starved of CPU (one core, four
    // submitting threads), inserts checkpoint at half the allowance, so the
    // WAL never outgrows it (4 MiB, the share of the spool's bound).
    EXPECT_LE(largest.load(), 4ll << 20);
    EXPECT_GT(largest.load(), 0);
}

#ifdef VELMORA_SPOOL_TOOL
// Runs velmora-spool with `args`; returns its exit code and what it printed.
int run_tool(const std::string& args, std::string& out) {
    const std::string cmd = std::string(VELMORA_SPOOL_TOOL) + " " + args + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The inspection command refuses while a dispatcher holds the spool, reads
// it afterwards (a kill's WAL included) without changing it, and holds the
// lock while it reads.
TEST(SpoolTool, ReadsASpoolOnlyWhenNoDispatcherHoldsIt) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    switch_collector c;
    c.set(collector_mode::refuse);
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start(c.endpoint(), spooled(dir));
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(d->submit(event(i), "203.0.113.9", 1), dispatcher::accepted);
    std::string out;
    EXPECT_EQ(run_tool(dir, out), 1);
    EXPECT_EQ(out, "Spool Error:" + dir + ": in use by process " + std::to_string(::getpid()) +
                       "; look after it has shut its dispatcher down\n");
    d->shutdown(0ms);
    testing::internal::GetCapturedStderr();

    const std::string before = velmora_test::read_whole(dir + "/spool.db");
    out.clear();
    ASSERT_EQ(run_tool(dir + " --events 3", out), 0) << out;
    EXPECT_EQ(out.rfind(dir + ": 7 events waiting, ", 0), 0u) << out;
    EXPECT_NE(out.find("203.0.113.9"), std::string::npos) << out;
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = out.find("UTC", at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, 2u + 3u) << out;  // the range line's two times, three events
    EXPECT_TRUE(before == velmora_test::read_whole(dir + "/spool.db"));
    EXPECT_EQ(mode_of(dir + "/spool.db-shm"), 0u);
    // The waiting events decoded as the collector prints them: one JSON line
    // each with --json (the first N with --events), a block each without.
    out.clear();
    ASSERT_EQ(run_tool(dir + " --decode --json --events 2", out), 0) << out;
    const std::string first = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(first.rfind("{\"tp\":1,\"forward_ip\":\"203.0.113.9\",\"standard\":{", 0), 0u) << out;
    EXPECT_NE(first.find("},\"custom\":{\"a_seq\":\"0\"},\"problems\":[]}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"appKey\":\"k\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"custom\":{\"a_seq\":\"1\"},\"problems\":[]}\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    out.clear();
    ASSERT_EQ(run_tool(dir + " --decode", out), 0) << out;
    EXPECT_NE(out.find("a_seq"), std::string::npos) << out;
    EXPECT_NE(out.find("\"6\""), std::string::npos) << out;  // all seven, the last included
    out.clear();
    EXPECT_EQ(run_tool(dir + " --json", out), 2) << out;  // --json needs --decode
    out.clear();
    EXPECT_EQ(run_tool("--help", out), 0);
    EXPECT_NE(out.find("--decode"), std::string::npos) << out;
    EXPECT_TRUE(before == velmora_test::read_whole(dir + "/spool.db"));
    // What a kill left in the spool's log is counted and listed too.
    ASSERT_EQ(velmora_test::in_child([&] {
                  spool_settings settings;
                  settings.dir = dir;
                  std::string error;
                  auto s = spool::open(settings, error);
                  if (!s) return 1;
                  for (int i = 0; i < 2; ++i) {
                      spool_record r;
                      r.submitted_ms = 1000;
                      r.tp = 5;
                      r.body = "logged";
                      if (s->insert(r) != spool_status::ok) return 2;
                  }
                  ::_exit(0);  // as a kill: the two stay in the log
              }),
              0);
    out.clear();
    ASSERT_EQ(run_tool(dir + " --events 9", out), 0) << out;
    EXPECT_EQ(out.rfind(dir + ": 9 events waiting, ", 0), 0u) << out;
    EXPECT_NE(out.find("  2 of them in the log "), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3 + 1 + 9) << out;  // the summary, the header, the events
    // Readable again by the next dispatcher, with everything in it.
    auto again = open_spool(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->count(), 9u);
}
#endif

}  // namespace
