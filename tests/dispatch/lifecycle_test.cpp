// The dispatcher over its lifetime: ages against a system clock that steps,
// a spool whose directory is removed while it runs, what a shutdown leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/event_queue.h"
#include "dispatch/spool.h"
#include "switch_collector.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;
using steady = std::chrono::steady_clock;

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/velmora-life-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string spool() const { return path + "/spool"; }
};

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

// The lines said through options.diagnostics.
struct lines {
    mutable std::mutex mu;
    std::vector<std::string> said;
    void hook(dispatcher::options& o) {
        o.diagnostics = [this](std::string_view l) {
            std::lock_guard<std::mutex> g(mu);
            said.emplace_back(l);
        };
    }
    std::vector<std::string> containing(const std::string& text) const {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (const auto& l : said)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) const {
        const auto until = steady::now() + limit;
        while (containing(text).empty()) {
            if (steady::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

dispatcher::options quick(const std::string& spool_dir = "") {
    dispatcher::options o;
    o.workers = 2;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.max_in_flight = 64;
    o.spool_dir = spool_dir;
    return o;
}

std::multiset<int> received(const switch_collector& c) {
    std::multiset<int> out;
    for (const auto& p : c.payloads()) {
        auto v = velmora_test::payload_value(p, "a_seq");
        if (!v.empty()) out.insert(std::stoi(v));
    }
    return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = steady::now() + limit;
    while (!done()) {
        if (steady::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The system clock as the dispatcher reads it, moved by `shift_ms`.
std::atomic<std::int64_t> shift_ms{0};
std::int64_t shifted_clock() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           shift_ms.load();
}
struct shifted_wall_clock {
    shifted_wall_clock() { velmora_detail::set_wall_clock(shifted_clock); }
    ~shifted_wall_clock() {
        velmora_detail::set_wall_clock(nullptr);
        shift_ms = 0;
    }
};

// An NTP step, a clock set by hand: the age of an event is measured on the
// steady clock, so a step either way, before or after the events came,
// expires nothing and the oldest wait stays what it is.  With a spool, most
// events are read back from it (a window of 100) after the step.
TEST(DispatcherClock, AStepOfTheSystemClockExpiresNothing) {
    constexpr std::int64_t eight_days = 8LL * 24 * 3600 * 1000;
    const struct {
        const char* name;
        bool spool;
        bool step_first;  // the step comes before the events (a start before NTP)
        std::int64_t step;
    } cases[] = {
        {"memory, forward after", false, false, eight_days},
        {"spool, forward after", true, false, eight_days},
        {"spool, backward before", true, true, -eight_days},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        temp_dir dir;
        shifted_wall_clock clock;
        switch_collector c;
        c.set(collector_mode::refuse);
        auto o = quick(k.spool ? dir.spool() : "");
        if (k.spool) o.queue_limit = 100;
        auto d = velmora_dispatcher_access::start(c.endpoint(), o);
        ASSERT_NE(d, nullptr);
        if (k.step_first) shift_ms = k.step;
        for (int i = 0; i < 500; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        ASSERT_TRUE(wait_until([&] { return d->stats().retried > 0; }, 10s));
        shift_ms = k.step;
        // The workers look at the waiting events again (each retry), then the collector is back.
        const auto retried = d->stats().retried;
        wait_until([&] { return d->stats().retried > retried || d->stats().expired > 0; }, 10s);
        EXPECT_EQ(d->stats().expired, 0u);
        EXPECT_LT(d->stats().oldest_pending_wait, 1h);
        c.set(collector_mode::answer);
        ASSERT_TRUE(d->flush(20s)) << d->stats().pending << " pending";
        auto s = d->stats();
        EXPECT_EQ(s.expired, 0u);
        EXPECT_EQ(s.delivered, 500u);
        d->shutdown(1s);
    }
}

// submit() stores an event before it joins the queue, so a worker may read
// it back from the spool first: it is this run's (its id is past what the
// spool held at open) and as old as it is, even with the system clock
// stepped back before it came; an earlier run's event is as old as its time.
TEST(DispatcherClock, AnEventReadBackBeforeItJoinsTheQueueIsAsOldAsItIs) {
    constexpr std::int64_t eight_days = 8LL * 24 * 3600 * 1000;
    temp_dir dir;
    shifted_wall_clock clock;
    velmora_detail::spool_settings settings;
    settings.dir = dir.spool();
    std::string error;
    {
        auto earlier = velmora_detail::spool::open(settings, error);
        ASSERT_TRUE(earlier) << error;
        velmora_detail::spool_record r;
        r.submitted_ms = velmora_detail::wall_ms() - 3600 * 1000;  // an hour ago
        r.body = "b";
        ASSERT_EQ(earlier->insert(r), velmora_detail::spool_status::ok);
        earlier->close(steady::now() + 1s);
    }
    auto s = velmora_detail::spool::open(settings, error);
    ASSERT_TRUE(s) << error;
    velmora_detail::event_queue q(10, 1u << 20, s.get());
    shift_ms = -eight_days;
    velmora_detail::spool_record r;
    r.submitted_ms = velmora_detail::wall_ms();
    r.body = "b";
    ASSERT_EQ(s->insert(r), velmora_detail::spool_status::ok);
    for (std::int64_t want_age : {3600 * 1000LL, 0LL}) {
        velmora_detail::pending_event e;
        ASSERT_TRUE(q.take(e));
        const std::int64_t age = velmora_detail::steady_ms() - e.born_ms;
        EXPECT_GE(age, want_age - 1000) << e.id;
        EXPECT_LT(age, want_age + 60 * 1000) << e.id << ": " << age << " ms old";
        q.finish(e);
    }
    s->close(steady::now() + 1s);
}

// A cleaner of /tmp removes the spool's directory (or the database alone)
// during an outage: the housekeeping tick notices, says one line, makes the
// spool again under the directory rules and carries every pending event
// over, those accepted after the removal included; the next run delivers all.
TEST(SpoolRemoved, DuringAnOutageNothingIsLost) {
    const struct {
        const char* name;
        bool whole_directory;
    } cases[] = {{"the directory", true}, {"the database", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        temp_dir dir;
        switch_collector c;
        c.set(collector_mode::refuse);
        {
            lines said;
            auto o = quick(dir.spool());
            said.hook(o);
            auto d = velmora_dispatcher_access::start(c.endpoint(), o);
            ASSERT_NE(d, nullptr);
            for (int i = 0; i < 300; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
            if (k.whole_directory) {
                std::filesystem::remove_all(dir.spool());
            } else {
                std::filesystem::remove(dir.spool() + "/spool.db");
                std::filesystem::remove(dir.spool() + "/spool.db-wal");
            }
            for (int i = 300; i < 600; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
            ASSERT_TRUE(said.wait_for("removed", 5s));
            EXPECT_EQ(said.containing("removed").size(), 1u);
            struct stat st {};
            ASSERT_EQ(::lstat(dir.spool().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            ASSERT_EQ(::lstat((dir.spool() + "/spool.db").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(said.containing("removed")[0].rfind("Spool: " + dir.spool() + "/spool.db was removed", 0), 0u);
            // Locked again: a second dispatcher on it is refused.
            testing::internal::CaptureStderr();
            EXPECT_EQ(velmora_dispatcher_access::start(c.endpoint(), quick(dir.spool())), nullptr);
            EXPECT_NE(testing::internal::GetCapturedStderr().find(": in use by process "), std::string::npos);
            for (int i = 600; i < 610; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
            d->shutdown(20ms);
            EXPECT_EQ(d->stats().pending, 610u);
        }
        c.set(collector_mode::answer);
        auto d = velmora_dispatcher_access::start(c.endpoint(), quick(dir.spool()));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->stats().recovered, 610u);
        ASSERT_TRUE(d->flush(20s));
        auto got = received(c);
        EXPECT_EQ(got.size(), 610u);
        EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 610u);
        d->shutdown(1s);
    }
}

// Its parent gone too, the spool cannot be made again: one line, the
// running process still delivers from the removed files, and the spool is
// made again once it can be.
TEST(SpoolRemoved, WhenItCannotBeMadeAgainTheRunningProcessStillDelivers) {
    temp_dir dir;
    const std::string parent = dir.path + "/parent";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    switch_collector c;
    c.set(collector_mode::refuse);
    lines said;
    auto o = quick(parent + "/spool");
    said.hook(o);
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    std::filesystem::remove_all(parent);
    ASSERT_TRUE(said.wait_for("Spool Error:", 5s));
    std::this_thread::sleep_for(300ms);  // a few more ticks: still one line
    EXPECT_EQ(said.containing("Spool Error:").size(), 1u);
    EXPECT_NE(said.containing("Spool Error:")[0].find("removed while in use"), std::string::npos);
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    EXPECT_TRUE(said.wait_for("made it again with the 300 pending events", 5s));
    c.set(collector_mode::answer);
    ASSERT_TRUE(d->flush(20s));
    EXPECT_EQ(received(c).size(), 300u);
    d->shutdown(1s);
}

// In memory only, what a shutdown leaves undelivered is lost: it says how
// many, once; with a spool nothing is lost and nothing is said.
TEST(DispatcherShutdown, SaysWhatAMemoryOnlyShutdownLeaves) {
    const struct {
        const char* name;
        bool spool;
        collector_mode collector;
        std::size_t lines;
    } cases[] = {
        {"memory, collector down", false, collector_mode::refuse, 1},
        {"memory, all delivered", false, collector_mode::answer, 0},
        {"spool, collector down", true, collector_mode::refuse, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        temp_dir dir;
        switch_collector c;
        c.set(k.collector);
        lines said;
        auto o = quick(k.spool ? dir.spool() : "");
        said.hook(o);
        auto d = velmora_dispatcher_access::start(c.endpoint(), o);
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 7; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
        if (k.collector == collector_mode::answer) {
            ASSERT_TRUE(d->flush(10s));
        }
        d->shutdown(20ms);
        auto left = said.containing("undelivered");
        ASSERT_EQ(left.size(), k.lines);
        if (k.lines) {
            EXPECT_EQ(left[0], "velmora_dispatcher: shutdown left 7 events undelivered (memory only)");
        }
    }
}

}  // namespace
