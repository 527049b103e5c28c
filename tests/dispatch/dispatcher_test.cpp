#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/request.h"
#include "dispatch/dispatcher.h"
#include "expected_request.h"
#include "reporting/payload.h"
#include "switch_collector.h"
#include "velmora.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_mode;
using velmora_test::switch_collector;
using dispatcher = velmora_dispatcher;

// The appKey, firstPartyCookie and eventType properties make the event complete enough for
// submit() to accept. The seq property comes back as a_seq in the payload, which is how received()
// tells events apart.
velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"},
            {"currentUrl", "/home"}, {"seq", std::to_string(seq)}};
}

// Waits of 10 to 50 ms let an outage end within a test's time limits. A test that changes
// retry_first or retry_max must keep retry_max at or above retry_first, or the dispatcher refuses
// to start.
dispatcher::options quick(unsigned workers = 2) {
    dispatcher::options o;
    o.workers = workers;
    o.retry_first = 10ms;
    o.retry_max = 50ms;
    o.shutdown_wait = 2s;
    // The test collectors serve each connection on a thread of their own:
    // a few dozen at once keep them (and sanitizer builds) quick.
    o.max_in_flight = 64;
    return o;
}

std::unique_ptr<dispatcher> start(const switch_collector& c, const dispatcher::options& o) {
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    // ADD_FAILURE and not ASSERT_NE, because GoogleTest's fatal assertions can be used only in
    // functions that return void.
    if (!d) ADD_FAILURE() << "the dispatcher did not start";
    return d;
}

// The seq property of every payload the collector received.
std::multiset<int> received(const switch_collector& c) {
    // A multiset keeps repeats, so an event that arrived twice shows as a count of 2. Payloads
    // without a seq are skipped, since std::stoi throws on an empty string.
    std::multiset<int> out;
    for (const auto& p : c.payloads()) {
        auto v = velmora_test::payload_value(p, "a_seq");
        if (!v.empty()) out.insert(std::stoi(v));
    }
    return out;
}

// Each event taken in, by submit() or from a spool, must be in exactly one of the four states on
// the right. An event in flight still counts as pending: with 300 accepted during an outage,
// pending stays 300 even while one of them is being tried.
void expect_conserved(const dispatcher::counters& s) {
    EXPECT_EQ(s.accepted + s.recovered, s.delivered + s.rejected + s.expired + s.pending);
}

TEST(Dispatcher, SendsExactlyWhatPostEventSends) {
    // Compressed by the worker while few events wait, by submit() once a
    // backlog has built (more than a thousand waiting): the same bytes.
    for (int backlog : {0, 1100}) {
        SCOPED_TRACE(backlog);
        switch_collector c;
        if (backlog > 0) c.set(collector_mode::refuse);
        auto o = quick();
        o.queue_limit = 2000;
        auto d = start(c, o);
        for (int i = 0; i < backlog; ++i) ASSERT_EQ(d->submit(event(1000 + i), nullptr, 1), dispatcher::accepted);
        ASSERT_EQ(d->submit(event(1), "203.0.113.7", 42), dispatcher::accepted);
        c.set(collector_mode::answer);
        ASSERT_TRUE(d->flush(30s));

        const std::string want = velmora_test::post_event_request(event(1), c.endpoint(), "203.0.113.7", 42);
        ASSERT_FALSE(want.empty());
        auto requests = c.requests();
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(backlog + 1));
        EXPECT_EQ(std::count(requests.begin(), requests.end(), want), 1);
        auto s = d->stats();
        EXPECT_EQ(s.delivered, static_cast<std::uint64_t>(backlog + 1));
        EXPECT_EQ(s.pending, 0u);
        if (backlog == 0) {
            EXPECT_EQ(s.retried, 0u);
        }
    }
}

