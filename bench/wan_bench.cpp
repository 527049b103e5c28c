// The dispatcher against a collector a network away.
//
// Run inside ../shared/tools/slow-link (bench/wan.sh does): the collector
// here listens on 0.0.0.0 and the dispatcher reaches it at --far (default
// 127.77.0.2) across the link, so every exchange pays the round trip.
//
//   wan_bench rate --rate R --seconds S        paced load: delivered within 1 s of
//                                              the last submit, refused, latency,
//                                              CPU per delivered event
//   wan_bench max --seconds S                  as fast as it goes: delivered/s
//   wan_bench shutdown --in-flight N           silent collector: shutdown(2 s)
//   wan_bench memory --in-flight N             heap per exchange in flight: N
//                                              exchanges past their handshake,
//                                              held by a collector in a child
//                                              process (its heap is not counted)
// Options: --drain S (flush's limit after a paced run, default 30),
//          --fail-every N (the collector answers 503 to every Nth request),
//          --byte-delay MS (it replies one byte per MS), --workers N, --max-in-flight N (0: default), --threads N (submitters),
//          --spool DIR (the dispatcher's spool_dir: its process-durability spool),
//          --rtt MS (what the link adds; for the latency figure and the labels),
//          --system-groups 1 (TLS: the system's group list), --psk-ke 1 (TLS:
//          resumption without a new key exchange, offered and accepted),
//          --collector-threads N (the collector's epoll threads; TLS 4, plain 1),
//          --json FILE (append one JSON object per run).
//
// Each event carries its sequence number in its forwarded address, so the
// collector can time its arrival without decoding the body.
#include <sys/resource.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "far_collector.h"
#include "support.h"

namespace {

using bench::far_collector;
using bench::process_cpu_now;
using bench::since;
using bench::steady;
using bench::thread_cpu_now;
using namespace std::chrono_literals;

int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 3;  // ".", "..", and the directory's own descriptor
}

struct settings {
    std::string mode = "rate";
    double rate = 1000;
    double seconds = 10;
    unsigned workers = 0;        // 0: the default
    std::size_t max_in_flight = 0;
    std::size_t in_flight = 2000;  // shutdown mode
    int threads = 8;
    double rtt_ms = 0;
    std::string far = "127.77.0.2";
    std::string json;
    std::string label;
    double drain_s = 30;  // how long flush() may take after the run
    unsigned fail_every = 0;  // the collector answers 503 to every nth request
    int byte_delay_ms = 0;    // the collector replies one byte per this many ms
    bool system_groups = false;  // TLS: the client offers the system's groups
    bool psk_ke = false;         // TLS: psk_ke offered by the client, allowed by the collector
    std::string spool;           // the dispatcher's spool_dir (empty: memory only)
#ifdef WAN_TLS
    int collector_threads = 4;   // the collector's epoll threads
#else
    int collector_threads = 1;
#endif
};

std::atomic<std::size_t> diagnostic_lines{0};

