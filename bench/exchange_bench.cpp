// Exchanges per second and CPU per exchange: one exchange_loop thread with
// N exchanges kept in flight, beside the synchronous exchange (what post()
// runs) one at a time, against a local collector that answers each
// connection after --delay-ms (0: at once).
//
// The CPU is the calling thread's own (RUSAGE_THREAD): the collector's
// thread is not counted.  Plain options, no Google Benchmark: one timed run
// per line, a table on standard output, JSON with --json=FILE.
//
// usage: exchange_bench [--seconds=S] [--delay-ms=D] [--in-flight=1,16,256,1000] [--json=FILE]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delay_collector.h"
#include "delivery/exchange_machine.h"
#include "delivery/request.h"
#include "dispatch/exchange_loop.h"
#include "support.h"

namespace {

using steady = std::chrono::steady_clock;
using velmora_detail::exchange_loop;
using velmora_detail::exchange_machine;
using velmora_detail::failed_step;

// Adds user and system time, so kernel work done for the sockets counts too. The microsecond parts
// are summed before the division: 300000 + 900000 gives 1.2 s, and the carry over a full second
// needs no special handling.
double thread_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One row of the table and of the JSON. Both run functions fill it by position, so the order of
// the fields must match their initialisers.
struct result {
    std::string mode;
    int in_flight;
    long exchanges;
    // A subset of exchanges, not an addition to it: a failed exchange is counted in both and so
    // still raises the rate.
    long failed;
    double seconds;
    double cpu_seconds;
    double per_second() const { return static_cast<double>(exchanges) / seconds; }
    // For example, 0.5 s of CPU over 10000 exchanges is 50 us each. With no exchanges it yields 0
    // instead of dividing by zero.
    double cpu_us_per_exchange() const { return exchanges > 0 ? cpu_seconds * 1e6 / static_cast<double>(exchanges) : 0; }
};

// The body of one realistic event, gzip'd as post_event sends it.
std::string event_body() {
    std::string payload = "{\"event\":\"page_view\",\"user\":\"u-1234567\",\"path\":\"/pricing\",\"ms\":1234}";
    bench::zlib_default_gzip(payload);
    return payload;
}

// The baseline: one exchange at a time on the calling thread. The address is resolved once, before
// the clocks start, and handed over by pointer, so it has to outlive the loop.
result synchronous(const velmora_detail::endpoint& to, const std::string& body, double seconds) {
    sockaddr_in address{};
    velmora_detail::exchange_outcome o;
    velmora_detail::resolve(to, address, o);
    velmora_detail::exchange_options xo;
    xo.address = &address;
    result r{"synchronous", 1, 0, 0, 0, 0};
    double cpu0 = thread_cpu_seconds();
    auto start = steady::now();
    // A duration in double seconds does not convert implicitly to the clock's integer ticks, hence
    // the cast, which also lets --seconds take fractions.
    auto end = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    while (steady::now() < end) {
        o = velmora_detail::exchange(to, velmora_detail::step_limit, body.data(), static_cast<std::int32_t>(body.size()),
                                     nullptr, 1, xo);
        ++r.exchanges;
        if (o.failed != failed_step::none || o.result <= 0) ++r.failed;
    }
    // The deadline is tested only between exchanges, so the last one may finish after it. The rate
    // therefore uses the measured time, not the requested one.
    r.seconds = std::chrono::duration<double>(steady::now() - start).count();
    r.cpu_seconds = thread_cpu_seconds() - cpu0;
    return r;
}

// Keeps in_flight exchanges going by seeding that many and letting each completion add one
// successor. The callback holds references to the locals here, so they must stay alive until
// drain() is done with them.
result looped(const velmora_detail::endpoint& to, const std::string& body, double seconds, int in_flight) {
    sockaddr_in address{};
    velmora_detail::exchange_outcome o;
    velmora_detail::resolve(to, address, o);
    result r{"loop", in_flight, 0, 0, 0, 0};
    exchange_loop loop;
    auto start = steady::now();
    auto end = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    // Each completion starts the next exchange until the time is up.
    std::function<void(exchange_machine&)> next = [&](exchange_machine& m) {
        ++r.exchanges;
        // A result of zero or less counts as a failure even when no step is marked as failed.
        if (m.outcome().failed != failed_step::none || m.outcome().result <= 0) ++r.failed;
        if (steady::now() < end)
            loop.add(std::make_unique<exchange_machine>(to, address, velmora_detail::step_limit, body.data(),
                                                        static_cast<std::int32_t>(body.size()), nullptr, 1),
                     next);
    };
    // Read after the loop object is built, so its construction is left out of the CPU figure while
    // the seeding below is included.
    double cpu0 = thread_cpu_seconds();
    for (int i = 0; i < in_flight; ++i)
        loop.add(std::make_unique<exchange_machine>(to, address, velmora_detail::step_limit, body.data(),
                                                    static_cast<std::int32_t>(body.size()), nullptr, 1),
                 next);
    // After the end no successors are added, so the exchanges still in flight run out; the time
    // point passed leaves them 30 s.
    loop.drain(end + std::chrono::seconds(30));
    // Includes the tail spent draining: 2000 exchanges in 2.05 s count as about 976 per second,
    // not 1000.
    r.seconds = std::chrono::duration<double>(steady::now() - start).count();
    r.cpu_seconds = thread_cpu_seconds() - cpu0;
    return r;
}

// Accepts only the name directly followed by '=': "--seconds=5" stores "5", while "--seconds"
// alone returns false and leaves value untouched.
bool option(const char* arg, const char* name, std::string& value) {
    std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int delay_ms = 0;
    std::vector<int> in_flight{1, 16, 256, 1000};
    std::string json;
    for (int i = 1; i < argc; ++i) {
        std::string v;
        if (option(argv[i], "--seconds", v)) {
            seconds = std::atof(v.c_str());
        } else if (option(argv[i], "--delay-ms", v)) {
            delay_ms = std::atoi(v.c_str());
        } else if (option(argv[i], "--in-flight", v)) {
            // The given list replaces the default one; an empty list leaves just the synchronous
            // run.
            in_flight.clear();
            for (char* p = v.data(); *p != '\0';) {
                // strtol moves p to the first character it did not use. For "1,16" that is the
                // comma, skipped below, and then the terminator, which ends the loop.
                in_flight.push_back(static_cast<int>(std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
            }
        } else if (option(argv[i], "--json", v)) {
            json = v;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds=S] [--delay-ms=D] [--in-flight=1,16,256] [--json=FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    // Room for the largest number in flight, both ends in this process.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    for (int n : in_flight) {
        // Two descriptors per exchange plus 64 spare: 1000 in flight asks for 2064.
        rlim_t want = static_cast<rlim_t>(n) * 2 + 64;
        // Only the soft limit is raised, and never lowered for a smaller n later in the list. A
        // need above the hard limit leaves it as it is.
        if (lim.rlim_cur < want && want <= lim.rlim_max) {
            lim.rlim_cur = want;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
    }

    velmora_test::delay_collector collector{std::chrono::milliseconds(delay_ms)};
    const std::string body = event_body();
    std::vector<result> results;
    // Runs follow one another, so they do not compete for the CPU or the collector.
    results.push_back(synchronous(collector.endpoint(), body, seconds));
    for (int n : in_flight) results.push_back(looped(collector.endpoint(), body, seconds, n));

    std::printf("exchanges against a local collector answering after %d ms, %zu-byte body, %.1f s each\n", delay_ms,
                body.size(), seconds);
    std::printf("%-12s %9s %12s %10s %14s\n", "mode", "in flight", "exchanges/s", "failed", "CPU us/exch.");
    for (const result& r : results)
        std::printf("%-12s %9d %12.0f %10ld %14.2f\n", r.mode.c_str(), r.in_flight, r.per_second(), r.failed,
                    r.cpu_us_per_exchange());
    if (!json.empty()) {
        std::FILE* f = std::fopen(json.c_str(), "w");
        if (f == nullptr) {
            std::perror(json.c_str());
            return 1;
        }
        std::fprintf(f, "{\"delay_ms\": %d, \"body_bytes\": %zu, \"runs\": [\n", delay_ms, body.size());
        // Indexed, because the last entry must go without a comma to keep the JSON valid.
        for (std::size_t i = 0; i < results.size(); ++i) {
            const result& r = results[i];
            std::fprintf(f,
                         "  {\"mode\": \"%s\", \"in_flight\": %d, \"exchanges\": %ld, \"failed\": %ld, "
                         "\"seconds\": %.4f, \"exchanges_per_second\": %.1f, \"cpu_us_per_exchange\": %.3f}%s\n",
                         r.mode.c_str(), r.in_flight, r.exchanges, r.failed, r.seconds, r.per_second(),
                         r.cpu_us_per_exchange(), i + 1 < results.size() ? "," : "");
        }
        std::fprintf(f, "]}\n");
        std::fclose(f);
    }
    // Checked last, so a run with failures still prints its table and writes its JSON before the
    // exit status reports them.
    for (const result& r : results)
        if (r.failed != 0) return 1;
    return 0;
}