TEST(Dispatcher, OutcomeOfEachReply) {
    // Retried rows fail until the collector answers 200: five failures in a
    // row (a lone one is a retry, not an outage) or a status that speaks of
    // the endpoint make an outage, said in one line as it begins and one as
    // it ends.
    const char* failing = "velmora_dispatcher: delivery failing (";
    const struct {
        const char* name;
        collector_mode mode;
        int status;        // for answer
        bool retried;      // false: delivered or rejected at the first answer
        bool delivered;    // at the first answer (when not retried)
        const char* line;  // the first line while failing (null: none)
    } rows[] = {
        {"200", collector_mode::answer, 200, false, true, nullptr},
        {"204", collector_mode::answer, 204, false, true, nullptr},
        {"301", collector_mode::answer, 301, true, false,
         "velmora_dispatcher: the collector answers 301 Moved Permanently: events are held"},
        {"400", collector_mode::answer, 400, false, false,
         "velmora_dispatcher: the collector answers 400 Bad Request: 1 event rejected"},
        {"408", collector_mode::answer, 408, true, false, failing},
        {"429", collector_mode::answer, 429, true, false, failing},
        {"500", collector_mode::answer, 500, true, false, failing},
        {"503", collector_mode::answer, 503, true, false, failing},
        {"refused", collector_mode::refuse, 0, true, false, failing},
        {"close without reply", collector_mode::close_silently, 0, true, false, failing},
        {"not HTTP", collector_mode::not_http, 0, true, false, failing},
        // (released by the switch: one close without reply, then 200)
        {"silent", collector_mode::silent, 0, true, false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        switch_collector c;
        // (each row starts from a fresh collector)
        c.set(row.mode, switch_collector::status_reply(row.status));
        testing::internal::CaptureStderr();
        auto d = start(c, quick(1));
        ASSERT_EQ(d->submit(event(7), nullptr, 1), dispatcher::accepted);
        if (row.mode != collector_mode::refuse) {
            ASSERT_TRUE(c.wait_for_requests(1, 10s));
        }
        if (row.retried) {
            // Retried until the collector answers 200 (a silent connection is
            // released by the switch and counts as a close without reply);
            // the others fail until an outage has begun.
            if (row.mode != collector_mode::silent) {
                for (int i = 0; i < 1000 && d->stats().retried < 5; ++i) std::this_thread::sleep_for(2ms);
            }
            c.set(collector_mode::answer);
            ASSERT_TRUE(d->flush(20s));
            auto s = d->stats();
            EXPECT_EQ(s.delivered, 1u);
            EXPECT_GE(s.retried, 1u);
            EXPECT_EQ(s.rejected, 0u);
            // Each attempt sent the same bytes.
            auto reqs = c.requests();
            ASSERT_GE(reqs.size(), 1u);
            for (const auto& r : reqs) EXPECT_EQ(r, reqs.front());
            EXPECT_EQ(received(c).count(7), reqs.size());
        } else {
            ASSERT_TRUE(d->flush(10s));
            auto s = d->stats();
            EXPECT_EQ(s.delivered, row.delivered ? 1u : 0u);
            EXPECT_EQ(s.rejected, row.delivered ? 0u : 1u);
            EXPECT_EQ(s.retried, 0u);
            EXPECT_EQ(c.request_count(), 1u);
        }
        d->shutdown(1s);
        std::string err = testing::internal::GetCapturedStderr();
        if (row.line == nullptr) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.find(row.line), 0u) << err;
            const auto lines = std::count(err.begin(), err.end(), '\n');
            EXPECT_EQ(lines, row.retried ? 2 : 1) << err;
            if (row.retried) {
                EXPECT_NE(err.find("velmora_dispatcher: delivery recovered after "), std::string::npos) << err;
            }
        }
        expect_conserved(d->stats());
    }
}

// The refusing collector keeps its port: no other socket of the machine can
// take it meanwhile (one that did would answer in the collector's place),
// and it listens there again afterwards.
TEST(SwitchCollector, RefusingKeepsThePortAndListensThereAgain) {
    switch_collector c;
    c.set(collector_mode::refuse);
    const auto port = c.endpoint().port;
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the port was free while refusing";
    ::close(other);

    c.set(collector_mode::answer);
    auto d = start(c, quick(1));
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    EXPECT_TRUE(d->flush(5s));
    EXPECT_EQ(c.endpoint().port, port);
}

