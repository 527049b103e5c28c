// The C interface: a C program's requests against the C++ calls', the
// dispatcher through C, arguments refused, and allocation failures turned
// into results.  Linked against the libraries built for the loopback
// collector; the C program is the in-tree build unless VELMORA_CAPI_CLIENT
// names another (the installed package's, see package.cmake).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "capi/event.h"
#include "capi/options.h"
#include "cases.h"
#include "failing_new.h"
#include "fake_collector.h"
#include "velmora.h"
#include "velmora_c.h"
#include "velmora_dispatch.h"
#include "time_scale.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::collector_options;
using velmora_test::fail_countdown;
using velmora_test::fake_collector;

// The library's endpoint is fixed at build time, so a collector that is to receive its requests
// must listen at this very host and port. The default mode answers; tests that need events held
// back pass silent.
collector_options at_built_in_endpoint(velmora_test::behaviour mode = velmora_test::behaviour::reply) {
    collector_options o;
    o.address = TEST_COLLECTOR_HOST;
    o.port = TEST_COLLECTOR_PORT;
    o.mode = mode;
    return o;
}

// The C++ twin of event_of() in c_client.c: the two must build the same properties from a case, or
// comparing their requests means nothing. A name given twice keeps its last value, as with
// velmora_event_set().
velmora::property_map map_of(const capi_case& c) {
    velmora::property_map m;
    for (std::size_t i = 0; i < c.count; ++i) {
        const capi_field& f = c.fields[i];
        std::string value;
        // Appending by length keeps NUL bytes inside a value, which a C string would cut off. A
        // 4-byte value with repeat 3 becomes 12 bytes, and repeat 0 gives an empty value.
        for (std::size_t k = 0; k < f.repeat; ++k) value.append(f.value, f.value_len);
        m[std::string(f.name, f.name_len)] = value;
    }
    return m;
}

// Runs the C program with `args`; its standard output, or "exit N" if it failed.
std::string run_client(const std::string& args) {
    const char* override_path = std::getenv("VELMORA_CAPI_CLIENT");
    // popen() hands this line to the shell, so the arguments must be plain words, and a path with
    // spaces would be split.
    std::string command = std::string(override_path ? override_path : C_CLIENT) + " " + args;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return "popen failed";
    std::string printed;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out)) printed += buf;
    // pclose() gives a wait status, not an exit code, and the text carries it as it is: a client
    // that returns 2 shows up as "exit 512" on Linux. That equals no expected output, so the
    // caller's comparison fails and shows it.
    int status = ::pclose(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status);
    return printed;
}

// What the C++ call sends for case n: its result and its requests.
struct cxx_outcome {
    std::int32_t result;
    std::vector<std::string> requests;
};

cxx_outcome cxx_post(const capi_case& c, fake_collector& collector) {
    // A reporter is good for one post: building the payload takes the standard fields out of its
    // map. The map is therefore built anew from the case on each call.
    velmora reporter(map_of(c));
    std::int32_t r = reporter.post_event(c.forward_ip, c.tp);
    // A result of zero or less means no request will come, and waiting for one would use up the
    // whole 5 s. The caller's collector must be new, since one earlier request would satisfy the
    // wait at once.
    if (r > 0) collector.wait_for_requests(1, 5s);
    return {r, collector.requests()};
}

// ---- A C program sends what C++ sends ----------------------------------------

TEST(CProgram, PostsTheBytesOfTheCppCall) {
    for (std::size_t n = 0; n < CAPI_CASE_COUNT; ++n) {
        const capi_case& c = capi_cases[n];
        SCOPED_TRACE(c.title);
        // A new collector for each case makes positions meaningful: request 0 is the C++ call's,
        // requests 1 and 2 are the C program's two posts.
        fake_collector collector(at_built_in_endpoint());
        testing::internal::CaptureStderr();
        cxx_outcome cxx = cxx_post(c, collector);
        std::string printed = run_client("post " + std::to_string(n));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, std::to_string(cxx.result) + " " + std::to_string(cxx.result) + "\n");
        // The order in cases.h matters: the cases that get sent come first, and CAPI_SENT_CASES is
        // the index of the first that does not. A new case has to go on the right side of it.
        if (n < CAPI_SENT_CASES) {
            // Without this, two sides that fail alike, each with -1, would pass as equal.
            ASSERT_GT(cxx.result, 0);
            ASSERT_TRUE(collector.wait_for_requests(3, 5s));
            auto requests = collector.requests();
            ASSERT_EQ(requests.size(), 3u);
            // Byte for byte, both times: the post left the event as it was.
            EXPECT_TRUE(requests[1] == requests[0]) << "first post from C differs";
            // This fails if the C call lets the payload builder work on the event's own map,
            // because the first post would then remove the standard fields.
            EXPECT_TRUE(requests[2] == requests[0]) << "second post from C differs";
        } else {
            EXPECT_LE(cxx.result, 0);
            // These cases are stopped before a connection is opened, so even one that carries no
            // request counts as an error.
            EXPECT_EQ(collector.connections_accepted(), 0u);
        }
    }
}