velmora_dispatcher::options options_for(const settings& s) {
    velmora_dispatcher::options o;
    o.diagnostics = [](std::string_view line) {
        diagnostic_lines.fetch_add(1);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    if (s.workers) o.workers = s.workers;
    if (s.max_in_flight) o.max_in_flight = s.max_in_flight;
    o.tls_system_groups = s.system_groups;
    o.tls_resume_without_key_exchange = s.psk_ke;
    o.spool_dir = s.spool;
    return o;
}

// Twelve digits with leading zeros: 42 becomes 000000000042. note() parses it in base 10, so the
// zeros do not turn it into octal.
std::string seq_address(std::size_t seq) {
    char b[32];
    std::snprintf(b, sizeof b, "%012zu", seq);
    return b;
}

// at is filled by several threads without a lock, which works because each sequence number belongs
// to one submitter and the vector is not resized meanwhile. last covers refused attempts as well
// as accepted ones.
struct submit_log {
    std::vector<double> at;  // seconds after the collector's t0, by seq; < 0: refused
    std::atomic<std::size_t> accepted{0}, refused{0};
    double last = 0;
    double submit_cpu = 0;
};

// `threads` paced submitters, `rate` events/s in all for `seconds`.
void paced(velmora_dispatcher& d, const settings& s, far_collector& c, submit_log& log, std::size_t total) {
    log.at.assign(total, -1.0);
    std::vector<std::thread> ts;
    std::atomic<double> cpu{0}, last{0};
    // The 50 ms lead gives the threads time to start, so the first events are not late already.
    const auto start = steady::now() + 50ms;
    for (int t = 0; t < s.threads; ++t) {
        ts.emplace_back([&, t] {
            const velmora::property_map base = bench::realistic_event();
            // The threads share the sequence by stride. With 8 threads at 1000 events/s, thread 3
            // takes 3, 11, 19 and so on, due 3, 11 and 19 ms after start.
            for (std::size_t seq = static_cast<std::size_t>(t); seq < total; seq += static_cast<std::size_t>(s.threads)) {
                auto when = start + std::chrono::duration_cast<steady::duration>(
                                        std::chrono::duration<double>(static_cast<double>(seq) / s.rate));
                // Due times are absolute, so a submitter held up in one call catches up afterwards
                // and the offered rate does not sag.
                std::this_thread::sleep_until(when);
                const std::string ip = seq_address(seq);
                // Taken before submit(), so time spent inside that call counts towards the event's
                // latency.
                double at = since(c.t0(), steady::now());
                auto r = d.submit(base, ip.c_str(), 1);
                if (r == velmora_dispatcher::accepted) {
                    log.at[seq] = at;
                    log.accepted.fetch_add(1);
                } else {
                    log.refused.fetch_add(1);
                }
                double l = last.load();
                while (at > l && !last.compare_exchange_weak(l, at)) {
                }
            }
            // The thread's CPU clock began at zero with the thread, so this one reading is its
            // whole cost, including building the event.
            double mine = thread_cpu_now();
            double sum = cpu.load();
            while (!cpu.compare_exchange_weak(sum, sum + mine)) {
            }
        });
    }
    for (auto& t : ts) t.join();
    log.last = last.load();
    log.submit_cpu = cpu.load();
}

// Takes its own copy because it sorts. The index is rounded down without interpolation: for 200
// values, p = 0.99 gives 197.01 and so v[197]. An empty set yields 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// body must be bare JSON members without braces or a trailing comma. The line always goes to
// stdout; the file is opened for append, so successive runs collect in it.
void emit(const settings& s, const std::string& body) {
    std::string line = "{\"mode\":\"" + s.mode + "\",\"label\":\"" + s.label + "\",\"rtt_ms\":" +
                       std::to_string(s.rtt_ms) + "," + body + "}";
    std::printf("%s\n", line.c_str());
    if (!s.json.empty()) {
        if (FILE* f = std::fopen(s.json.c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

velmora_detail::endpoint far_endpoint(const settings& s, const far_collector& c) {
    return {s.far.c_str(), c.port()};
}

int run_rate(const settings& s) {
    const std::size_t total = static_cast<std::size_t>(s.rate * s.seconds);
    far_collector c(total, false, s.collector_threads);
    c.set_hostile(s.fail_every, s.byte_delay_ms);
    if (s.psk_ke) c.allow_psk_ke();
    auto d = velmora_dispatcher_access::start(far_endpoint(s, c), options_for(s));
    if (!d) return 1;
    const double cpu0 = process_cpu_now(), col0 = c.cpu();
    submit_log log;
    paced(*d, s, c, log, total);
    // Delivered within a second of the last submit.
    std::this_thread::sleep_until(c.t0() + std::chrono::duration_cast<steady::duration>(
                                               std::chrono::duration<double>(log.last + 1.0)));
    std::size_t within = c.received();
    d->flush(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(s.drain_s)));
    const double cpu = process_cpu_now() - cpu0 - (c.cpu() - col0) - log.submit_cpu;
    std::vector<double> lat;
    std::size_t delivered = 0, within_2s = 0;
    for (std::size_t i = 0; i < total; ++i) {
        double a = c.arrival(i);
        if (a >= 0) ++delivered;
        if (a >= 0 && log.at[i] >= 0 && a - log.at[i] <= 2.0) ++within_2s;
        if (a >= 0 && log.at[i] >= 0) lat.push_back((a - log.at[i]) * 1000.0 + s.rtt_ms / 2);
    }
    auto st = d->stats();
    d->shutdown(2s);
    char body[1024];
    std::snprintf(body, sizeof body,
                  "\"offered_per_s\":%.0f,\"seconds\":%.1f,\"workers\":%u,\"offered\":%zu,\"accepted\":%zu,"
                  "\"refused\":%zu,\"delivered_within_1s\":%zu,\"delivered_within_1s_pct\":%.3f,"
                  "\"delivered\":%zu,\"delivered_per_s\":%.0f,\"latency_p50_ms\":%.1f,\"latency_p99_ms\":%.1f,"
                  "\"cpu_us_per_event\":%.1f,\"peak_connections\":%zu,\"retried\":%llu,"
                  "\"tls_handshakes\":%zu,\"tls_resumed\":%zu,\"fail_every\":%u,\"byte_delay_ms\":%d,"
                  "\"each_within_2s_pct\":%.3f,\"duplicates\":%zu,\"lines\":%zu",
                  s.rate, s.seconds, options_for(s).workers, total, log.accepted.load(), log.refused.load(),
                  within, log.accepted ? 100.0 * static_cast<double>(within) / static_cast<double>(log.accepted) : 0,
                  delivered, static_cast<double>(within) / (log.last + 1.0), percentile(lat, 0.5),
                  percentile(lat, 0.99), delivered ? cpu * 1e6 / static_cast<double>(delivered) : 0,
                  c.peak_open(), static_cast<unsigned long long>(st.retried), c.handshakes(), c.resumed(),
                  s.fail_every, s.byte_delay_ms,
                  log.accepted ? 100.0 * static_cast<double>(within_2s) / static_cast<double>(log.accepted) : 0,
                  c.duplicates(), diagnostic_lines.load());
    emit(s, body);
    return 0;
}

// Submitters that never wait: whatever the queue refuses is offered again.
int run_max(const settings& s) {
    const std::size_t cap = 4'000'000;
    far_collector c(cap, false, s.collector_threads);
    auto d = velmora_dispatcher_access::start(far_endpoint(s, c), options_for(s));
    if (!d) return 1;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < s.threads; ++t) {
        ts.emplace_back([&] {
            const velmora::property_map base = bench::realistic_event();
            while (!stop.load()) {
                std::size_t seq = next.fetch_add(1);
                if (seq >= cap) break;
                const std::string ip = seq_address(seq);
                while (!stop.load() && d->submit(base, ip.c_str(), 1) == velmora_dispatcher::full)
                    std::this_thread::sleep_for(200us);
            }
        });
    }
    // Warm up, then count what arrives in the window.
    std::this_thread::sleep_for(2s);
    std::size_t r0 = c.received();
    auto t0 = steady::now();
    double cpu0 = process_cpu_now(), col0 = c.cpu();
    std::this_thread::sleep_for(std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s.seconds)));
    std::size_t r1 = c.received();
    double elapsed = since(t0, steady::now());
    double cpu = process_cpu_now() - cpu0 - (c.cpu() - col0);
    stop = true;
    for (auto& t : ts) t.join();
    d->shutdown(0ms);
    const unsigned workers = options_for(s).workers;
    double rate = static_cast<double>(r1 - r0) / elapsed;
    char body[512];
    std::snprintf(body, sizeof body,
                  "\"workers\":%u,\"delivered_per_s\":%.0f,\"delivered_per_s_per_worker\":%.0f,"
                  "\"cpu_us_per_event_incl_submit\":%.1f,\"peak_connections\":%zu",
                  workers, rate, rate / workers, (r1 - r0) ? cpu * 1e6 / static_cast<double>(r1 - r0) : 0,
                  c.peak_open());
    emit(s, body);
    return 0;
}

// Grows the window with answered events first (slow start), then the
// collector goes silent with `in_flight` exchanges under way.
int run_shutdown(const settings& s) {
    far_collector c(8192, false);
    // Taken after the collector is built, so its listener, epoll and event descriptors belong to
    // the baseline.
    const int fds_before = open_fds();
    auto d = velmora_dispatcher_access::start(far_endpoint(s, c), options_for(s));
    if (!d) return 1;
    const velmora::property_map base = bench::realistic_event();
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < 1500; ++i) d->submit(base, nullptr, 1);
        // Each round is flushed before the next, and the last one before the collector falls
        // silent, so the warm-up should have been answered by then.
        d->flush(30s);
    }
    c.set_silent(true);
    for (std::size_t i = 0; i < s.in_flight; ++i) d->submit(base, nullptr, 1);
    // Gives up after 15 s if the target is not reached; the report carries the number actually in
    // flight, not the one asked for.
    auto until = steady::now() + 15s;
    while (steady::now() < until && d->stats().in_flight < s.in_flight) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // every connect through the link
    const std::size_t flying = d->stats().in_flight;
    auto t0 = steady::now();
    d->shutdown(2s);
    const double took = since(t0, steady::now());
    // Destroyed before counting, so descriptors released only by the destructor are not reported
    // as left over.
    d.reset();
    // What is open now beyond the start, less the collector's side of the connections.
    const int left = open_fds() - fds_before - static_cast<int>(c.open_now());
    char body[256];
    std::snprintf(body, sizeof body, "\"in_flight\":%zu,\"shutdown_s\":%.3f,\"descriptors_left\":%d", flying, took,
                  left);
    emit(s, body);
    return 0;
}