TEST(Dispatcher, FailureLinesNameTheFirstError) {
    const struct {
        collector_mode mode;
        int status;
        const char* text;
    } rows[] = {
        {collector_mode::refuse, 0, "(Connect Error:Connection refused)"},
        {collector_mode::answer, 503, "(HTTP status 503)"},
        {collector_mode::not_http, 0, "(the reply is not HTTP)"},
        {collector_mode::close_silently, 0, "(the collector closed the connection without replying)"},
    };
    for (const auto& row : rows) {
        switch_collector c;
        c.set(row.mode, switch_collector::status_reply(row.status));
        testing::internal::CaptureStderr();
        {
            auto d = start(c, quick(1));
            ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
            // Five failures in a row make the outage: the sixth attempt is its probe.
            for (int i = 0; i < 500 && d->stats().retried < 5; ++i) std::this_thread::sleep_for(10ms);
            d->shutdown(100ms);
        }
        std::string err = testing::internal::GetCapturedStderr();
        // One line however many attempts failed (and the shutdown's for the event it left).
        EXPECT_EQ(err, std::string("velmora_dispatcher: delivery failing ") + row.text +
                           "; holding events and retrying with backoff\n"
                           "velmora_dispatcher: shutdown left 1 event undelivered (memory only)\n");
    }
}

TEST(Dispatcher, AfterAnOutageEveryEventArrivesOnce) {
    switch_collector c;
    c.set(collector_mode::refuse);
    auto o = quick(4);
    testing::internal::CaptureStderr();
    auto d = start(c, o);
    constexpr int n = 300;
    for (int i = 0; i < n; ++i) ASSERT_EQ(d->submit(event(i), nullptr, i), dispatcher::accepted);
    // The outage holds everything: once five exchanges in a row have failed
    // (fewer are retried at once, no outage), one probe at a time, nothing
    // delivered.
    for (int i = 0; i < 500 && (d->stats().retried < 5 || d->stats().in_flight > 1); ++i)
        std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 10; ++i) {
        auto during = d->stats();
        EXPECT_EQ(during.delivered, 0u);
        EXPECT_EQ(during.pending, static_cast<std::uint64_t>(n));
        EXPECT_LE(during.in_flight, 1u);
        std::this_thread::sleep_for(10ms);
    }
    c.set(collector_mode::answer);
    ASSERT_TRUE(d->flush(20s));
    d->shutdown(1s);
    std::string err = testing::internal::GetCapturedStderr();

    auto got = received(c);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(got.count(i), 1u) << i;
    auto s = d->stats();
    EXPECT_EQ(s.delivered, static_cast<std::uint64_t>(n));
    EXPECT_GE(s.retried, 1u);
    expect_conserved(s);
    // One line as the outage began, one as it ended.
    EXPECT_EQ(err.find("delivery failing"), err.rfind("delivery failing")) << err;
    EXPECT_NE(err.find("delivery recovered after "), std::string::npos) << err;
    EXPECT_EQ(err.find("delivery recovered"), err.rfind("delivery recovered")) << err;
}

TEST(Dispatcher, RetryAfterIsHonoured) {
    switch_collector c;
    c.set(collector_mode::answer, switch_collector::status_reply(429, "Retry-After: 1\r\n"));
    auto o = quick(1);
    // The two limits lie on either side of the second asked for. Backoff alone would retry after
    // about 1 ms, and since retry_max also caps Retry-After, it has to be above 1 s for the full
    // wait to show.
    o.retry_first = 1ms;
    o.retry_max = 10s;
    testing::internal::CaptureStderr();
    auto d = start(c, o);
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(c.wait_for_requests(1, 5s));
    c.set(collector_mode::answer);
    // Not again before the second the collector asked for (backoff alone would be ~1 ms).
    EXPECT_FALSE(c.wait_for_requests(2, 700ms));
    EXPECT_TRUE(d->flush(10s));
    d->shutdown(1s);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->stats().delivered, 1u);
}

TEST(Dispatcher, RefusesWhatPostEventWouldNotSend) {
    switch_collector c;
    auto d = start(c, quick());
    // In turn: nothing at all, no appKey, an empty eventType, and an empty appKey beside an
    // unrelated property. An empty required value counts as a missing one.
    const velmora::property_map cases[] = {
        {},
        {{"firstPartyCookie", "c"}, {"eventType", "click"}},
        {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", ""}},
        {{"appKey", ""}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"color", "red"}},
    };
    for (const auto& e : cases) EXPECT_EQ(d->submit(e, nullptr, 1), dispatcher::incomplete);
    auto s = d->stats();
    // A refused event still counts as submitted, so submitted is the sum of the accepted and the
    // refused.
    EXPECT_EQ(s.submitted, 4u);
    EXPECT_EQ(s.refused_incomplete, 4u);
    EXPECT_EQ(s.accepted, 0u);
    d->shutdown(1s);
    // This event is complete, so the answer comes from the shutdown and not from its properties.
    EXPECT_EQ(d->submit(event(1), nullptr, 1), dispatcher::stopped);
    EXPECT_EQ(c.request_count(), 0u);
}