TEST(CProgram, DispatcherDeliversTheBytesOfTheCppCall) {
    for (std::size_t n = 0; n < CAPI_SENT_CASES; ++n) {
        const capi_case& c = capi_cases[n];
        SCOPED_TRACE(c.title);
        fake_collector collector(at_built_in_endpoint());
        cxx_outcome cxx = cxx_post(c, collector);
        ASSERT_EQ(cxx.requests.size(), 1u);
        // Reads as accepted (0), flushed in time (1), one event delivered (1), and the whole
        // counters structure filled.
        EXPECT_EQ(run_client("dispatch " + std::to_string(n)),
                  "0 1 1 " + std::to_string(sizeof(velmora_dispatcher_counters)) + "\n");
        ASSERT_TRUE(collector.wait_for_requests(2, 5s));
        EXPECT_TRUE(collector.requests()[1] == cxx.requests[0]) << "the dispatched request differs";
    }
    // An incomplete event is refused by the dispatcher too.
    fake_collector collector(at_built_in_endpoint());
    // CAPI_SENT_CASES is also the index of the first case that is not sent. The submit gives 1 for
    // incomplete, the flush still gives 1 as nothing is pending, and no event is delivered.
    EXPECT_EQ(run_client("dispatch " + std::to_string(CAPI_SENT_CASES)), "1 1 0 " +
              std::to_string(sizeof(velmora_dispatcher_counters)) + "\n");
    EXPECT_EQ(collector.connections_accepted(), 0u);
}

TEST(CProgram, VersionAndLookup) {
    EXPECT_EQ(run_client("version"), std::string(velmora::version()) + " appKey\n");
    EXPECT_STREQ(velmora_version(), velmora::version());
    EXPECT_STREQ(velmora_version(), PROJECT_VERSION_STRING);
}

// ---- Events and core calls from C++ through the C header --------------------

TEST(CEvent, SetReplacesAndKeepsAnyBytes) {
    velmora_event* ev = velmora_event_new();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(velmora_event_set(ev, "appKey", "first"), VELMORA_OK);
    EXPECT_EQ(velmora_event_set(ev, "appKey", "second"), VELMORA_OK);
    // The lengths carry the bytes after the NUL; the NUL-terminated call would store "a" = "x".
    EXPECT_EQ(velmora_event_set_n(ev, "a\0b", 3, "x\0y", 3), VELMORA_OK);
    // A null pointer is accepted here because the length is 0; with length 1 it is refused, as
    // NullArgumentsAreRefused checks.
    EXPECT_EQ(velmora_event_set_n(ev, nullptr, 0, nullptr, 0), VELMORA_OK);  // "" = ""
    // capi/event.h lets the test compare the whole map behind the handle. That shows that the
    // second appKey replaced the first and that no other entry appeared.
    EXPECT_EQ(ev->properties, (velmora::property_map{{"appKey", "second"},
                                                     {std::string("a\0b", 3), std::string("x\0y", 3)},
                                                     {"", ""}}));
    EXPECT_EQ(velmora_event_clear(ev), VELMORA_OK);
    EXPECT_TRUE(ev->properties.empty());
    velmora_event_free(ev);
}

