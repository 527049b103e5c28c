// Many processes on one spool root: each with a spool of its own, the
// spools of ended processes delivered by the others.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "spool_support.h"
#include "switch_collector.h"
#include "time_scale.h"

extern char** environ;

namespace {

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
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using velmora_test::temp_dir;

velmora::property_map event(long long seq, std::size_t pad = 0) {
    velmora::property_map e{
        {"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
    if (pad > 0) {
        // Digits that do not compress, so the spool holds `pad` bytes more.
        std::mt19937 rng(static_cast<unsigned>(seq));
        std::string p(pad, '0');
        for (auto& ch : p) ch = static_cast<char>('0' + rng() % 10);
        e.emplace("pad", p);
    }
    return e;
}

dispatcher::options on_root(const std::string& root) {
    dispatcher::options o;
    o.workers = 2;
    o.max_in_flight = 8;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.spool_root = root;
    o.diagnostics = [](std::string_view) {};
    return o;
}

// How many of each seq the collector received.
std::map<long long, int> received(const switch_collector& c) {
    std::map<long long, int> out;
    for (const auto& p : c.payloads()) {
        auto v = velmora_test::payload_value(p, "a_seq");
        if (!v.empty()) ++out[std::stoll(v)];
    }
    return out;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// A spool left by a process that has ended: a dispatcher on `dir` that
// could not deliver, shut down.
void leave_spool(const std::string& dir, const switch_collector& refusing, long long first, int n,
                 std::size_t pad = 0) {
    dispatcher::options o;
    o.spool_dir = dir;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.diagnostics = [](std::string_view) {};
    auto d = velmora_dispatcher_access::start(refusing.endpoint(), o);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(first + i, pad), nullptr, 1), dispatcher::accepted);
    d->shutdown(0ms);
}

// A child process (tests/dispatch/root_child.cpp) whose accepted seqs are read
// from a pipe.
struct child {
    pid_t pid = -1;
    int out = -1;
    std::string partial;

    child(const std::string& root, std::uint16_t port, long long first, long count, long flush_ms = 10000) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        std::string args[] = {ROOT_CHILD, root, std::to_string(port), std::to_string(first), std::to_string(count),
                              std::to_string(flush_ms)};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                        args[4].data(), args[5].data(), nullptr};
        if (posix_spawn(&pid, ROOT_CHILD, &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        out = p[0];
        ::fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // What it reported so far.
    void read(std::set<long long>& seqs) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0) partial.append(buf, static_cast<std::size_t>(n));
        std::size_t whole = partial.size() / 8 * 8;
        for (std::size_t i = 0; i < whole; i += 8) {
            long long v;
            std::memcpy(&v, partial.data() + i, 8);
            seqs.insert(v);
        }
        partial.erase(0, whole);
    }
    // Its exit status (-1 when killed past `limit`).
    int wait(std::chrono::milliseconds limit) {
        int status = velmora_test::wait_child(pid, limit);
        pid = -1;
        return status;
    }
    int kill_now() {
        ::kill(pid, SIGKILL);
        return wait(10s);
    }
};

std::size_t lost(const std::set<long long>& reported, const std::map<long long, int>& got) {
    std::size_t n = 0;
    for (long long s : reported) n += got.count(s) == 0;
    return n;
}

// Waits until every one of `seqs` was received, or `limit` passed.
bool all_received(const switch_collector& c, const std::set<long long>& seqs, std::chrono::milliseconds limit) {
    const auto until = steady::now() + limit;
    for (;;) {
        if (lost(seqs, received(c)) == 0) return true;
        if (steady::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Waits until the root holds one spool, the running process's own: every
// orphan taken over and let go (one may still hold events delivered before
// its process was killed, after all of them arrived).
bool only_own_left(const std::string& root, std::chrono::milliseconds limit) {
    const auto until = steady::now() + limit;
    for (;;) {
        if (entries(root).size() <= 1) return true;
        if (steady::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(SpoolRoot, StartRefusesWithOneLine) {
    temp_dir tmp;
    switch_collector c;
    ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0775), 0);
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
    struct {
        std::string root, dir, line;
    } const cases[] = {
        {tmp / "root", tmp / "dir", "Dispatch Error:spool_dir and spool_root are both set; set one"},
        {tmp / "open", "", "Spool Error:" + (tmp / "open") + ": writable by group or others (mode 0775)"},
        {tmp / "link", "", "Spool Error:" + (tmp / "link") + ": is a symbolic link"},
        {tmp / "none/root", "", "Spool Error:" + (tmp / "none/root") + ": No such file or directory"},
    };
    for (const auto& k : cases) {
        std::vector<std::string> lines;
        auto o = on_root(k.root);
        o.spool_dir = k.dir;
        o.diagnostics = [&](std::string_view l) { lines.emplace_back(l); };
        EXPECT_EQ(velmora_dispatcher_access::start(c.endpoint(), o), nullptr) << k.root;
        EXPECT_EQ(lines, std::vector<std::string>{k.line}) << k.root;
    }
    // Neither the root nor a spool was made by a refused start.
    EXPECT_NE(::access((tmp / "root").c_str(), F_OK), 0);
    EXPECT_NE(::access((tmp / "dir").c_str(), F_OK), 0);
}

// The root holds one private spool per dispatcher, removed at shutdown when
// empty; events keep their submission time (max_age counts from it) and the
// orphans go in the order they were left.
TEST(SpoolRoot, OrphansGoOldestFirstAndKeepTheirAge) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    switch_collector refusing;
    refusing.set(collector_mode::refuse);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    leave_spool(root + "/p1-old", refusing, 0, 5);
    std::this_thread::sleep_for(400ms);
    leave_spool(root + "/p2-first", refusing, 100, 5);
    std::this_thread::sleep_for(20ms);
    leave_spool(root + "/p0-second", refusing, 200, 5);

    switch_collector c;
    auto o = on_root(root);
    o.max_age = 300ms;  // the first orphan's events are older
    o.workers = 1;
    o.max_in_flight = 1;
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    // Taken over at start: flush() waits for them.
    ASSERT_TRUE(d->flush(10s));
    auto s = d->stats();
    EXPECT_EQ(s.recovered, 15u);
    EXPECT_EQ(s.expired, 5u);
    EXPECT_EQ(s.delivered, 10u);
    std::vector<long long> order;
    for (const auto& p : c.payloads()) order.push_back(std::stoll(velmora_test::payload_value(p, "a_seq")));
    EXPECT_EQ(order, (std::vector<long long>{100, 101, 102, 103, 104, 200, 201, 202, 203, 204}));

    auto left = entries(root);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("p" + std::to_string(::getpid()) + "-", 0), 0u) << left[0];
    struct stat st;
    ASSERT_EQ(::stat((root + "/" + left[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    d->shutdown(1s);
    EXPECT_TRUE(entries(root).empty());
}

// Taking over fills the own spool up to half its bound, in bytes and in the
// pages of its file (events of 2 kB go two to a page, and would fill the
// file at half the bytes), so the application's submits keep room; the
// rest follows as delivery drains it.
TEST(SpoolRoot, ABigOrphanLeavesRoomForSubmits) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    switch_collector c;
    c.set(collector_mode::refuse);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    leave_spool(root + "/p1-big", c, 0, 300, 4700);  // some 600 kB, two events to a page
    auto o = on_root(root);
    o.spool_bytes = 256 * 1024;
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    EXPECT_GT(d->stats().recovered, 0u);
    EXPECT_LT(d->stats().recovered, 300u);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(d->submit(event(1000 + i), nullptr, 1), dispatcher::accepted) << i;
    EXPECT_LE(d->stats().spool_bytes, o.spool_bytes);
    c.set(collector_mode::answer);
    const auto until = steady::now() + 20s;
    while (d->stats().recovered < 300 && steady::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(d->flush(20s)) << "recovered " << d->stats().recovered << " pending " << d->stats().pending
                               << " spooled " << d->stats().spooled << " delivered " << d->stats().delivered;
    auto got = received(c);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(got.count(i), 1u) << i;
    for (int i = 1000; i < 1050; ++i) EXPECT_EQ(got.count(i), 1u) << i;
    EXPECT_TRUE(only_own_left(root, 10s));
    d->shutdown(1s);
    EXPECT_TRUE(entries(root).empty());
}

// An orphan's events the own spool cannot take stay in the orphan, whole,
// for a process that can.
TEST(SpoolRoot, EventsTheOwnSpoolRefusesStayInTheOrphan) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    switch_collector c;
    c.set(collector_mode::refuse);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    leave_spool(root + "/p1-wide", c, 0, 20, 2000);
    c.set(collector_mode::answer);
    {
        auto small = on_root(root);
        small.spool_bytes = 1024;  // less than one of the orphan's events
        auto d = velmora_dispatcher_access::start(c.endpoint(), small);
        ASSERT_NE(d, nullptr);
        std::this_thread::sleep_for(250ms);  // two housekeeping ticks
        EXPECT_EQ(d->stats().recovered, 0u);
        d->shutdown(1s);
    }
    auto d = velmora_dispatcher_access::start(c.endpoint(), on_root(root));
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->flush(10s));
    EXPECT_EQ(d->stats().recovered, 20u);
    d->shutdown(1s);
    auto got = received(c);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got.count(i), 1u) << i;
}

// Six processes on one root, three killed and three shut down with events
// left; one more delivers them all and the root keeps its spool only.
TEST(SpoolRoot, OneProcessDrainsTheSpoolsOfSixThatEnded) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    switch_collector c;
    c.set(collector_mode::refuse);
    std::set<long long> reported;
    {
        std::vector<std::unique_ptr<child>> kids;
        for (int k = 0; k < 6; ++k)
            kids.push_back(std::make_unique<child>(root, c.endpoint().port, k * 1000000LL, k < 3 ? 0 : 200, 0));
        for (int k = 3; k < 6; ++k) EXPECT_EQ(kids[k]->wait(20s), 0) << k;
        std::this_thread::sleep_for(100ms);
        for (int k = 0; k < 3; ++k) {
            kids[k]->read(reported);
            EXPECT_EQ(kids[k]->kill_now(), SIGKILL) << k;
        }
        for (auto& k : kids) k->read(reported);
    }
    ASSERT_GT(reported.size(), 600u);
    // (The killed ones may have taken over the others' spools meanwhile.)
    EXPECT_GE(entries(root).size(), 3u);

    c.set(collector_mode::answer);
    const auto started = steady::now();
    auto d = velmora_dispatcher_access::start(c.endpoint(), on_root(root));
    ASSERT_NE(d, nullptr);
    const auto until = steady::now() + 30s;
    while (entries(root).size() > 1 && steady::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(entries(root).size(), 1u);
    ASSERT_TRUE(d->flush(30s));
    std::printf("%zu events of six ended processes delivered %lld ms after start() was called\n", reported.size(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started).count()));
    EXPECT_GE(d->stats().recovered, reported.size());
    d->shutdown(1s);
    auto got = received(c);
    EXPECT_EQ(lost(reported, got), 0u);
    EXPECT_TRUE(entries(root).empty());
}

// Sixteen processes start at once on a root holding orphans: none is
// refused, and each orphan is drained by one of them only (no kill, so no
// event twice).
TEST(SpoolRoot, SixteenStartAtOnce) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    switch_collector c;
    c.set(collector_mode::refuse);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    std::set<long long> reported;
    for (int k = 0; k < 4; ++k) {
        leave_spool(root + "/p1-orphan" + std::to_string(k), c, 100000000LL + k * 1000, 100);
        for (int i = 0; i < 100; ++i) reported.insert(100000000LL + k * 1000 + i);
    }
    c.set(collector_mode::answer);
    {
        std::vector<std::unique_ptr<child>> kids;
        for (int k = 0; k < 16; ++k) kids.push_back(std::make_unique<child>(root, c.endpoint().port, k * 1000000LL, 50));
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(kids[k]->wait(60s), 0) << "child " << k << " (exit 3 << 8: refused)";
            kids[k]->read(reported);
        }
    }
    ASSERT_EQ(reported.size(), 16u * 50 + 400);
    auto got = received(c);
    EXPECT_EQ(lost(reported, got), 0u);
    std::size_t twice = 0;
    for (const auto& [seq, n] : got) twice += static_cast<std::size_t>(n - 1);
    EXPECT_EQ(twice, 0u);
    EXPECT_TRUE(entries(root).empty());
}

// A pre-forked server: the parent forks workers, each starts a dispatcher on
// the root; a worker killed is replaced, and the others deliver its events
// within two housekeeping ticks (plus a margin).  The one killed reports to a
// collector that refuses, so its events are all in its spool.  Its
// replacement starts after, so the running ones are those that find it.
TEST(SpoolRoot, PreforkedWorkerKilledAndReplaced) {
    if (sanitized) GTEST_SKIP() << "forked children of a sanitized process";
    temp_dir tmp;
    const std::string root = tmp / "root";
    switch_collector c, dead;
    dead.set(collector_mode::refuse);
    auto worker = [&](long long first, int fd, const switch_collector& to) -> pid_t {
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        auto d = velmora_dispatcher_access::start(to.endpoint(), on_root(root));
        if (!d) ::_exit(3);
        for (long long i = 0; i < 1000000; ++i) {
            long long seq = first + i;
            if (d->submit(event(seq), nullptr, 1) == dispatcher::accepted && ::write(fd, &seq, 8) != 8) ::_exit(4);
            std::this_thread::sleep_for(500us);
        }
        ::_exit(0);
    };
    // Each worker has a pipe of its own, so the killed one's seqs are known.
    std::vector<std::pair<pid_t, int>> workers;
    auto spawn = [&](long long first, const switch_collector& to) {
        int q[2];
        if (::pipe2(q, O_CLOEXEC) != 0) return;
        pid_t pid = worker(first, q[1], to);
        ::close(q[1]);
        ::fcntl(q[0], F_SETFL, O_NONBLOCK);
        workers.emplace_back(pid, q[0]);
    };
    auto read_from = [](int fd, std::set<long long>& out) {
        std::string buf(65536, '\0');
        ssize_t n;
        std::string data;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) data.append(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            long long v;
            std::memcpy(&v, data.data() + i, 8);
            out.insert(v);
        }
    };
    for (int k = 0; k < 4; ++k) spawn(k * 10000000LL, k == 0 ? dead : c);
    std::this_thread::sleep_for(300ms);

