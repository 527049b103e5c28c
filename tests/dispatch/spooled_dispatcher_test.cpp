// The dispatcher with a spool: restarts, kills, one process per spool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "expected_request.h"
#include "switch_collector.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;
using steady = std::chrono::steady_clock;

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/velmora-spool-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string spool() const { return path + "/spool"; }
};

velmora::property_map event(long long seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

dispatcher::options spooled(const temp_dir& dir, unsigned workers = 2) {
    dispatcher::options o;
    o.workers = workers;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.spool_dir = dir.spool();
    // The test collectors serve each connection on a thread of their own:
    // a few dozen at once keep them (and sanitizer builds) quick.
    o.max_in_flight = 64;
    return o;
}

// The seq of every payload received, in arrival order.
std::vector<long long> arrivals(const switch_collector& c) {
    std::vector<long long> out;
    for (const auto& p : c.payloads()) {
        auto v = velmora_test::payload_value(p, "a_seq");
        if (!v.empty()) out.push_back(std::stoll(v));
    }
    return out;
}

TEST(SpooledDispatcher, ARestartDeliversThePreviousRunsEventsFirst) {
    temp_dir dir;
    switch_collector c;
    c.set(collector_mode::refuse);
    testing::internal::CaptureStderr();
    {
        auto d = velmora_dispatcher_access::start(c.endpoint(), spooled(dir));
        ASSERT_NE(d, nullptr);
        // The first with a forwarded address: it is stored and sent again.
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(d->submit(event(i), i == 0 ? "203.0.113.7" : nullptr, i), dispatcher::accepted);
        EXPECT_EQ(d->stats().spooled, 50u);
        d->shutdown(20ms);
        auto s = d->stats();
        EXPECT_EQ(s.delivered, 0u);
        EXPECT_EQ(s.pending, 50u);
    }
    c.set(collector_mode::answer);
    auto one_at_a_time = spooled(dir, 1);
    one_at_a_time.max_in_flight = 1;
    auto d = velmora_dispatcher_access::start(c.endpoint(), one_at_a_time);
    ASSERT_NE(d, nullptr);
    for (int i = 50; i < 100; ++i) ASSERT_EQ(d->submit(event(i), nullptr, i), dispatcher::accepted);
    ASSERT_TRUE(d->flush(20s));
    auto s = d->stats();
    d->shutdown(1s);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.recovered, 50u);
    EXPECT_EQ(s.accepted, 50u);
    EXPECT_EQ(s.delivered, 100u);
    EXPECT_EQ(s.spooled, 0u);
    EXPECT_EQ(s.accepted + s.recovered, s.delivered + s.rejected + s.expired + s.pending);
    // One exchange at a time: the order of arrival is the order of submission, the
    // previous run's events first.
    auto got = arrivals(c);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    // Read back from the spool, an event goes out as post_event() sends it.
    const std::string want = velmora_test::post_event_request(event(0), c.endpoint(), "203.0.113.7", 0);
    ASSERT_FALSE(want.empty());
    const auto requests = c.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), want), 1);
}

TEST(SpooledDispatcher, OneDispatcherPerSpool) {
    temp_dir dir;
    switch_collector c;
    auto first = velmora_dispatcher_access::start(c.endpoint(), spooled(dir));
    ASSERT_NE(first, nullptr);
    testing::internal::CaptureStderr();
    auto second = velmora_dispatcher_access::start(c.endpoint(), spooled(dir));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err, "Spool Error:" + dir.spool() + ": in use by process " + std::to_string(::getpid()) + "\n");
    // Released by shutdown: a new one may take it.
    first->shutdown(1s);
    EXPECT_NE(velmora_dispatcher_access::start(c.endpoint(), spooled(dir)), nullptr);
}

TEST(SpooledDispatcher, AFullSpoolRefusesAndKeepsWhatItHolds) {
    temp_dir dir;
    switch_collector c;
    c.set(collector_mode::refuse);
    auto o = spooled(dir);
    o.spool_bytes = 64 * 1024;
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    int accepted = 0, full = 0;
    for (int i = 0; i < 2000 && full == 0; ++i) {
        auto r = d->submit(event(i), nullptr, 1);
        accepted += r == dispatcher::accepted;
        full += r == dispatcher::full;
    }
    ASSERT_EQ(full, 1);
    ASSERT_GT(accepted, 10);
    EXPECT_EQ(d->stats().refused_full, 1u);
    EXPECT_LE(d->stats().spool_bytes, o.spool_bytes);
    c.set(collector_mode::answer);
    ASSERT_TRUE(d->flush(20s));
    d->shutdown(1s);
    testing::internal::GetCapturedStderr();
    std::set<long long> got;
    for (long long s : arrivals(c)) got.insert(s);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(accepted));
}

// Reads what the child wrote so far (whole 8-byte numbers) without blocking.
void drain(int fd, std::string& partial, std::set<long long>& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t whole = partial.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        long long v;
        std::memcpy(&v, partial.data() + i, 8);
        out.insert(v);
    }
    partial.erase(0, whole);
}

int kill_rounds() {
    const char* v = std::getenv("VELMORA_KILL_ROUNDS");
    return v ? std::atoi(v) : 20;
}

TEST(SpooledDispatcher, EveryAcceptedEventSurvivesSigkill) {
    temp_dir dir;
    switch_collector c;
    const int rounds = kill_rounds();
    std::mt19937 rng(std::random_device{}());
    std::set<long long> reported;
    int killed = 0;
    for (int round = 0; round < rounds; ++round) {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string port = std::to_string(c.endpoint().port);
        std::string first = std::to_string(static_cast<long long>(round) * 1000000);
        std::string spool = dir.spool();
        // Every fourth round in power mode: the same promise against kills.
        const char* durability = round % 4 == 3 ? "power" : "process";
        char* argv[] = {const_cast<char*>(KILL_CHILD), spool.data(), port.data(), first.data(),
                        const_cast<char*>(durability), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, KILL_CHILD, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);

        // Let it run for a random moment, reading what it reports, then kill it.
        auto until = steady::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng));
        std::string partial;
        while (steady::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            ::poll(&p, 1, 5);
            drain(out[0], partial, reported);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        drain(out[0], partial, reported);
        ::close(out[0]);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            ++killed;
        } else {
            ADD_FAILURE() << "round " << round << ": the child ended by itself, status " << status;
        }
    }
    ASSERT_GT(reported.size(), 0u);

    // A last run on the same spool delivers what the killed ones left.
    testing::internal::CaptureStderr();
    // (Four exchanges at a time, as the children: the test's collector answers
    // one connection at a time, and thousands waiting on it would time out
    // and be sent again.)
    auto last = spooled(dir, 4);
    last.max_in_flight = 4;
    auto d = velmora_dispatcher_access::start(c.endpoint(), last);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flush(120s));
    d->shutdown(1s);
    testing::internal::GetCapturedStderr();

    std::map<long long, int> times;
    for (long long s : arrivals(c)) ++times[s];
    std::size_t lost = 0, duplicates = 0;
    for (long long s : reported) lost += times.count(s) == 0;
    for (const auto& [seq, n] : times) duplicates += static_cast<std::size_t>(n - 1);
    std::printf("kill harness: %d kills, %zu events reported accepted, %zu received, %zu lost, %zu duplicates\n",
                killed, reported.size(), times.size(), lost, duplicates);
    EXPECT_EQ(lost, 0u);
    // At most the events in flight at each kill (the child allows four).
    EXPECT_LE(duplicates, static_cast<std::size_t>(killed) * 4);
}

}  // namespace
