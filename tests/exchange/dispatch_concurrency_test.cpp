// The dispatcher's workers drive many exchanges at once, within the slow-start
// window and max_in_flight, and give descriptors back when they run short.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <cstdio>
#include <thread>
#include <vector>

#include "delay_collector.h"
#include "dispatch/dispatcher.h"
#include "velmora_dispatch.h"
#include "time_scale.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using dispatcher = velmora_dispatcher;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

TEST(DispatchConcurrency, OneWorkerKeepsAThousandSlowRepliesInFlight) {
    // The collector holds every reply until 500 connections are open at
    // once (8 s at most): the count shows what the dispatcher kept in
    // flight, however slowly a busy machine lets the collector accept.
    velmora_test::delay_collector c(200ms, "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 500, 8s);
    dispatcher::options o;
    o.workers = 1;
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    // One at a time this would take 200 s.
    ASSERT_TRUE(d->flush(20s));
    EXPECT_EQ(c.answered(), 1000u);
    EXPECT_GE(c.most_open(), 500u);
    auto s = d->stats();
    EXPECT_EQ(s.delivered, 1000u);
    EXPECT_EQ(s.retried, 0u);
}

TEST(DispatchConcurrency, InFlightGrowsRoundByRoundUpToTheLimit) {
    // max_in_flight 64: the window starts at 16 and doubles as each round of
    // replies comes back (a round takes the collector's 150 ms here).
    velmora_test::delay_collector c(150ms);
    dispatcher::options o;
    o.workers = 2;
    o.max_in_flight = 64;
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    std::size_t first_round = 0, most = 0, most_flying = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (d->stats().pending > 0 && std::chrono::steady_clock::now() - t0 < 20s) {
        std::size_t open = c.open_now();
        if (c.answered() == 0) first_round = std::max(first_round, open);
        most = std::max(most, open);
        most_flying = std::max<std::size_t>(most_flying, d->stats().in_flight);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(d->stats().delivered, 400u);
    EXPECT_GT(first_round, 0u);
    EXPECT_LE(first_round, 16u) << "the first round is the starting window";
    EXPECT_GT(most, 32u) << "the window grew";
    EXPECT_LE(most, 64u) << "never past max_in_flight";
    EXPECT_LE(most_flying, 64u);
}

// In a child whose descriptor limit is low: the dispatcher takes a quarter
// of it at most, and when the application uses up the rest, the exchanges
// that cannot get a socket go back to the queue; nothing is lost.  The child
// is this program run again (a fresh process, as sanitizers need), told the
// collector's port by the environment; it exits with what it found.
int descriptor_child(std::uint16_t port) {
    alarm(60);
    velmora_detail::endpoint to{"127.0.0.1", port};
    dispatcher::options o;
    o.retry_first = 5ms;
    o.retry_max = 20ms;
    // Standard error into a file of our own, read back at the end.
    FILE* log = std::tmpfile();
    if (!log || dup2(fileno(log), 2) < 0) return 18;
    auto d = velmora_dispatcher_access::start(to, o);
    if (!d) return 11;
    for (int i = 0; i < 300; ++i)
        if (d->submit(event(i), nullptr, 1) != dispatcher::accepted) return 12;
    // The quarter rule: 32 of 128.
    std::size_t most = 0;
    for (int i = 0; i < 100; ++i) {
        most = std::max<std::size_t>(most, d->stats().in_flight);
        std::this_thread::sleep_for(1ms);
    }
    if (most > 32) return 13;
    if (!d->flush(30s)) return 19;
    // Now the application holds every descriptor but a few.
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    for (int i = 0; i < 5 && !held.empty(); ++i) {
        close(held.back());
        held.pop_back();
    }
    for (int i = 0; i < 300; ++i)
        if (d->submit(event(1000 + i), nullptr, 1) != dispatcher::accepted) return 14;
    std::this_thread::sleep_for(300ms);
    for (int fd : held) close(fd);
    if (!d->flush(30s)) return 15;
    auto s = d->stats();
    d->shutdown(1s);
    std::string err(4096, '\0');
    err.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(fileno(log), err.data(), err.size(), 0))));
    if (s.delivered != 600 || s.pending != 0) return 16;
    // A socket that could not be had is no attempt of the collector.
    if (s.retried != 0) return 20;
    if (err.find("Too many open files") == std::string::npos) return 17;
    return 0;
}

