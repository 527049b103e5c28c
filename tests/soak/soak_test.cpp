// The soak: N threads each post M distinct events through the library's whole
// path (build_payload, gzip, post_to) to the local collector running on a
// thread of this test.  Every event must arrive once, decode to exactly what
// was sent, without problems, and every call must return the reply's size.
//
// Size: VELMORA_SOAK_THREADS (default 16) and VELMORA_SOAK_EVENTS (default
// 2,000 per thread; 500 under ThreadSanitizer), or the arguments
// --threads=N --events=M.  VELMORA_SOAK_SECONDS (or --seconds=S) bounds the
// posting time (default 240 s); past it the threads stop and the test fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "delivery/request.h"
#include "fake_collector.h"
#include "reporting/field_table.h"
#include "reporting/payload.h"
#include "server.h"
#include "velmora.h"

#if defined(__SANITIZE_THREAD__)
#define SOAK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOAK_UNDER_TSAN 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using property_map = std::map<std::string, std::string>;
using velmora_detail::field_count;
using velmora_detail::fields;

struct soak_size {
    std::size_t threads = 16;
#ifdef SOAK_UNDER_TSAN
    std::size_t events = 500;
#else
    std::size_t events = 2000;
#endif
    std::chrono::seconds limit{240};
};

soak_size size;  // set by main()

// The properties of event `i` of thread `t`: every event differs from every
// other, in its identifier and in which fields carry values.
property_map event_properties(std::size_t t, std::size_t i) {
    const std::size_t id = t * size.events + i;
    static const char* const types[] = {"click", "view", "purchase", "scroll"};
    property_map p{
        {"appKey", "soak-app"},
        {"firstPartyCookie", "visitor-" + std::to_string(t)},
        {"eventType", types[i % 4]},
        {"record_key", std::to_string(t) + ":" + std::to_string(i)},
        {"currentUrl", "/page/" + std::to_string(i) + "?q=a=b"},
        {"n", std::to_string(id)},
        {"m_bucket", std::to_string(id % 13)},
        {"ea_flag", id % 2 ? "yes" : ""},
        {"Zürich", "größe " + std::to_string(id % 7)},
    };
    // A different set of the other standard fields in each event.
    for (std::size_t k = 0; k < field_count; ++k)
        if ((id + k) % 7 == 0) p.emplace(std::string(fields[k].name), "v" + std::to_string(id) + "-" + std::to_string(k));
    return p;
}