std::size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The collector in a child process, so that its connections' heap is its
// own: it answers until told to hold (one byte on the pipe), then reads each
// request whole and never answers; it ends when the pipe closes.
int run_memory(const settings& s) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        {
            far_collector c(1, false, s.collector_threads);
            if (s.psk_ke) c.allow_psk_ke();
            std::uint16_t port = c.port();
            (void)!::write(from_child[1], &port, sizeof port);
            char b;
            while (::read(to_child[0], &b, 1) == 1) c.set_holding(true);
        }
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::uint16_t port = 0;
    if (::read(from_child[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
    const velmora_detail::endpoint to{s.far.c_str(), port};
    auto d = velmora_dispatcher_access::start(to, options_for(s));
    if (!d) return 1;
    const velmora::property_map base = bench::realistic_event();
    // Answered rounds first: the context is made, the window grown, tickets pooled.
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < 1000; ++i) d->submit(base, nullptr, 1);
        d->flush(30s);
    }
    (void)!::write(to_child[1], "h", 1);
    std::this_thread::sleep_for(100ms);
    ::malloc_trim(0);
    const std::size_t before = heap_in_use();
    for (std::size_t i = 0; i < s.in_flight; ++i) d->submit(base, nullptr, 1);
    // Until N are in flight, or their number has stopped growing (over TLS
    // the full handshakes beyond the pooled tickets are paced, and a held
    // collector completes none), well before the first reply's 10 s deadline.
    auto until = steady::now() + 7s, still_since = steady::now();
    std::size_t most = 0;
    while (steady::now() < until && d->stats().in_flight < s.in_flight && steady::now() - still_since < 1s) {
        std::this_thread::sleep_for(10ms);
        if (d->stats().in_flight > most) {
            most = d->stats().in_flight;
            still_since = steady::now();
        }
    }
    // Every handshake over and every request sent: a few round trips more.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(6 * s.rtt_ms) + 1000));
    const std::size_t flying = d->stats().in_flight;
    const std::size_t at = heap_in_use();
    d->shutdown(0ms);
    d.reset();
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char body[256];
    std::snprintf(body, sizeof body, "\"in_flight\":%zu,\"heap_before\":%zu,\"heap_at\":%zu,\"bytes_per_exchange\":%.0f",
                  flying, before, at, flying ? static_cast<double>(at - before) / static_cast<double>(flying) : 0.0);
    emit(s, body);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    if (argc > 1) s.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--rate") s.rate = std::atof(v.c_str());
        else if (k == "--seconds") s.seconds = std::atof(v.c_str());
        else if (k == "--workers") s.workers = static_cast<unsigned>(std::atoi(v.c_str()));
        else if (k == "--max-in-flight") s.max_in_flight = std::strtoul(v.c_str(), nullptr, 10);
        else if (k == "--in-flight") s.in_flight = std::strtoul(v.c_str(), nullptr, 10);
        else if (k == "--threads") s.threads = std::atoi(v.c_str());
        else if (k == "--rtt") s.rtt_ms = std::atof(v.c_str());
        else if (k == "--far") s.far = v;
        else if (k == "--json") s.json = v;
        else if (k == "--label") s.label = v;
        else if (k == "--drain") s.drain_s = std::atof(v.c_str());
        else if (k == "--fail-every") s.fail_every = static_cast<unsigned>(std::atoi(v.c_str()));
        else if (k == "--byte-delay") s.byte_delay_ms = std::atoi(v.c_str());
        else if (k == "--system-groups") s.system_groups = std::atoi(v.c_str()) != 0;
        else if (k == "--psk-ke") s.psk_ke = std::atoi(v.c_str()) != 0;
        else if (k == "--spool") s.spool = v;
        else if (k == "--collector-threads") s.collector_threads = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "wan_bench: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // Room for thousands of connections in flight.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (s.mode == "rate") return run_rate(s);
    if (s.mode == "max") return run_max(s);
    if (s.mode == "shutdown") return run_shutdown(s);
    if (s.mode == "memory") return run_memory(s);
    std::fprintf(stderr, "wan_bench: mode is rate, max or shutdown\n");
    return 2;
}