// The child's part runs before the tests when the environment asks for it.
const bool in_descriptor_child = [] {
    if (const char* port = std::getenv("VELMORA_TEST_DESCRIPTOR_CHILD"))
        std::_Exit(descriptor_child(static_cast<std::uint16_t>(std::atoi(port))));
    return false;
}();

TEST(DispatchConcurrency, DescriptorsRunningShortLoseNothing) {
    velmora_test::delay_collector c(50ms);
    // What the child needs is made before fork(): the collector's threads
    // run on, and a child of a threaded process may make only
    // async-signal-safe calls before exec (an allocation can hang it for
    // good on a lock one of them held).
    const std::string port = "VELMORA_TEST_DESCRIPTOR_CHILD=" + std::to_string(c.endpoint().port);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(port.c_str()));
    envp.push_back(nullptr);
    char name[] = "dispatch_concurrency_tests";
    char* argv[] = {name, nullptr};
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 128;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
        execve("/proc/self/exe", argv, envp.data());
        _exit(9);
    }
    int status = 0;
    pid_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (got == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child did not finish within 180 s";
    }
    ASSERT_EQ(got, pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With a spool, the window read from it covers every exchange allowed in
// flight: a backlog left by a previous run goes out more than a window's
// worth (1,024) at a time.
TEST(DispatchConcurrency, ASpooledBacklogFillsTheWholeWindow) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur / 4 < 2048) GTEST_SKIP() << "a descriptor limit below 8,192 allows fewer than 2,048 in flight";
    char dir[] = "/tmp/velmora-window-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dispatcher::options o;
    o.spool_dir = std::string(dir) + "/spool";
    o.max_in_flight = 2048;
    o.queue_limit = 8192;
    {
        std::uint16_t port = 0;
        {
            velmora_test::delay_collector probe(0ms);
            port = probe.endpoint().port;
        }  // refused there: everything stays in the spool
        FILE* log = std::tmpfile();
        const int saved = dup(2);
        dup2(fileno(log), 2);
        auto d = velmora_dispatcher_access::start({"127.0.0.1", port}, o);
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        d.reset();
        dup2(saved, 2);
        close(saved);
        std::fclose(log);
    }
    velmora_test::delay_collector c(300ms);
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stats().recovered, 5000u);
    std::size_t most = 0;
    for (int i = 0; i < 3000 && d->stats().pending > 0; ++i) {
        most = std::max<std::size_t>(most, d->stats().in_flight);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(d->stats().delivered, 5000u);
    EXPECT_GT(most, 1024u) << "the spool's window held the exchanges back";
    EXPECT_LE(most, 2048u);
    d.reset();
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// With a spool, a shutdown while delivery is failing has nothing to wait
// for: every pending event is stored, and the next run delivers it.
TEST(DispatchConcurrency, ShutdownWhileFailingWithASpoolDoesNotWait) {
    char dir[] = "/tmp/velmora-shutdown-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string spool = std::string(dir) + "/spool";
    std::uint16_t port = 0;
    {
        velmora_test::delay_collector probe(0ms);
        port = probe.endpoint().port;
    }  // nothing listens there now: every connect is refused
    velmora_detail::endpoint refused{"127.0.0.1", port};
    dispatcher::options o;
    o.spool_dir = spool;
    o.retry_first = 5s;
    o.retry_max = 5s;
    o.shutdown_wait = 5s;
    FILE* log = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(log), 2);
    auto d = velmora_dispatcher_access::start(refused, o);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    for (int i = 0; i < 500 && d->stats().retried == 0 && d->stats().in_flight > 0; ++i)
        std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    const auto t0 = std::chrono::steady_clock::now();
    d.reset();  // the destructor: shutdown(shutdown_wait), 5 s
    const auto took = std::chrono::steady_clock::now() - t0;
    dup2(saved, 2);
    close(saved);
    std::fclose(log);
    EXPECT_LT(took, velmora_test::scaled(2s)) << "waited for a collector that is failing, with everything spooled";
    // Everything is still there for the next run.
    velmora_test::delay_collector c(0ms);
    o.shutdown_wait = 2s;
    auto next = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->stats().recovered, 20u);
    EXPECT_TRUE(next->flush(10s));
    EXPECT_EQ(next->stats().delivered, 20u);
    next.reset();
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