std::string forward_ip_of(std::size_t t, std::size_t i) {
    return "10." + std::to_string(t % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

std::int32_t tp_of(std::size_t t, std::size_t i) { return static_cast<std::int32_t>(t * size.events + i); }

std::string sent_key(const std::string& name) {
    for (const char* prefix : {"a_", "d_", "m_", "ea_"})
        if (name.rfind(prefix, 0) == 0) return name;
    return "a_" + name;
}

// What the collector saw; written only on the collector's thread, read after it was joined.
struct tally {
    std::vector<unsigned char> seen;  // by thread * events + index
    std::size_t duplicates = 0;
    std::size_t unknown = 0;      // no identifier, or one out of range
    std::size_t mismatched = 0;   // decoded fields differ from what was sent
    std::size_t with_problems = 0;
    std::size_t rejections = 0;
    std::string first_fault;

    void fault(std::size_t& counter, const std::string& what) {
        if (counter++ == 0 && first_fault.empty()) first_fault = what;
    }
};

// Empty when the event is exactly what event (t, i) sent, else the first difference.
std::string difference(const velmora_collector::event& e, std::size_t t, std::size_t i) {
    const property_map sent = event_properties(t, i);
    if (e.tp != tp_of(t, i)) return "tp " + std::to_string(e.tp);
    if (e.forward_ip != forward_ip_of(t, i)) return "forward_ip " + e.forward_ip.value_or("(none)");
    if (e.standard.size() != field_count) return std::to_string(e.standard.size()) + " standard fields";
    property_map custom = sent;
    for (std::size_t k = 0; k < field_count; ++k) {
        std::string name(fields[k].name);
        auto it = sent.find(name);
        if (e.standard[k].name != fields[k].name) return "standard field " + std::to_string(k) + " out of order";
        if (e.standard[k].value != (it == sent.end() ? "" : it->second)) return "value of " + name;
        custom.erase(name);
    }
    if (e.custom.size() != custom.size()) return std::to_string(e.custom.size()) + " custom fields";
    std::size_t k = 0;
    for (const auto& [name, value] : custom) {  // in name order, as sent
        if (e.custom[k].key != sent_key(name) || e.custom[k].value != value) return "custom field " + name;
        ++k;
    }
    return {};
}

void record(tally& r, const velmora_collector::event& e) {
    const std::string* id = e.standard_value("record_key");
    std::size_t t = 0, i = 0;
    char tail = 0;
    if (id == nullptr || std::sscanf(id->c_str(), "%zu:%zu%c", &t, &i, &tail) != 2 || t >= size.threads ||
        i >= size.events) {
        r.fault(r.unknown, "an event without a known identifier: " + velmora_collector::render_json(e));
        return;
    }
    if (r.seen[t * size.events + i]++ > 0) {
        r.fault(r.duplicates, "event " + *id + " reported twice");
        return;
    }
    if (!e.problems.empty()) r.fault(r.with_problems, "event " + *id + ": " + e.problems.front());
    std::string diff = difference(e, t, i);
    if (!diff.empty()) r.fault(r.mismatched, "event " + *id + " decoded with a different " + diff);
}

// The collector on an ephemeral loopback port, served on its own thread for
// as long as this object lives.
class collector_thread {
public:
    explicit collector_thread(tally& r)
        : server_(options(), [&r](const velmora_collector::event& e) { record(r, e); },
                  [&r](const velmora_collector::rejection& x) {
                      r.fault(r.rejections, "refused: " + std::to_string(x.status) + " " + x.reason);
                  }),
          thread_([this] { served_ = server_.run(); }) {}
    ~collector_thread() { stop(); }
    collector_thread(const collector_thread&) = delete;
    collector_thread& operator=(const collector_thread&) = delete;

    std::uint16_t port() const { return server_.port(); }
    // Stops the server and joins its thread; returns the events it decoded.
    std::size_t stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
        return served_;
    }

private:
    static velmora_collector::server_options options() {
        velmora_collector::server_options o;
        o.port = 0;
        return o;
    }

    velmora_collector::server server_;
    std::size_t served_ = 0;
    std::thread thread_;
};

struct sender_result {
    std::size_t sent = 0;          // calls made
    std::size_t wrong_result = 0;  // calls that did not return the reply's size
    std::int32_t first_wrong = 0;
    std::size_t not_built = 0;     // build_payload or gzip failed
};

TEST(Soak, EveryEventArrivesOnceAndUnchanged) {
    const std::size_t total = size.threads * size.events;
    const std::int32_t reply_size = static_cast<std::int32_t>(velmora_collector::reply_bytes(200, "ok").size());
    tally seen;
    seen.seen.assign(total, 0);
    std::vector<sender_result> results(size.threads);

    const std::size_t fds_before = velmora_test::open_descriptors();
    std::size_t decoded = 0;
    double elapsed = 0;
    {
        collector_thread collector(seen);
        const velmora_detail::endpoint to{"127.0.0.1", collector.port()};
        const auto start = steady::now();
        const auto deadline = start + size.limit;
        std::vector<std::thread> senders;
        for (std::size_t t = 0; t < size.threads; ++t)
            senders.emplace_back([&, t] {
                sender_result& r = results[t];
                for (std::size_t i = 0; i < size.events && steady::now() < deadline; ++i) {
                    property_map p = event_properties(t, i);
                    std::string payload;
                    std::int32_t length = 0;
                    if (!velmora_detail::build_payload(p, payload) || (length = velmora::gzip(payload)) <= 0) {
                        ++r.not_built;
                        continue;
                    }
                    const std::string ip = forward_ip_of(t, i);
                    std::int32_t got = velmora_detail::post_to(to, velmora_detail::step_limit, payload.data(),
                                                               length, ip.c_str(), tp_of(t, i));
                    ++r.sent;
                    if (got != reply_size && r.wrong_result++ == 0) r.first_wrong = got;
                }
            });
        for (auto& s : senders) s.join();
        elapsed = std::chrono::duration<double>(steady::now() - start).count();
        decoded = collector.stop();
    }
    const std::size_t fds_after = velmora_test::open_descriptors();

    std::size_t sent = 0, wrong = 0, not_built = 0;
    std::int32_t first_wrong = 0;
    for (const auto& r : results) {
        if (wrong == 0) first_wrong = r.first_wrong;
        sent += r.sent;
        wrong += r.wrong_result;
        not_built += r.not_built;
    }
    std::size_t arrived = 0;
    for (unsigned char s : seen.seen) arrived += s != 0;
    std::printf("soak: %zu threads x %zu events: %zu sent in %.2f s, %.0f events/s; "
                "descriptors before %zu, after %zu\n",
                size.threads, size.events, sent, elapsed, elapsed > 0 ? sent / elapsed : 0.0, fds_before, fds_after);

    EXPECT_EQ(sent, total) << "stopped at the time limit of " << size.limit.count() << " s";
    EXPECT_EQ(not_built, 0u);
    EXPECT_EQ(wrong, 0u) << "calls not returning the reply's " << reply_size << " bytes; the first returned "
                         << first_wrong;
    EXPECT_EQ(decoded, sent) << "the collector's count";
    EXPECT_EQ(arrived, sent) << "distinct events that arrived";
    EXPECT_EQ(seen.duplicates, 0u);
    EXPECT_EQ(seen.unknown, 0u);
    EXPECT_EQ(seen.mismatched, 0u);
    EXPECT_EQ(seen.with_problems, 0u);
    EXPECT_EQ(seen.rejections, 0u);
    EXPECT_EQ(seen.first_fault, "");
    EXPECT_EQ(fds_after, fds_before);
}

// A positive count from text, or 0.
std::size_t count_of(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    return *end == '\0' ? static_cast<std::size_t>(v) : 0;
}

bool take(const char* arg, const char* name, std::size_t& out) {
    std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    out = count_of(arg + n + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::size_t threads = count_of(std::getenv("VELMORA_SOAK_THREADS"));
    std::size_t events = count_of(std::getenv("VELMORA_SOAK_EVENTS"));
    std::size_t seconds = count_of(std::getenv("VELMORA_SOAK_SECONDS"));
    for (int i = 1; i < argc; ++i) {
        if (!take(argv[i], "--threads", threads) && !take(argv[i], "--events", events) &&
            !take(argv[i], "--seconds", seconds)) {
            std::fprintf(stderr, "usage: %s [--threads=N] [--events=M] [--seconds=S] [gtest options]\n", argv[0]);
            return 2;
        }
    }
    if (threads != 0) size.threads = threads;
    if (events != 0) size.events = events;
    if (seconds != 0) size.limit = std::chrono::seconds(seconds);
    return RUN_ALL_TESTS();
}