    std::set<long long> all, victim;
    ::kill(workers[0].first, SIGKILL);
    ::waitpid(workers[0].first, nullptr, 0);
    const auto killed_at = steady::now();
    read_from(workers[0].second, victim);
    ::close(workers[0].second);
    ASSERT_GT(victim.size(), 50u);
    const bool in_time = all_received(c, victim, velmora_test::within(200ms, 800ms));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - killed_at);
    EXPECT_TRUE(in_time) << lost(victim, received(c)) << " of the killed worker's events not delivered";
    std::printf("the killed worker's %zu events delivered by the others %lld ms after the kill\n", victim.size(),
                static_cast<long long>(took.count()));
    // Its replacement (started once the others took over, so that they are
    // the ones proven to find it) joins them.
    spawn(40000000LL, c);
    std::this_thread::sleep_for(100ms);

    for (std::size_t k = 1; k < workers.size(); ++k) {
        ::kill(workers[k].first, SIGKILL);
        ::waitpid(workers[k].first, nullptr, 0);
        read_from(workers[k].second, all);
        ::close(workers[k].second);
    }
    all.insert(victim.begin(), victim.end());
    auto d = velmora_dispatcher_access::start(c.endpoint(), on_root(root));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(all_received(c, all, 20s));
    d->shutdown(1s);
    EXPECT_EQ(lost(all, received(c)), 0u);
}