TEST(CEvent, LookupPointsIntoTheLibrarysTable) {
    // Besides two ordinary codes, the rows take the last code in payload order, an unknown one,
    // the empty one, and "A", which shows that the lookup tells capitals from small letters.
    const struct {
        const char* code;
        const char* name;
    } cases[] = {{"a", "appKey"}, {"cm", "recording"}, {"bt", "tag-class"}, {"zz", ""}, {"", ""}, {"A", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // An unknown code gives an empty string and not null, so the result can be printed or
        // compared without a check. It belongs to the library and is not freed.
        const char* p = velmora_lookup(c.code);
        EXPECT_STREQ(p, c.name);
        EXPECT_EQ(p, velmora_lookup(c.code));  // the same constant each time
        EXPECT_EQ(std::string(p), velmora::lookup(c.code));
    }
}

// Relies on the loopback port having no listener, left by another test or program, since the
// connection must be refused for these results.
TEST(CEvent, DeliveryFailureIsTheCppResultAndMessage) {
    // No collector listens at the built-in endpoint.
    velmora_event* ev = velmora_event_new();
    // All three required fields are needed to get as far as the connection; without one of them
    // the payload is not built and the result is 0.
    velmora_event_set(ev, "appKey", "k");
    velmora_event_set(ev, "firstPartyCookie", "c");
    velmora_event_set(ev, "eventType", "click");
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_post_event(ev, nullptr, 1), -1);
    EXPECT_EQ(velmora_post("x", 1, nullptr, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Connect Error:Connection refused\nConnect Error:Connection refused\n");
    velmora_event_free(ev);
}

// ---- The dispatcher through C ------------------------------------------------

struct options_deleter {
    void operator()(velmora_dispatcher_options* o) const { velmora_dispatcher_options_free(o); }
};
// Freeing a dispatcher also shuts it down and may wait up to its shutdown_wait. Tests declare the
// collector first, so that it is still there while the dispatcher ends.
struct dispatcher_deleter {
    void operator()(velmora_dispatcher* d) const { velmora_dispatcher_free(d); }
};
struct event_deleter {
    void operator()(velmora_event* e) const { velmora_event_free(e); }
};
using options_ptr = std::unique_ptr<velmora_dispatcher_options, options_deleter>;
using dispatcher_ptr = std::unique_ptr<velmora_dispatcher, dispatcher_deleter>;
using event_ptr = std::unique_ptr<velmora_event, event_deleter>;

// Holds the three required fields and a custom one that tells events apart. "n" is a wire code but
// no property name in the field table, so event 7 carries a_n=7 in its payload.
event_ptr complete_event(int i) {
    event_ptr ev(velmora_event_new());
    velmora_event_set(ev.get(), "appKey", "k");
    velmora_event_set(ev.get(), "firstPartyCookie", "c");
    velmora_event_set(ev.get(), "eventType", "click");
    velmora_event_set(ev.get(), "n", std::to_string(i).c_str());
    return ev;
}

// Both retry delays are 5000 ms, so a failed send is not repeated at once and cannot blur the
// counts. They are set as a pair because start() refuses a retry_max below retry_first.
options_ptr quick_options(unsigned workers) {
    options_ptr o(velmora_dispatcher_options_new());
    velmora_dispatcher_options_set_workers(o.get(), workers);
    velmora_dispatcher_options_set_retry_first(o.get(), 5000);
    velmora_dispatcher_options_set_retry_max(o.get(), 5000);
    return o;
}

velmora_dispatcher_counters stats_of(const velmora_dispatcher* d) {
    velmora_dispatcher_counters c;
    std::memset(&c, 0, sizeof c);
    EXPECT_EQ(velmora_dispatcher_stats(d, &c, sizeof c), sizeof c);
    return c;
}

TEST(CDispatcher, SubmitGivesEachOfTheFourResults) {
    // The silent collector never answers, so no accepted event is delivered during the test and
    // the numbers below are exact.
    fake_collector collector(at_built_in_endpoint(velmora_test::behaviour::silent));
    auto o = quick_options(1);
    velmora_dispatcher_options_set_queue_limit(o.get(), 3);
    dispatcher_ptr d(velmora_dispatcher_start(o.get()));
    ASSERT_NE(d, nullptr);
    int accepted = 0, full = 0;
    for (int i = 0; i < 8; ++i) {
        int r = velmora_dispatcher_submit(d.get(), complete_event(i).get(), nullptr, 1);
        accepted += r == VELMORA_SUBMIT_ACCEPTED;
        full += r == VELMORA_SUBMIT_FULL;
    }
    // An event that the worker has already taken still counts against the limit. If it did not, a
    // fourth submit could be accepted, depending on timing.
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(full, 5);
    event_ptr incomplete(velmora_event_new());
    velmora_event_set(incomplete.get(), "appKey", "k");
    // The queue is still full at this point, so this also fixes the order of the checks:
    // completeness is looked at before room.
    EXPECT_EQ(velmora_dispatcher_submit(d.get(), incomplete.get(), nullptr, 1), VELMORA_SUBMIT_INCOMPLETE);
    EXPECT_EQ(velmora_dispatcher_flush(d.get(), 0), 0);  // the silent collector holds them
    EXPECT_EQ(velmora_dispatcher_shutdown(d.get(), 20), VELMORA_OK);
    // The stop is checked before room too: the queue still holds its 3 events, yet the result is
    // not FULL.
    EXPECT_EQ(velmora_dispatcher_submit(d.get(), complete_event(9).get(), nullptr, 1), VELMORA_SUBMIT_STOPPED);
    auto s = stats_of(d.get());
    // Refused calls count as submitted too: 8 in the loop, 1 incomplete and 1 after the shutdown
    // make 10.
    EXPECT_EQ(s.submitted, 10u);
    EXPECT_EQ(s.accepted, 3u);
    EXPECT_EQ(s.refused_full, 5u);
    EXPECT_EQ(s.refused_incomplete, 1u);
    EXPECT_EQ(s.pending, 3u);
    // Events taken in must be accounted for on the left: here 3 pending against 3 accepted.
    EXPECT_EQ(s.delivered + s.rejected + s.expired + s.pending, s.accepted + s.recovered);
}

TEST(CDispatcher, StatsFillOnlyWhatTheCallerKnows) {
    fake_collector collector(at_built_in_endpoint());
    dispatcher_ptr d(velmora_dispatcher_start(quick_options(1).get()));
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 3; ++i) velmora_dispatcher_submit(d.get(), complete_event(i).get(), nullptr, 1);
    ASSERT_EQ(velmora_dispatcher_flush(d.get(), 10000), 1);

    // A caller built with an older header that knew the first three counters.
    struct older_counters {
        // These must match the first three members of velmora_dispatcher_counters in order and
        // type, 24 bytes in all. The same holds for real callers, so new counters can be added at
        // the end but not in between.
        std::uint64_t submitted, accepted, refused_incomplete;
    };
    // Nothing, a part of the first counter, an older caller, a caller of the same age, and a newer
    // one whose extra 24 bytes the library does not know.
    const std::size_t sizes[] = {0, 1, sizeof(older_counters), sizeof(velmora_dispatcher_counters),
                                 sizeof(velmora_dispatcher_counters) + 24};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        unsigned char buf[sizeof(velmora_dispatcher_counters) + 64];
        // The pattern must differ from what the library may write. With zeroes, a stray zero
        // counter past the end would go unseen.
        std::memset(buf, 0xAB, sizeof buf);
        std::size_t filled = velmora_dispatcher_stats(d.get(), reinterpret_cast<velmora_dispatcher_counters*>(buf), size);
        EXPECT_EQ(filled, std::min(size, sizeof(velmora_dispatcher_counters)));
        for (std::size_t i = filled; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i << " written";
        if (size >= sizeof(older_counters)) {
            older_counters old;
            std::memcpy(&old, buf, sizeof old);
            EXPECT_EQ(old.submitted, 3u);
            EXPECT_EQ(old.accepted, 3u);
            EXPECT_EQ(old.refused_incomplete, 0u);
        }
    }
    auto s = stats_of(d.get());
    EXPECT_EQ(s.delivered, 3u);
    EXPECT_EQ(s.pending, 0u);
}

TEST(CDispatcher, ShutdownAndFreeKeepTheirBound) {
    using clock = std::chrono::steady_clock;
    fake_collector collector(at_built_in_endpoint(velmora_test::behaviour::silent));
    // Against a collector that never answers, each worker would wait its 10 s
    // receive step; the bound cancels them.  The margins are wide: they tell
    // a bounded shutdown from an unbounded one, not how fast it is.
    for (bool explicit_shutdown : {true, false}) {
        SCOPED_TRACE(explicit_shutdown ? "shutdown(100)" : "free with shutdown_wait 100");
        auto o = quick_options(2);
        // In the explicit case the option is a full minute, so the test fails if shutdown() uses
        // the option in place of its argument, or if free waits a second time. In the other case
        // the option is the sole bound.
        velmora_dispatcher_options_set_shutdown_wait(o.get(), explicit_shutdown ? 60000 : 100);
        dispatcher_ptr d(velmora_dispatcher_start(o.get()));
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(velmora_dispatcher_submit(d.get(), complete_event(i).get(), nullptr, 1), VELMORA_SUBMIT_ACCEPTED);
        // Polls for up to 5 s (1000 times 5 ms) until both workers are inside a send. Shutting
        // down earlier might find the events still queued, and cancelling a running send would go
        // untested.
        for (int i = 0; i < 1000 && stats_of(d.get()).in_flight < 2; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(stats_of(d.get()).in_flight, 2u);
        auto start = clock::now();
        if (explicit_shutdown) {
            EXPECT_EQ(velmora_dispatcher_shutdown(d.get(), 100), VELMORA_OK);
            auto s = stats_of(d.get());
            EXPECT_EQ(s.in_flight, 0u);
            // Cancelling ends the sends, not the events: in_flight falls from 2 to 0 while pending
            // still counts both.
            EXPECT_EQ(s.pending, 2u);
            EXPECT_EQ(velmora_dispatcher_submit(d.get(), complete_event(3).get(), nullptr, 1), VELMORA_SUBMIT_STOPPED);
        }
        d.reset();  // free: nothing more to wait for after an explicit shutdown
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
        EXPECT_LT(elapsed, velmora_test::within(100ms, 1400ms));
    }
}

// A value start() would refuse is refused by its setter at once, and leaves
// the options as they were; the least and most values start() takes are taken.
TEST(CDispatcher, SettersRefuseWhatStartWould) {
    using setter = std::function<int(velmora_dispatcher_options*, long long)>;
    // Each setter is wrapped to take a long long, so that one table covers options of different
    // types. Where the setter's own type differs, the lambda converts the value.
    const struct {
        const char* option;
        setter set;
        std::vector<long long> refused, taken;
    } cases[] = {
        {"workers", [](auto* o, long long v) { return velmora_dispatcher_options_set_workers(o, unsigned(v)); },
         {0, 1025}, {1, 1024}},
        {"queue_limit", [](auto* o, long long v) { return velmora_dispatcher_options_set_queue_limit(o, size_t(v)); },
         {0}, {1}},
        {"queue_bytes", [](auto* o, long long v) { return velmora_dispatcher_options_set_queue_bytes(o, size_t(v)); },
         {0}, {1}},
        {"retry_first", [](auto* o, long long v) { return velmora_dispatcher_options_set_retry_first(o, v); },
         {0, -5}, {1}},
        {"retry_max", [](auto* o, long long v) { return velmora_dispatcher_options_set_retry_max(o, v); },
         {0, -5}, {1}},
        {"max_age", [](auto* o, long long v) { return velmora_dispatcher_options_set_max_age(o, v); },
         {0, -1}, {1}},
        {"shutdown_wait", [](auto* o, long long v) { return velmora_dispatcher_options_set_shutdown_wait(o, v); },
         {-1}, {0}},
        {"max_in_flight", [](auto* o, long long v) { return velmora_dispatcher_options_set_max_in_flight(o, size_t(v)); },
         {0}, {1}},
    };
    // Holds the defaults. The options in the table are all compared with it after each refusal, so
    // a setter that writes to the wrong one is found as well.
    const velmora_dispatcher_options reference{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        options_ptr o(velmora_dispatcher_options_new());
        for (long long v : c.refused) {
            EXPECT_EQ(c.set(o.get(), v), VELMORA_INVALID_ARGUMENT) << v;
            EXPECT_EQ(o->options.workers, reference.options.workers);
            EXPECT_EQ(o->options.queue_limit, reference.options.queue_limit);
            EXPECT_EQ(o->options.queue_bytes, reference.options.queue_bytes);
            EXPECT_EQ(o->options.retry_first, reference.options.retry_first);
            EXPECT_EQ(o->options.retry_max, reference.options.retry_max);
            EXPECT_EQ(o->options.max_age, reference.options.max_age);
            EXPECT_EQ(o->options.shutdown_wait, reference.options.shutdown_wait);
            EXPECT_EQ(o->options.max_in_flight, reference.options.max_in_flight);
        }
        // These come after the refused values because they change the options, which then need no
        // longer match the reference.
        for (long long v : c.taken) EXPECT_EQ(c.set(o.get(), v), VELMORA_OK) << v;
    }
}

TEST(CDispatcher, CollectorSetterTakesWhatStartReads) {
    options_ptr o(velmora_dispatcher_options_new());
    // In turn: port 0, no host, an IPv6 address without brackets, a bracket left open, and a port
    // above 65535.
    for (const char* bad : {"host:0", ":8080", "::1", "[::1", "host:99999"}) {
        EXPECT_EQ(velmora_dispatcher_options_set_collector(o.get(), bad), VELMORA_INVALID_ARGUMENT) << bad;
        EXPECT_EQ(o->options.collector, "");
    }
    EXPECT_EQ(velmora_dispatcher_options_set_collector(o.get(), nullptr), VELMORA_INVALID_ARGUMENT);
    EXPECT_EQ(velmora_dispatcher_options_set_collector(nullptr, "host"), VELMORA_INVALID_ARGUMENT);
    // The text is stored as given, and each call replaces the one before.
    for (const char* good : {"staging.example.com", "127.0.0.1:8080", "[::1]:8080", ""}) {
        EXPECT_EQ(velmora_dispatcher_options_set_collector(o.get(), good), VELMORA_OK) << good;
        EXPECT_EQ(o->options.collector, good);
    }
}

// What only start() can check (two options together) is its line, as in C++.
TEST(CDispatcher, StartRefusalsPrintTheCppLine) {
    options_ptr o(velmora_dispatcher_options_new());
    // 10 ms is fine for the setter, which looks at one value, but it is below the default
    // retry_first. The conflict shows when start() compares the two.
    ASSERT_EQ(velmora_dispatcher_options_set_retry_max(o.get(), 10), VELMORA_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_dispatcher_start(o.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Dispatch Error:retry_first must be 1 ms or more, and retry_max at least retry_first\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_dispatcher_start(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dispatch Error:null options\n");
    options_ptr both(velmora_dispatcher_options_new());
    ASSERT_EQ(velmora_dispatcher_options_set_spool_dir(both.get(), "/tmp/velmora-capi-dir"), VELMORA_OK);
    ASSERT_EQ(velmora_dispatcher_options_set_spool_root(both.get(), "/tmp/velmora-capi-root"), VELMORA_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_dispatcher_start(both.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dispatch Error:spool_dir and spool_root are both set; set one\n");
}

// Diagnostics to a callback of the caller's: whole lines, no line feed,
// nothing on standard error; a null callback sends them back there.
TEST(CDispatcher, DiagnosticsGoToTheCallback) {
    struct sink {
        std::vector<std::string> lines;
        // A static member can be passed as the plain function pointer that the C interface takes;
        // the object comes back through context, the pointer given to the setter.
        static void take(const char* line, size_t length, void* context) {
            EXPECT_EQ(std::strlen(line), length);
            static_cast<sink*>(context)->lines.emplace_back(line, length);
        }
    } got;
    options_ptr o(velmora_dispatcher_options_new());
    ASSERT_EQ(velmora_dispatcher_options_set_diagnostics(o.get(), &sink::take, &got), VELMORA_OK);
    ASSERT_EQ(velmora_dispatcher_options_set_retry_max(o.get(), 10), VELMORA_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_dispatcher_start(o.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0], "Dispatch Error:retry_first must be 1 ms or more, and retry_max at least retry_first");
    ASSERT_EQ(velmora_dispatcher_options_set_diagnostics(o.get(), nullptr, nullptr), VELMORA_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_dispatcher_start(o.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dispatch Error:retry_first must be 1 ms or more, and retry_max at least retry_first\n");
    // Still the one line from the first start: the callback removed above was not called again.
    EXPECT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(velmora_dispatcher_options_set_diagnostics(nullptr, &sink::take, &got), VELMORA_INVALID_ARGUMENT);
}

TEST(CDispatcher, OneEventSubmittedAndPostedFromManyThreads) {
    // Posting and submitting only read the event: threads may share it.
    fake_collector collector(at_built_in_endpoint());
    event_ptr shared = complete_event(7);
    auto o = quick_options(2);
    dispatcher_ptr d(velmora_dispatcher_start(o.get()));
    ASSERT_NE(d, nullptr);
    // Even threads submit and odd ones post, so 3 threads of 20 make 60 dispatched events and as
    // many direct ones.
    constexpr int threads = 6, each = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                bool ok = t % 2 == 0
                              ? velmora_dispatcher_submit(d.get(), shared.get(), nullptr, t) == VELMORA_SUBMIT_ACCEPTED
                              : velmora_post_event(shared.get(), nullptr, t) > 0;
                if (!ok) ++wrong;
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(velmora_dispatcher_flush(d.get(), 10000), 1);
    // Direct posts bypass the dispatcher: it counts 6 / 2 * 20 = 60 of the 120 requests.
    EXPECT_EQ(stats_of(d.get()).delivered, std::uint64_t{threads / 2 * each});
    ASSERT_TRUE(collector.wait_for_requests(threads * each, 5s));
    EXPECT_EQ(collector.requests().size(), std::size_t{threads * each});
}

// ---- Misuse: null arguments are refused with a result ------------------------

TEST(CMisuse, NullArgumentsAreRefused) {
    event_ptr ev = complete_event(0);
    options_ptr o(velmora_dispatcher_options_new());
    // Kept for the end: refused calls must leave both the event and the options as they were. The
    // rows run on these same objects, so a change by one of them is still there to be found.
    const velmora::property_map before = ev->properties;
    const velmora_dispatcher_options reference{};
    velmora_dispatcher_options* no = nullptr;
    const struct {
        const char* call;
        std::function<long()> run;
        long expected;
    } cases[] = {
        {"event_set(null event)", [] { return velmora_event_set(nullptr, "a", "b"); }, VELMORA_INVALID_ARGUMENT},
        {"event_set(null name)", [&] { return velmora_event_set(ev.get(), nullptr, "b"); }, VELMORA_INVALID_ARGUMENT},
        {"event_set(null value)", [&] { return velmora_event_set(ev.get(), "appKey", nullptr); }, VELMORA_INVALID_ARGUMENT},
        {"event_set_n(null event)", [] { return velmora_event_set_n(nullptr, "a", 1, "b", 1); }, VELMORA_INVALID_ARGUMENT},
        {"event_set_n(null name, length 1)", [&] { return velmora_event_set_n(ev.get(), nullptr, 1, "b", 1); }, VELMORA_INVALID_ARGUMENT},
        {"event_set_n(null value, length 1)", [&] { return velmora_event_set_n(ev.get(), "appKey", 6, nullptr, 1); }, VELMORA_INVALID_ARGUMENT},
        {"event_clear(null)", [] { return velmora_event_clear(nullptr); }, VELMORA_INVALID_ARGUMENT},
        {"post_event(null)", [] { return velmora_post_event(nullptr, "10.0.0.1", 1); }, 0},
        {"post(null body, length 5)", [] { return velmora_post(nullptr, 5, nullptr, 1); }, -1},
        {"post(length -1)", [] { return velmora_post("x", -1, nullptr, 1); }, -1},
        {"lookup(null)", [] { return long(std::strcmp(velmora_lookup(nullptr), "")); }, 0},
        {"set_workers(null)", [&] { return velmora_dispatcher_options_set_workers(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_queue_limit(null)", [&] { return velmora_dispatcher_options_set_queue_limit(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_queue_bytes(null)", [&] { return velmora_dispatcher_options_set_queue_bytes(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_retry_first(null)", [&] { return velmora_dispatcher_options_set_retry_first(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_retry_max(null)", [&] { return velmora_dispatcher_options_set_retry_max(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_max_age(null)", [&] { return velmora_dispatcher_options_set_max_age(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_shutdown_wait(null)", [&] { return velmora_dispatcher_options_set_shutdown_wait(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_spool_dir(null)", [&] { return velmora_dispatcher_options_set_spool_dir(no, "/tmp"); }, VELMORA_INVALID_ARGUMENT},
        {"set_spool_dir(null dir)", [&] { return velmora_dispatcher_options_set_spool_dir(o.get(), nullptr); }, VELMORA_INVALID_ARGUMENT},
        {"set_spool_root(null root)", [&] { return velmora_dispatcher_options_set_spool_root(o.get(), nullptr); }, VELMORA_INVALID_ARGUMENT},
        {"set_durability(null)", [&] { return velmora_dispatcher_options_set_durability(no, VELMORA_DURABILITY_POWER); }, VELMORA_INVALID_ARGUMENT},
        {"set_durability(7)", [&] { return velmora_dispatcher_options_set_durability(o.get(), 7); }, VELMORA_INVALID_ARGUMENT},
        {"set_spool_bytes(null)", [&] { return velmora_dispatcher_options_set_spool_bytes(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_event_id_property(null)", [&] { return velmora_dispatcher_options_set_event_id_property(no, "id"); }, VELMORA_INVALID_ARGUMENT},
        {"set_collector(null)", [&] { return velmora_dispatcher_options_set_collector(no, "host"); }, VELMORA_INVALID_ARGUMENT},
        {"set_event_id_property(null name)", [&] { return velmora_dispatcher_options_set_event_id_property(o.get(), nullptr); }, VELMORA_INVALID_ARGUMENT},
        {"set_tls_system_groups(null)", [&] { return velmora_dispatcher_options_set_tls_system_groups(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_tls_system_groups(2)", [&] { return velmora_dispatcher_options_set_tls_system_groups(o.get(), 2); }, VELMORA_INVALID_ARGUMENT},
        {"set_tls_resume_without_key_exchange(null)", [&] { return velmora_dispatcher_options_set_tls_resume_without_key_exchange(no, 1); }, VELMORA_INVALID_ARGUMENT},
        {"set_tls_resume_without_key_exchange(-1)", [&] { return velmora_dispatcher_options_set_tls_resume_without_key_exchange(o.get(), -1); }, VELMORA_INVALID_ARGUMENT},
        {"submit(null dispatcher)", [&] { return velmora_dispatcher_submit(nullptr, ev.get(), nullptr, 1); }, VELMORA_SUBMIT_INVALID_ARGUMENT},
        {"flush(null)", [] { return velmora_dispatcher_flush(nullptr, 10); }, VELMORA_INVALID_ARGUMENT},
        {"stats(null dispatcher)", [] { velmora_dispatcher_counters c; return long(velmora_dispatcher_stats(nullptr, &c, sizeof c)); }, 0},
        {"shutdown(null)", [] { return velmora_dispatcher_shutdown(nullptr, 10); }, VELMORA_INVALID_ARGUMENT},
        {"frees of null", [] { velmora_event_free(nullptr); velmora_dispatcher_options_free(nullptr); velmora_dispatcher_free(nullptr); return 0L; }, 0},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;
    // Just the two velmora_post() rows print, one line each. The other refusals report through the
    // result alone, velmora_post_event(null) included.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Send Error:Invalid argument\nSend Error:Invalid argument\n");
    // What was refused changed nothing.
    EXPECT_EQ(ev->properties, before);
    EXPECT_EQ(o->options.spool_dir, reference.options.spool_dir);
    EXPECT_EQ(o->options.durability, reference.options.durability);
    EXPECT_EQ(o->options.event_id_property, reference.options.event_id_property);
    EXPECT_FALSE(o->options.tls_system_groups);
    EXPECT_FALSE(o->options.tls_resume_without_key_exchange);
    // 1 sets a flag, 0 clears it.
    EXPECT_EQ(velmora_dispatcher_options_set_tls_system_groups(o.get(), 1), VELMORA_OK);
    EXPECT_EQ(velmora_dispatcher_options_set_tls_resume_without_key_exchange(o.get(), 1), VELMORA_OK);
    EXPECT_TRUE(o->options.tls_system_groups && o->options.tls_resume_without_key_exchange);
    EXPECT_EQ(velmora_dispatcher_options_set_tls_system_groups(o.get(), 0), VELMORA_OK);
    EXPECT_EQ(velmora_dispatcher_options_set_tls_resume_without_key_exchange(o.get(), 0), VELMORA_OK);
    EXPECT_FALSE(o->options.tls_system_groups || o->options.tls_resume_without_key_exchange);

    // A running dispatcher refuses a null event or a null counters pointer.
    fake_collector collector(at_built_in_endpoint());
    dispatcher_ptr d(velmora_dispatcher_start(o.get()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(velmora_dispatcher_submit(d.get(), nullptr, nullptr, 1), VELMORA_SUBMIT_INVALID_ARGUMENT);
    EXPECT_EQ(velmora_dispatcher_stats(d.get(), nullptr, sizeof(velmora_dispatcher_counters)), 0u);
    // A null event is turned away before it is counted, unlike the incomplete one in
    // SubmitGivesEachOfTheFourResults, which does count as submitted.
    EXPECT_EQ(stats_of(d.get()).submitted, 0u);
}

// ---- No exception crosses: failed allocations become results -----------------

// Fails the 1st, 2nd, ... allocation of `call` in turn until it completes
// without a failure; every run must end with `ok(result)` or the out-of-memory
// result.  Returns how many allocations the call makes.
template <typename R>
long fail_each_allocation(const std::function<R()>& call, const std::function<bool(R)>& ok, R no_memory) {
    // For a call with 3 allocations, n = 1, 2 and 3 each fail one of them; n = 4 arms a failure
    // that is not reached, the call completes, and 3 is returned. The call is repeated on the same
    // objects, so a failed run must leave them fit for the next.
    for (long n = 1; n < 10000; ++n) {
        fail_countdown = n;
        R r = call();
        // The countdown stands at 0 when the armed allocation has failed; a value above 0 means
        // the call made fewer than n allocations.
        bool failed = fail_countdown == 0;
        // Switched off before the checks below, since they may allocate too and would use up the
        // countdown.
        fail_countdown = 0;
        if (failed) {
            EXPECT_EQ(r, no_memory) << "allocation " << n << " failed";
        } else {
            // ok() also gets the chance to free what the call returned, as the lambdas for the
            // handles do.
            EXPECT_TRUE(ok(r)) << "without a failure";
            return n - 1;
        }
    }
    ADD_FAILURE() << "the call never completed";
    return 0;
}

TEST(COutOfMemory, BecomesAResultAndChangesNothing) {
    fake_collector collector(at_built_in_endpoint());
    event_ptr ev = complete_event(1);
    const velmora::property_map before = ev->properties;
    // Long enough not to fit in a string's internal buffer, so storing it has to allocate.
    const std::string big(100000, 'x');

    long n = fail_each_allocation<int>(
        [&] { return velmora_event_set_n(ev.get(), "color", 5, big.data(), big.size()); },
        [](int r) { return r == VELMORA_OK; }, VELMORA_NO_MEMORY);
    // Zero would mean that the countdown never touched the library's allocations and that the loop
    // above proved nothing.
    EXPECT_GT(n, 0);
    EXPECT_EQ(ev->properties.size(), before.size() + 1);
    ev->properties.erase("color");
    EXPECT_EQ(ev->properties, before);  // no failed run left a trace

    n = fail_each_allocation<std::int32_t>([&] { return velmora_post_event(ev.get(), "10.0.0.1", 1); },
                                           [](std::int32_t r) { return r > 0; }, VELMORA_NO_MEMORY);
    EXPECT_GT(n, 0);
    EXPECT_EQ(ev->properties, before);
    // Only the run without a failure sent anything.
    EXPECT_EQ(collector.connections_accepted(), 1u);

    // The last run returns a live handle, which the check frees; the failed runs return null and
    // leave nothing to free.
    n = fail_each_allocation<velmora_event*>([] { return velmora_event_new(); },
                                            [](velmora_event* e) { velmora_event_free(e); return e != nullptr; },
                                            nullptr);
    EXPECT_GT(n, 0);
    n = fail_each_allocation<velmora_dispatcher_options*>(
        [] { return velmora_dispatcher_options_new(); },
        [](velmora_dispatcher_options* o) { velmora_dispatcher_options_free(o); return o != nullptr; }, nullptr);
    EXPECT_GT(n, 0);
    options_ptr o(velmora_dispatcher_options_new());
    const std::string dir(1000, 'd');
    n = fail_each_allocation<int>([&] { return velmora_dispatcher_options_set_spool_dir(o.get(), dir.c_str()); },
                                  [](int r) { return r == VELMORA_OK; }, VELMORA_NO_MEMORY);
    EXPECT_GT(n, 0);

    dispatcher_ptr d(velmora_dispatcher_start(quick_options(1).get()));
    ASSERT_NE(d, nullptr);
    // Only the last run is accepted. A failed one must leave no half-queued event, or the counts
    // below would exceed 1.
    n = fail_each_allocation<int>([&] { return velmora_dispatcher_submit(d.get(), ev.get(), nullptr, 1); },
                                  [](int r) { return r == VELMORA_SUBMIT_ACCEPTED; }, VELMORA_SUBMIT_NO_MEMORY);
    EXPECT_GT(n, 0);
    ASSERT_EQ(velmora_dispatcher_flush(d.get(), 10000), 1);
    auto s = stats_of(d.get());
    EXPECT_EQ(s.accepted, 1u);
    EXPECT_EQ(s.delivered, 1u);
}

}  // namespace