// A silent collector finishes nothing, so no room is freed while the loops run and the bounds
// alone decide how many events get in.
TEST(Dispatcher, QueueRefusesAtItsBounds) {
    switch_collector c;
    c.set(collector_mode::silent);
    {
        auto o = quick(1);
        // Events in flight keep their place in the count. Of 25 submitted, 10 are accepted and 15
        // refused, however many the worker has already taken.
        o.queue_limit = 10;
        auto d = start(c, o);
        int accepted = 0, full = 0;
        // Submitting never waits on the silent collector.
        for (int i = 0; i < 25; ++i) {
            auto r = d->submit(event(i), nullptr, 1);
            accepted += r == dispatcher::accepted;
            full += r == dispatcher::full;
        }
        EXPECT_EQ(accepted, 10);
        EXPECT_EQ(full, 15);
        auto s = d->stats();
        EXPECT_EQ(s.refused_full, 15u);
        EXPECT_EQ(s.pending, 10u);
        d->shutdown(50ms);
        // Still pending at the end of shutdown: counted, not lost silently.
        EXPECT_EQ(d->stats().pending, 10u);
        expect_conserved(d->stats());
    }
    {
        auto o = quick(1);
        o.queue_bytes = 4096;  // a few events' worth
        auto d = start(c, o);
        int accepted = 0;
        for (int i = 0; i < 100; ++i) accepted += d->submit(event(i), nullptr, 1) == dispatcher::accepted;
        EXPECT_GT(accepted, 0);
        // The exact number depends on the size of the compressed events, so only a range is
        // checked. If 20 fitted into 4096 bytes, each could take up at most 204 bytes or so.
        EXPECT_LT(accepted, 20);
        d->shutdown(50ms);
    }
}

TEST(Dispatcher, ShutdownCancelsWhatIsInFlight) {
    switch_collector c;
    c.set(collector_mode::silent);
    auto o = quick(4);
    // With a backoff this long, a failed exchange would hardly be tried again within the test, so
    // the waits that shutdown ends are those for replies.
    o.retry_first = 5s;
    o.retry_max = 5s;
    auto d = start(c, o);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    for (int i = 0; i < 1000 && c.held() < 8; ++i) std::this_thread::sleep_for(5ms);
    // Eight held connections on four workers show that one worker carries several exchanges at
    // once; the limit on them is max_in_flight, which is 64 here.
    ASSERT_EQ(c.held(), 8u);
    // Eight exchanges on four workers wait on the silent collector, each for
    // up to 10 s: the shutdown's deadline ends their waits and joins them.
    d->shutdown(100ms);
    auto s = d->stats();
    EXPECT_EQ(s.in_flight, 0u);
    // A cancelled exchange puts its event back among the pending ones. It is neither delivered nor
    // rejected, so the sum in expect_conserved still holds.
    EXPECT_EQ(s.pending, 8u);
    EXPECT_EQ(s.delivered, 0u);
    expect_conserved(s);
    EXPECT_EQ(d->submit(event(9), nullptr, 1), dispatcher::stopped);
}

TEST(Dispatcher, ExpiredEventsAreCountedNotSent) {
    switch_collector c;
    c.set(collector_mode::refuse);
    auto o = quick(1);
    // Shorter than the 100 ms sleep below, so all three events are past their age before the
    // collector begins to answer.
    o.max_age = 50ms;
    o.retry_first = 200ms;
    o.retry_max = 200ms;
    testing::internal::CaptureStderr();
    auto d = start(c, o);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d->submit(event(i), nullptr, 1), dispatcher::accepted);
    std::this_thread::sleep_for(100ms);
    c.set(collector_mode::answer);
    // Expired events leave the queue, so flush() succeeds although nothing was delivered.
    ASSERT_TRUE(d->flush(10s));
    d->shutdown(1s);
    testing::internal::GetCapturedStderr();
    auto s = d->stats();
    EXPECT_EQ(s.expired, 3u);
    EXPECT_EQ(s.delivered, 0u);
    // Refused connections carry no request, and once the collector answers the events are too old
    // to send, so it must have read nothing.
    EXPECT_EQ(c.request_count(), 0u);
    expect_conserved(s);
}

