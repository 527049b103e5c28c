// submit() hands events to the workers without the dispatcher's lock: the
// queue's bounds hold exactly however many threads submit at once, an event
// submitted while every worker sleeps is delivered, and a dispatcher with
// nothing to do sleeps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/event_queue.h"
#include "reporting/payload.h"
#include "switch_collector.h"
#include "time_scale.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

dispatcher::options quick(unsigned workers) {
    dispatcher::options o;
    o.workers = workers;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.shutdown_wait = 1s;
    o.max_in_flight = 64;
    return o;
}

std::unique_ptr<dispatcher> start(const switch_collector& c, const dispatcher::options& o) {
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    if (!d) ADD_FAILURE() << "the dispatcher did not start";
    return d;
}

// What one event of `seq` counts against queue_bytes while few wait: its
// body, left for the worker to compress.
std::size_t queued_bytes(int seq) {
    std::string body;
    auto e = event(seq);
    if (!velmora_detail::build_payload(e, body)) ADD_FAILURE();
    return velmora_detail::event_bytes("", body);
}

// `threads` threads released at once, each submitting `each` copies of event(1).
std::uint64_t submit_all_at_once(dispatcher& d, int threads, int each) {
    std::atomic<int> ready{0};
    std::atomic<std::uint64_t> accepted{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (int i = 0; i < each; ++i) accepted += d.submit(event(1), nullptr, 1) == dispatcher::accepted;
        });
    for (auto& t : pool) t.join();
    return accepted.load();
}

TEST(SubmitPath, TheBoundsHoldExactlyUnderManyThreads) {
    // The collector holds every request: nothing ends, so exactly what the
    // bound allows is accepted, in flight or waiting.
    const std::size_t one = queued_bytes(1);
    struct bound {
        const char* what;
        std::size_t limit, bytes, expected;
    };
    const bound cases[] = {
        {"queue_limit", 100, std::size_t{1} << 30, 100},
        {"queue_bytes", 100000, 37 * one + one / 2, 37},
    };
    for (const auto& b : cases) {
        SCOPED_TRACE(b.what);
        switch_collector c;
        c.set(collector_mode::silent);
        auto o = quick(4);
        o.queue_limit = b.limit;
        o.queue_bytes = b.bytes;
        auto d = start(c, o);
        const int threads = 16, each = 40;
        const std::uint64_t accepted = submit_all_at_once(*d, threads, each);
        auto s = d->stats();
        EXPECT_EQ(accepted, b.expected);
        EXPECT_EQ(s.accepted, b.expected);
        EXPECT_EQ(s.pending, b.expected);
        EXPECT_EQ(s.refused_full, threads * each - b.expected);
        d->shutdown(0ms);
        c.set(collector_mode::answer);  // lets the held connections go
    }
}

TEST(SubmitPath, ReservationsNeverPassTheBounds) {
    // The queue's reservations alone, from threads that do nothing else, so
    // that they meet as often as they can: exactly what the bound allows
    // is reserved.
    struct bound {
        const char* what;
        std::size_t limit, bytes, expected;
    };
    const bound cases[] = {
        {"queue_limit", 1000, std::size_t{1} << 40, 1000},
        {"queue_bytes", 1000000, 700 * 100 + 50, 100},
    };
    for (const auto& b : cases) {
        SCOPED_TRACE(b.what);
        velmora_detail::event_queue q(b.limit, b.bytes, nullptr);
        std::atomic<int> ready{0};
        std::atomic<std::size_t> reserved{0};
        std::vector<std::thread> pool;
        const int threads = 16;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < threads) std::this_thread::yield();
                for (int i = 0; i < 5000; ++i) reserved += q.reserve(700);
            });
        for (auto& t : pool) t.join();
        EXPECT_EQ(reserved.load(), b.expected);
        EXPECT_EQ(q.bytes(), b.expected * 700);
    }
}

TEST(SubmitPath, NoBurstWaitsWhileTheWorkersSleep) {
    // Bursts from several threads, each after a pause: short ones (a worker
    // may still poll), and longer than the 100 ms after which none polls,
    // so that each burst must wake a sleeping worker.  Every burst is
    // delivered within a bound far above loopback's milliseconds.
    switch_collector c;
    auto d = start(c, quick(4));
    std::mt19937 rng(11);
    const std::chrono::milliseconds pauses[] = {0ms, 1ms, 3ms, 20ms, 130ms};
    int seq = 0;
    for (int round = 0; round < 60; ++round) {
        std::this_thread::sleep_for(pauses[rng() % std::size(pauses)]);
        const int threads = 1 + static_cast<int>(rng() % 4);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t, ++seq)
            pool.emplace_back([&d, seq] { EXPECT_EQ(d->submit(event(seq), nullptr, 1), dispatcher::accepted); });
        for (auto& t : pool) t.join();
        ASSERT_TRUE(d->flush(velmora_test::within(0ms, 1s))) << "round " << round << ": " << d->stats().pending
                                                                << " events left waiting";
    }
    d->shutdown(1s);
    EXPECT_EQ(d->stats().delivered, static_cast<std::uint64_t>(seq));
}

// Context switches of the threads `tids` so far (voluntary and not).
long switches(const std::set<std::string>& tids) {
    long n = 0;
    for (const auto& tid : tids) {
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::atol(line.c_str() + line.find(':') + 1);
    }
    return n;
}

std::set<std::string> threads_now() {
    std::set<std::string> out;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        ::closedir(dir);
    }
    return out;
}

TEST(SubmitPath, AnIdleDispatcherSleeps) {
    // Once nothing is queued (and the 100 ms of polling after the last
    // event are over) the workers wake for nothing: a worker polling every
    // millisecond would switch some 300 times in the 300 ms watched.
    switch_collector c;
    const auto before = threads_now();
    auto d = start(c, quick(4));
    std::set<std::string> mine;
    for (const auto& tid : threads_now())
        if (!before.count(tid)) mine.insert(tid);
    ASSERT_EQ(mine.size(), 4u);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(d->flush(5s));
    std::this_thread::sleep_for(200ms);
    const long at = switches(mine);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(switches(mine) - at, 10);
    d->shutdown(1s);
}

}  // namespace