int root_kill_rounds() {
    const char* v = std::getenv("VELMORA_ROOT_KILL_ROUNDS");
    return v ? std::atoi(v) : 24;
}

// Kills spread over eight processes on one root, each replaced at once:
// nothing accepted is lost (VELMORA_ROOT_KILL_ROUNDS kills, 24 by default).
TEST(SpoolRoot, KillsOverEightProcessesLoseNothing) {
    temp_dir tmp;
    const std::string root = tmp / "root";
    switch_collector c;
    std::mt19937 rng(std::random_device{}());
    const int rounds = root_kill_rounds();
    std::set<long long> reported;
    long long next_first = 0;
    std::vector<std::unique_ptr<child>> kids;
    for (int k = 0; k < 8; ++k, next_first += 10000000LL)
        kids.push_back(std::make_unique<child>(root, c.endpoint().port, next_first, 0));
    int killed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
        auto& k = kids[std::uniform_int_distribution<std::size_t>(0, kids.size() - 1)(rng)];
        k->read(reported);
        killed += k->kill_now() == SIGKILL;
        k->read(reported);
        k = std::make_unique<child>(root, c.endpoint().port, next_first, 0);
        next_first += 10000000LL;
    }
    for (auto& k : kids) {
        k->read(reported);
        k->kill_now();
        k->read(reported);
    }
    kids.clear();
    EXPECT_EQ(killed, rounds);
    auto d = velmora_dispatcher_access::start(c.endpoint(), on_root(root));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(all_received(c, reported, 60s));
    EXPECT_TRUE(only_own_left(root, 20s));
    d->shutdown(1s);
    auto got = received(c);
    std::size_t twice = 0;
    for (const auto& [seq, n] : got) twice += static_cast<std::size_t>(n - 1);
    std::printf("spool root: %d kills over 8 processes, %zu events reported accepted, %zu lost, %zu duplicates\n",
                killed, reported.size(), lost(reported, got), twice);
    EXPECT_EQ(lost(reported, got), 0u);
    EXPECT_TRUE(entries(root).empty());
}

}  // namespace