// Events 1 and 3 get a generated id, while event 2 brings its own, which must go out unchanged.
TEST(Dispatcher, EventIdPropertyIsAddedUnlessPresent) {
    switch_collector c;
    auto o = quick();
    o.event_id_property = "event_id";
    auto d = start(c, o);
    auto given = event(2);
    given["event_id"] = "mine";
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    ASSERT_EQ(d->submit(given, nullptr, 1), dispatcher::accepted);
    ASSERT_EQ(d->submit(event(3), nullptr, 1), dispatcher::accepted);
    ASSERT_TRUE(d->flush(10s));
    std::set<std::string> ids;
    for (const auto& p : c.payloads()) {
        auto id = velmora_test::payload_value(p, "a_event_id");
        if (velmora_test::payload_value(p, "a_seq") == "2") {
            EXPECT_EQ(id, "mine");
            continue;
        }
        // A generated id is 32 lowercase hexadecimal digits.
        EXPECT_EQ(id.size(), 32u) << p;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    // The set drops repeats, so a size of 2 means that events 1 and 3 were given different ids.
    EXPECT_EQ(ids.size(), 2u);
}

TEST(Dispatcher, CountersAddUpUnderConcurrentSubmitters) {
    switch_collector c;
    auto o = quick(4);
    o.queue_limit = 1000;
    testing::internal::CaptureStderr();
    auto d = start(c, o);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto s = d->stats();
            if (s.accepted != s.delivered + s.rejected + s.expired + s.pending) ++torn;
            if (s.in_flight > s.pending) ++torn;
            // An event seen ended is seen accepted (pending never below 0),
            // one seen accepted or refused is seen submitted.
            if (s.pending > s.accepted + s.recovered) ++torn;
            if (s.accepted + s.refused_full > s.submitted) ++torn;
        }
    });
    std::thread flapper([&] {
        for (int i = 0; i < 40 && !done.load(); ++i) {
            c.set(i % 2 ? collector_mode::answer : collector_mode::answer,
                  i % 2 ? switch_collector::status_reply(200) : switch_collector::status_reply(503));
            std::this_thread::sleep_for(10ms);
        }
        c.set(collector_mode::answer);
    });
    std::vector<std::thread> submitters;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 8; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i)
                accepted += d->submit(event(t * 1000 + i), nullptr, 1) == dispatcher::accepted;
        });
    for (auto& t : submitters) t.join();
    flapper.join();
    EXPECT_TRUE(d->flush(30s));
    done = true;
    reader.join();
    d->shutdown(1s);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(torn.load(), 0);
    auto s = d->stats();
    EXPECT_EQ(s.submitted, 2000u);
    EXPECT_EQ(s.accepted + s.refused_full, 2000u);
    EXPECT_EQ(s.accepted, static_cast<std::uint64_t>(accepted.load()));
    EXPECT_EQ(s.delivered, s.accepted);
    expect_conserved(s);
    // Every accepted event once (no reply was lost: each 503 was read).
    auto got = received(c);
    std::set<int> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), s.delivered);
}

// The signal masks of this process's threads, by thread id.
std::map<int, std::string> thread_masks() {
    // Linux lists each thread of the process as a directory under /proc/self/task, and its status
    // file gives the blocked signals as a hexadecimal mask on the SigBlk line.
    std::map<int, std::string> out;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(dir)) {
        // Skips the entries for the directory itself and its parent, whose names std::stoi could
        // not parse.
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) out[std::stoi(e->d_name)] = line.substr(7);
    }
    ::closedir(dir);
    return out;
}

TEST(Dispatcher, WorkersBlockEverySignal) {
    switch_collector c;
    // Taken after the collector is constructed and before the dispatcher starts, so a thread id
    // not in this map is taken for a worker.
    auto before = thread_masks();
    auto d = start(c, quick(3));
    // Signals 1 to 31 but SIGKILL and SIGSTOP, which cannot be blocked.
    const unsigned long long standard = 0x7fffffffULL & ~(1ULL << (SIGKILL - 1)) & ~(1ULL << (SIGSTOP - 1));
    // In the mask, bit n - 1 stands for signal n, so SIGKILL, which is 9, is bit 8. Bits above
    // signal 31 are ignored.
    int started = 0, all_blocked = 0;
    for (const auto& [tid, mask] : thread_masks()) {
        if (before.count(tid)) continue;
        ++started;
        all_blocked += (std::stoull(mask, nullptr, 16) & standard) == standard;
    }
    // Equality, not a minimum: three workers asked for must mean three new threads and no helper
    // beside them.
    EXPECT_EQ(started, 3);
    EXPECT_EQ(all_blocked, 3);
    // The application's own mask is as it was.
    EXPECT_EQ(thread_masks()[static_cast<int>(::gettid())], before[static_cast<int>(::gettid())]);
    d->shutdown(1s);
}

// fork() copies only the calling thread, so a child has no workers, and a lock held by another
// thread at that moment would stay locked in it for ever. Forking 100 times under load makes such
// moments likely.
TEST(Dispatcher, ForkedChildrenSendNothingAndNeverDeadlock) {
    switch_collector c;
    auto o = quick(4);
    // The load threads submit at most 6000 events, 3000 each, so the queue never fills.
    o.queue_limit = 100000;
    auto d = start(c, o);
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 2; ++t)
        load.emplace_back([&, t] {
            // Bounded, so that a slow (sanitizer) build still delivers it all.
            for (int i = 0; !done.load() && i < 3000; ++i) {
                accepted += d->submit(event(t * 100000 + i), nullptr, 1) == dispatcher::accepted;
                std::this_thread::sleep_for(200us);
            }
        });
    int failures = 0;
    for (int k = 0; k < 100; ++k) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child: stopped, and every call returns at once.
            auto child_event = event(-1);
            // Even a complete event must be refused as stopped. The result becomes the child's
            // exit code, since a failed EXPECT in the child would not be seen by the parent.
            int rc = d->submit(child_event, nullptr, 1) == dispatcher::stopped ? 0 : 1;
            (void)d->stats();
            (void)d->flush(10ms);
            // Shutting down and destroying the dispatcher must not wait for workers, which do not
            // exist in the child. It then leaves through _exit, so that the collector's destructor
            // and the exit handlers copied from the parent do not run.
            d->shutdown(10ms);
            d.reset();
            ::_exit(rc);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        bool exited = false;
        // waitpid with WNOHANG returns 0 while the child is still running. A child not gone after
        // 1000 polls of 5 ms, about 5 s, is taken to be deadlocked.
        for (int i = 0; i < 1000 && !exited; ++i) {
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!exited) std::this_thread::sleep_for(5ms);
        }
        // A stuck child is killed and then waited for, so that neither a process nor a zombie
        // outlives the test.
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ++failures;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failures;
        }
    }
    done = true;
    for (auto& t : load) t.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(d->flush(60s)) << d->stats().pending << " pending of " << accepted.load();
    auto got = received(c);
    // The seq -1 is used only by the children, so a single one here would mean that a child had
    // sent its event.
    EXPECT_EQ(got.count(-1), 0u);
    // Only what the parent accepted reached the collector, each once.
    EXPECT_EQ(got.size(), static_cast<std::size_t>(accepted.load()));
    // received() skips payloads without a seq, so the raw number of requests is compared too.
    EXPECT_EQ(c.request_count(), static_cast<std::size_t>(accepted.load()));
}

TEST(Dispatcher, RefusesBadOptions) {
    switch_collector c;
    // Each row spoils one field of options that are otherwise valid, so the refusal can only come
    // from that field. The 1 ms for retry_max is below the 10 ms that quick() sets for
    // retry_first.
    const struct {
        const char* name;
        void (*change)(dispatcher::options&);
    } cases[] = {
        {"no workers", [](dispatcher::options& o) { o.workers = 0; }},
        {"no queue", [](dispatcher::options& o) { o.queue_limit = 0; }},
        {"no retry delay", [](dispatcher::options& o) { o.retry_first = 0ms; }},
        {"retry_max below retry_first", [](dispatcher::options& o) { o.retry_max = 1ms; }},
        {"no max_age", [](dispatcher::options& o) { o.max_age = 0ms; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto o = quick();
        k.change(o);
        testing::internal::CaptureStderr();
        // Called directly and not through start(), which would record a test failure for the null
        // that is expected here.
        auto d = velmora_dispatcher_access::start(c.endpoint(), o);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err.rfind("Dispatch Error:", 0), 0u) << err;
        // The first newline must also be the last character, which means exactly one complete
        // line.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
}

}  // namespace
