// velmora_dispatcher against its goals: what submit() costs the caller with
// the collector healthy and silent, how many events its workers deliver and
// the CPU they spend on each, a collector outage, shutdown against a silent
// collector, fork() under load, and the spool's latency, rate and restart.
//
// This process runs the collector, on a free loopback port, and points each
// dispatcher at it through velmora_dispatcher_access.  Each scenario is one
// long run (Iterations(1)) whose figures are counters; the goal table at the
// end compares them with the targets.  Flags (before the benchmark's own):
//   --workers=N           delivery threads in the latency and spool runs (4)
//   --latency-seconds=S   measured window of each paced latency run (5)
//   --burst=N             events per delivery-rate run and synchronous run (20000)
//   --outage-seconds=S    length of the outage (60)
//   --outage-mode=M       refuse (listener closed) or silent (accepts, never answers)
//   --retry-max-ms=N      the dispatcher's retry_max during the outage (5000)
//   --forks=N             fork() calls under load (1000)
//   --spool-seconds=S     length of the spool ingest run (3)
//   --spool-events=N      events left in the spool for the restart run (100000)
//   --smoke               every scenario once with tiny counts and short waits
//                         (about a second in all): checks that it runs and
//                         reports; its figures mean nothing
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "delivery/request.h"
#include "dispatch/dispatcher.h"
#include "dispatch/event_queue.h"
#include "dispatch/spool.h"
#include "reporting/payload.h"
#include "support.h"
#include "velmora.h"
#include "velmora_dispatch.h"

// Every fsync and fdatasync of the process (SQLite's among them) is counted
// here on its way to the kernel: with durability power each commit syncs the
// WAL once, so the count per second stands for the spool's commits.
namespace {
std::atomic<std::uint64_t> sync_calls{0};
}
extern "C" int fsync(int fd) {
    sync_calls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
    sync_calls.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }
clock_type::duration from_seconds(double s) {
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

// ---- flags

struct settings {
    unsigned workers = 4;
    double latency_seconds = 5;
    std::size_t burst = 20000;
    double outage_seconds = 60;
    bool outage_silent = false;
    long retry_max_ms = 5000;
    int forks = 1000;
    double spool_seconds = 3;
    std::size_t spool_events = 100000;
    bool smoke = false;
    // Fixed waits of the scenarios, cut down by --smoke.
    double warmup_s = 0.25;                     // before a paced run's window
    clock_type::duration settle = std::chrono::seconds(1);  // around the outage
    long shutdown_ms = 2000;                    // the silent-collector shutdown
    std::uint64_t full_spool_bytes = 0;         // the spool-full bound (0: the default)
};
settings flags;

void smoke_settings() {
    flags.smoke = true;
    flags.latency_seconds = 0.05;
    flags.burst = 200;
    flags.outage_seconds = 0.2;
    flags.retry_max_ms = 1000;
    flags.forks = 5;
    flags.spool_seconds = 0.05;
    flags.spool_events = 200;
    flags.warmup_s = 0.02;
    flags.settle = std::chrono::milliseconds(100);
    flags.shutdown_ms = 100;
    flags.full_spool_bytes = 1u << 20;
}

// Takes this binary's flags out of argv; false (after a message) on a bad one.
bool parse_flags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            std::size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
        };
        const char* v;
        bool ok = true;
        if (a == "--smoke") {
            smoke_settings();
        } else if ((v = value("--workers="))) {
            flags.workers = static_cast<unsigned>(std::atoi(v));
            ok = flags.workers >= 1 && flags.workers <= 64;
        } else if ((v = value("--latency-seconds="))) {
            flags.latency_seconds = std::atof(v);
            ok = flags.latency_seconds > 0;
        } else if ((v = value("--burst="))) {
            flags.burst = std::strtoul(v, nullptr, 10);
            ok = flags.burst >= 100;
        } else if ((v = value("--outage-seconds="))) {
            flags.outage_seconds = std::atof(v);
            ok = flags.outage_seconds > 0;
        } else if ((v = value("--outage-mode="))) {
            flags.outage_silent = std::strcmp(v, "silent") == 0;
            ok = flags.outage_silent || std::strcmp(v, "refuse") == 0;
        } else if ((v = value("--retry-max-ms="))) {
            flags.retry_max_ms = std::atol(v);
            ok = flags.retry_max_ms >= 1000;
        } else if ((v = value("--forks="))) {
            flags.forks = std::atoi(v);
            ok = flags.forks >= 1;
        } else if ((v = value("--spool-seconds="))) {
            flags.spool_seconds = std::atof(v);
            ok = flags.spool_seconds > 0;
        } else if ((v = value("--spool-events="))) {
            flags.spool_events = std::strtoul(v, nullptr, 10);
            ok = flags.spool_events >= 1;
        } else {
            argv[kept++] = argv[i];
            continue;
        }
        if (!ok) {
            std::fprintf(stderr, "dispatch_bench: bad value in %s (see the list at the top of bench/dispatch_bench.cpp)\n",
                         argv[i]);
            return false;
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

// ---- the collector

// A collector on 127.0.0.1 and a free port, after post_bench's: worker
// threads with an epoll set each share one listening socket; a connection is
// read until one request is complete, answered, and kept open until the
// client closes it (as nginx does with HTTP/1.1).  It can switch to silent
// (read the request, never answer) and to refusing (listener closed; the
// same port is listened on again when it answers once more).  Leaving
// silence closes the connections it held, as a restarted collector would.
// With a marker set, it inflates each body and counts those holding it.
class collector {
public:
    explicit collector(int threads) {
        std::lock_guard<std::mutex> lk(control_);
        if (!listen_locked()) return;
        for (int i = 0; i < threads; ++i) {
            worker w;
            w.ep = ::epoll_create1(EPOLL_CLOEXEC);
            w.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = wake_tag;
            ::epoll_ctl(w.ep, EPOLL_CTL_ADD, w.wake, &ev);
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.u64 = listen_tag;
            ::epoll_ctl(w.ep, EPOLL_CTL_ADD, listener_.load(), &ev);
            workers_.push_back(w);
        }
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run(workers_[i]); });
    }

    ~collector() {
        stopping_.store(true);
        wake_all();
        for (auto& t : threads_) t.join();
        for (auto& w : workers_) {
            ::close(w.ep);
            ::close(w.wake);
        }
        if (listener_ >= 0) ::close(listener_);
    }

    collector(const collector&) = delete;
    collector& operator=(const collector&) = delete;

    const std::string& error() const { return error_; }
    velmora_detail::endpoint endpoint() const { return {"127.0.0.1", port_}; }

    // Listening, answering every request; connections held in silence are closed.
    void answer() { set(false); }
    // Listening, reading requests, never answering.
    void silent() { set(true); }
    // Not listening: connections are refused.
    void refuse() {
        std::lock_guard<std::mutex> lk(control_);
        int l = listener_.exchange(-1);
        if (l < 0) return;
        for (auto& w : workers_) ::epoll_ctl(w.ep, EPOLL_CTL_DEL, l, nullptr);
        ::close(l);
    }

    // Counts the requests whose inflated body contains `m` (empty: none).
    void count_marker(const std::string& m) {
        std::lock_guard<std::mutex> lk(control_);
        marker_ = m;
        markers_.store(0);
        counting_.store(!m.empty());
    }

    std::uint64_t requests() const { return requests_.load(); }
    std::uint64_t markers() const { return markers_.load(); }
    std::uint64_t held() const { return held_.load(); }

    // CPU time of the collector's threads so far.
    double cpu_seconds() {
        double total = 0;
        for (auto& t : threads_) {
            clockid_t id;
            timespec ts{};
            if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
                total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        }
        return total;
    }

private:
    static constexpr std::uint64_t wake_tag = ~std::uint64_t{0};
    static constexpr std::uint64_t listen_tag = ~std::uint64_t{0} - 1;

    struct worker {
        int ep = -1;
        int wake = -1;
    };
    struct connection {
        std::string in;
        bool done = false;  // the request was read (and answered unless held)
        bool held = false;  // read in silence, not answered
    };

    // Binds port_ (any free port the first time) and listens; control_ held.
    bool listen_locked() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        // The port is ours again once the connections of the last listener are
        // gone; a client's ephemeral port may hold it for a moment.
        int rc = -1;
        for (int attempt = 0; attempt < 200; ++attempt) {
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            if (rc == 0 || errno != EADDRINUSE) break;
            std::this_thread::sleep_for(milliseconds(10));
        }
        if (rc != 0 || ::listen(fd, 4096) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            error_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
            std::fprintf(stderr, "collector: %s\n", error_.c_str());
            ::close(fd);
            return false;
        }
        port_ = ntohs(addr.sin_port);
        listener_.store(fd);
        return true;
    }

    void set(bool silent) {
        std::lock_guard<std::mutex> lk(control_);
        silent_.store(silent);
        if (listener_.load() < 0 && listen_locked()) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.u64 = listen_tag;
            for (auto& w : workers_) ::epoll_ctl(w.ep, EPOLL_CTL_ADD, listener_.load(), &ev);
        }
        wake_all();
    }

    void wake_all() {
        std::uint64_t one = 1;
        for (auto& w : workers_)
            if (::write(w.wake, &one, sizeof one) < 0) std::abort();
    }

    // The body of a complete request, or false while it is incomplete.
    static bool request_complete(const std::string& data, std::size_t& body, std::size_t& length) {
        auto end = data.find("\n\n");
        if (end == std::string::npos) return false;
        length = 0;
        auto pos = data.find("\nContent-Length: ");
        if (pos != std::string::npos && pos < end) length = std::strtoul(data.c_str() + pos + 17, nullptr, 10);
        body = end + 2;
        return data.size() >= body + length + 2;
    }

    bool holds_marker(const char* body, std::size_t length, const std::string& marker) {
        z_stream zs{};
        if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
        std::string out(64 * 1024, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body));
        zs.avail_in = static_cast<uInt>(length);
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        inflate(&zs, Z_FINISH);
        out.resize(zs.total_out);
        inflateEnd(&zs);
        return out.find(marker) != std::string::npos;
    }

    // Reads what has arrived and answers a complete request; false when the
    // connection is finished and is to be closed.
    bool serve(int fd, connection& c) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (!c.done) c.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;  // reset by the client
        }
        std::size_t body, length;
        if (c.done || !request_complete(c.in, body, length)) return true;
        c.done = true;
        requests_.fetch_add(1);
        if (counting_.load()) {
            std::string marker;
            {
                std::lock_guard<std::mutex> lk(control_);
                marker = marker_;
            }
            if (!marker.empty() && holds_marker(c.in.data() + body, length, marker)) markers_.fetch_add(1);
        }
        std::string().swap(c.in);
        if (silent_.load()) {
            c.held = true;
            held_.fetch_add(1);
            return true;
        }
        static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        return ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply - 1);
    }

    void finish(int fd, const connection& c) {
        if (c.held) held_.fetch_sub(1);
        ::close(fd);
    }

    void run(const worker& w) {
        std::unordered_map<int, connection> open;
        epoll_event ready[64];
        for (bool stopping = false; !stopping;) {
            int n = ::epoll_wait(w.ep, ready, 64, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            for (int i = 0; i < n && !stopping; ++i) {
                std::uint64_t tag = ready[i].data.u64;
                if (tag == wake_tag) {
                    std::uint64_t count;
                    if (::read(w.wake, &count, sizeof count) < 0) {
                        // Another wake read it first: nothing to do.
                    }
                    stopping = stopping_.load();
                    if (!silent_.load()) {
                        for (auto it = open.begin(); it != open.end();) {
                            if (it->second.held) {
                                finish(it->first, it->second);
                                it = open.erase(it);
                            } else {
                                ++it;
                            }
                        }
                    }
                } else if (tag == listen_tag) {
                    int l = listener_.load();
                    for (int k = 0; l >= 0 && k < 16; ++k) {
                        int c = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) break;
                        // The request has usually arrived with the handshake: serve it at once.
                        auto& conn = open[c];
                        if (!serve(c, conn)) {
                            finish(c, conn);
                            open.erase(c);
                            continue;
                        }
                        epoll_event cev{};
                        cev.events = EPOLLIN | EPOLLRDHUP;
                        cev.data.u64 = static_cast<std::uint64_t>(c);
                        ::epoll_ctl(w.ep, EPOLL_CTL_ADD, c, &cev);
                    }
                } else {
                    int fd = static_cast<int>(tag);
                    auto it = open.find(fd);
                    if (it != open.end() && !serve(fd, it->second)) {
                        finish(fd, it->second);
                        open.erase(it);
                    }
                }
            }
        }
        for (auto& entry : open) finish(entry.first, entry.second);
    }

    std::mutex control_;
    std::atomic<int> listener_{-1};
    std::uint16_t port_ = 0;
    std::atomic<bool> silent_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> counting_{false};
    std::string marker_;
    std::atomic<std::uint64_t> requests_{0}, markers_{0}, held_{0};
    std::vector<worker> workers_;
    std::vector<std::thread> threads_;
    std::string error_;
};

constexpr int collector_threads = 8;

// ---- what the scenarios share

struct fixture {
    collector* server = nullptr;
    velmora::property_map event;  // bench::realistic_event()
    std::size_t event_bytes = 0;  // what the queue counts for it
    bool spool_works = false;
    std::string spool_refusal;    // why not, when it does not
};
fixture shared;

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double process_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// Resets VmHWM to the current RSS; false when the kernel does not allow it.
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Threads of this process now.
int thread_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// A fresh directory under /tmp, removed with everything in it at the end.
struct temp_dir {
    std::string path;
    temp_dir() {
        char name[] = "/tmp/velmora-dispatch-bench.XXXXXX";
        if (::mkdtemp(name) != nullptr) path = name;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string spool() const { return path + "/spool"; }
};

// Aborts the process, after a line naming the scenario, when a scenario
// runs far longer than it can: a hang in the dispatcher.
class watchdog {
public:
    watchdog() : thread_([this] { run(); }) {}
    ~watchdog() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void arm(const std::string& what, double limit_s) {
        std::lock_guard<std::mutex> lk(mu_);
        what_ = what;
        deadline_ = clock_type::now() + from_seconds(limit_s);
        armed_ = true;
        limit_ = limit_s;
    }
    void disarm() {
        std::lock_guard<std::mutex> lk(mu_);
        armed_ = false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        while (!done_) {
            cv_.wait_for(lk, milliseconds(200));
            if (armed_ && clock_type::now() > deadline_) {
                std::fprintf(stderr, "dispatch_bench: %s still running after %.0f s: it hangs; aborting\n",
                             what_.c_str(), limit_);
                std::fflush(stderr);
                std::abort();
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, armed_ = false;
    std::string what_;
    double limit_ = 0;
    clock_type::time_point deadline_{};
    std::thread thread_;
};
watchdog* dog = nullptr;

struct watch {
    watch(const std::string& what, double limit_s) { dog->arm(what, limit_s); }
    ~watch() { dog->disarm(); }
};

std::unique_ptr<velmora_dispatcher> start(const velmora_dispatcher::options& o) {
    return velmora_dispatcher_access::start(shared.server->endpoint(), o);
}

// Options with room in memory for `events` events of the shared kind.
velmora_dispatcher::options roomy(unsigned workers, std::size_t events) {
    velmora_dispatcher::options o;
    o.workers = workers;
    o.queue_limit = events;
    o.queue_bytes = events * shared.event_bytes;
    return o;
}

struct percentiles {
    double p50 = NAN, p99 = NAN, p999 = NAN, max = NAN;
};
percentiles summarize(std::vector<float>& v) {
    percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(v.size()));
        return static_cast<double>(v[std::min(i, v.size() - 1)]);
    };
    p.p50 = at(0.5);
    p.p99 = at(0.99);
    p.p999 = at(0.999);
    p.max = v.back();
    return p;
}

// ---- paced submission

struct paced_result {
    std::vector<float> latency_us;  // every call after the warm-up
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;      // any other result
    double seconds = 0;             // the measured window
    double total_seconds = 0;       // with the warm-up
};

// `threads` threads each make `call` `rate` times a second, open loop (on a
// fixed schedule, whatever the calls cost), from a random phase; every
// call's duration is recorded after a warm-up.  `prepare` runs before the
// wait, outside the timed call; `call` returns whether it was accepted.
template <class Prepare, class Call>
paced_result paced_calls(int threads, double rate, double window_s, double warmup_s, Prepare prepare, Call call) {
    auto period = from_seconds(1.0 / rate);
    auto begin = clock_type::now() + milliseconds(20);
    auto measured = begin + from_seconds(warmup_s);
    auto end = measured + from_seconds(window_s);
    std::vector<std::vector<float>> samples(static_cast<std::size_t>(threads));
    std::atomic<std::uint64_t> accepted{0}, refused{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto& mine = samples[static_cast<std::size_t>(t)];
            mine.reserve(static_cast<std::size_t>(rate * window_s * 1.05) + 16);
            std::mt19937 phase(static_cast<unsigned>(t) + 1);
            auto next = begin + period * static_cast<long>(phase() % 1000) / 1000;
            std::uint64_t ok = 0, no = 0;
            for (; next < end; next += period) {
                auto arg = prepare();
                std::this_thread::sleep_until(next);
                auto t0 = clock_type::now();
                bool r = call(arg);
                auto t1 = clock_type::now();
                if (next >= measured)
                    mine.push_back(static_cast<float>(std::chrono::duration<double, std::micro>(t1 - t0).count()));
                (r ? ok : no) += 1;
            }
            accepted += ok;
            refused += no;
        });
    }
    for (auto& t : pool) t.join();
    paced_result out;
    for (auto& s : samples) out.latency_us.insert(out.latency_us.end(), s.begin(), s.end());
    out.accepted = accepted;
    out.refused = refused;
    out.seconds = window_s;
    out.total_seconds = warmup_s + window_s;
    return out;
}

// submit() paced so; the event is copied before the wait.
paced_result paced_load(velmora_dispatcher& d, int threads, double rate, double window_s, double warmup_s) {
    return paced_calls(
        threads, rate, window_s, warmup_s, [] { return shared.event; },
        [&](velmora::property_map& event) {
            return d.submit(std::move(event), nullptr, 1) == velmora_dispatcher::accepted;
        });
}

void set_latency_counters(benchmark::State& state, paced_result& r) {
    percentiles p = summarize(r.latency_us);
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
    state.counters["p999_us"] = p.p999;
    state.counters["max_us"] = p.max;
    state.counters["calls"] = static_cast<double>(r.latency_us.size());
    state.counters["refused"] = static_cast<double>(r.refused);
    state.counters["events_per_s"] = static_cast<double>(r.accepted) / r.total_seconds;
}

// ---- the synchronous path, the yardstick

struct sync_part {
    double wall = 0, cpu = 0, others = 0;
    std::size_t sent = 0, failed = 0;
};

// build_payload + velmora::gzip + post_to against the same collector, as
// post_event does it, `count` times on the calling thread; the map copies are
// made in batches outside the clocks.  With `cross_check`, `others` is the
// CPU the process's other threads (neither this one nor the collector's)
// spent meanwhile.
sync_part sync_sender(std::size_t count, bool cross_check) {
    const std::size_t batch = 500;
    sync_part r;
    std::vector<velmora::property_map> events;
    auto to = shared.server->endpoint();
    while (r.sent + r.failed < count) {
        events.assign(std::min(batch, count - r.sent - r.failed), shared.event);
        auto t0 = clock_type::now();
        double c0 = thread_cpu(), p0 = 0, k0 = 0;
        if (cross_check) p0 = process_cpu(), k0 = shared.server->cpu_seconds();
        for (auto& e : events) {
            std::string payload;
            std::int32_t n = 0;
            if (velmora_detail::build_payload(e, payload)) {
                std::int32_t length = velmora::gzip(payload);
                n = velmora_detail::post_to(to, velmora_detail::step_limit, payload.data(), length, nullptr, 1);
            }
            (n > 0 ? r.sent : r.failed) += 1;
        }
        double c1 = thread_cpu();
        if (cross_check) r.others += (process_cpu() - p0) - (shared.server->cpu_seconds() - k0) - (c1 - c0);
        r.cpu += c1 - c0;
        r.wall += seconds(clock_type::now() - t0);
    }
    return r;
}

// The synchronous path, the yardstick: flags.burst events from `senders`
// threads; events per second (the sum of each sender's), wall and CPU time
// per event.  With one sender, other_cpu_us_per_event should be near 0: it
// shows that taking the collector's threads out of the process's CPU, as the
// delivery runs do, leaves only the sender's.
void bm_sync(benchmark::State& state, int senders) {
    shared.server->answer();
    watch w("BM_SyncPost", 300);
    for (auto _ : state) {
        std::vector<sync_part> parts(static_cast<std::size_t>(senders));
        if (senders == 1) {
            parts[0] = sync_sender(flags.burst, true);
        } else {
            std::vector<std::thread> pool;
            for (auto& part : parts)
                pool.emplace_back([&part, senders] { part = sync_sender(flags.burst / senders, false); });
            for (auto& t : pool) t.join();
        }
        sync_part all;
        double rate = 0;
        for (auto& part : parts) {
            all.sent += part.sent;
            all.failed += part.failed;
            all.cpu += part.cpu;
            all.others += part.others;
            all.wall = std::max(all.wall, part.wall);
            if (part.wall > 0) rate += static_cast<double>(part.sent) / part.wall;
        }
        if (all.failed > 0) {
            state.SkipWithError("post_to failed: is the collector reachable?");
            break;
        }
        double sent = static_cast<double>(all.sent);
        state.SetIterationTime(all.wall);
        state.counters["events_per_s"] = rate;
        state.counters["us_per_event"] = static_cast<double>(senders) / rate * 1e6;
        state.counters["cpu_us_per_event"] = all.cpu / sent * 1e6;
        if (senders == 1) state.counters["other_cpu_us_per_event"] = all.others / sent * 1e6;
    }
}

// ---- submit latency, memory only

void bm_submit_latency(benchmark::State& state, bool silent) {
    watch w(silent ? "BM_SubmitLatency/silent" : "BM_SubmitLatency/healthy", flags.latency_seconds + 60);
    for (auto _ : state) {
        shared.server->answer();
        if (silent) shared.server->silent();
        // Room for everything submitted: in silence nothing leaves the queue.
        std::size_t room = static_cast<std::size_t>(16000 * (flags.latency_seconds + 1)) + 10000;
        auto d = start(roomy(flags.workers, room));
        if (!d) {
            state.SkipWithError("velmora_dispatcher start failed");
            break;
        }
        paced_result r = paced_load(*d, 8, 2000, flags.latency_seconds, flags.warmup_s);
        state.SetIterationTime(r.seconds);
        set_latency_counters(state, r);
        if (!silent) {
            bool flushed = d->flush(milliseconds(30000));
            auto s = d->stats();
            state.counters["delivered"] = static_cast<double>(s.delivered);
            state.counters["lost"] = static_cast<double>(s.accepted - s.delivered);
            if (!flushed) std::fprintf(stderr, "BM_SubmitLatency/healthy: flush(30 s) timed out\n");
        } else {
            state.counters["held"] = static_cast<double>(shared.server->held());
        }
        d->shutdown(milliseconds(silent ? 0 : 2000));
        d.reset();
        shared.server->answer();
    }
}

// ---- memory per queued event

// Heap bytes each waiting event holds: 2 x flags.burst events submitted
// (each a copy of the shared event, freed by submit()) with the collector
// refusing, so that they wait in the queue; mallinfo2() before and after.
void bm_queue_memory(benchmark::State& state) {
    watch w("BM_QueueMemory", 120);
    for (auto _ : state) {
        shared.server->refuse();
        const std::size_t n = 2 * flags.burst;
        auto o = roomy(1, n + 100);
        o.queue_bytes *= 2;  // the first thousand wait uncompressed
        o.retry_first = milliseconds(60000);  // no probe while it is measured
        o.retry_max = milliseconds(60000);
        auto d = start(o);
        if (!d) {
            state.SkipWithError("velmora_dispatcher start failed");
            break;
        }
        // The first fails at once and puts delivery in backoff.
        d->submit(shared.event, nullptr, 1);
        for (int i = 0; i < 500 && d->stats().in_flight > 0; ++i) std::this_thread::sleep_for(milliseconds(2));
        malloc_trim(0);
        const double before = static_cast<double>(mallinfo2().uordblks);
        auto t0 = clock_type::now();
        std::size_t refused = 0;
        for (std::size_t i = 0; i < n; ++i) refused += d->submit(shared.event, nullptr, 1) != velmora_dispatcher::accepted;
        auto t1 = clock_type::now();
        const double after = static_cast<double>(mallinfo2().uordblks);
        auto s = d->stats();
        state.SetIterationTime(seconds(t1 - t0));
        state.counters["bytes_per_event"] = (after - before) / static_cast<double>(n);
        state.counters["body_bytes"] = static_cast<double>(shared.event_bytes - sizeof(velmora_detail::pending_event));
        state.counters["pending"] = static_cast<double>(s.pending);
        state.counters["refused"] = static_cast<double>(refused);
        d->shutdown(milliseconds(0));
        d.reset();
        shared.server->answer();
    }
}

// ---- delivery rate and CPU per event

// A burst of flags.burst events into a big queue, timed from the first
// submit until flush() returns.  The worker side's CPU is the process's less
// the collector's threads and the submitting thread.
void bm_delivery(benchmark::State& state, unsigned workers) {
    watch w("BM_DeliveryRate", 300);
    shared.server->answer();
    for (auto _ : state) {
        auto d = start(roomy(workers, flags.burst + 1000));
        if (!d) {
            state.SkipWithError("velmora_dispatcher start failed");
            break;
        }
        // Warm up the threads and the collector's connections.
        for (int i = 0; i < 200; ++i) d->submit(shared.event, nullptr, 1);
        d->flush(milliseconds(10000));
        std::uint64_t before = d->stats().delivered;

        std::vector<velmora::property_map> events(flags.burst, shared.event);
        double p0 = process_cpu(), c0 = shared.server->cpu_seconds(), m0 = thread_cpu();
        auto t0 = clock_type::now();
        std::size_t refused = 0;
        for (auto& e : events) refused += d->submit(std::move(e), nullptr, 1) != velmora_dispatcher::accepted;
        double m1 = thread_cpu();
        bool flushed = d->flush(milliseconds(120000));
        auto t1 = clock_type::now();
        double p1 = process_cpu(), c1 = shared.server->cpu_seconds();
        auto s = d->stats();
        d->shutdown(milliseconds(1000));
        d.reset();

        double wall = seconds(t1 - t0);
        double delivered = static_cast<double>(s.delivered - before);
        state.SetIterationTime(wall);
        state.counters["events_per_s"] = delivered / wall;
        state.counters["worker_cpu_us_per_event"] = ((p1 - p0) - (c1 - c0) - (m1 - m0)) / delivered * 1e6;
        state.counters["collector_cpu_us_per_event"] = (c1 - c0) / delivered * 1e6;
        state.counters["submit_us"] = (m1 - m0) / static_cast<double>(flags.burst) * 1e6;
        state.counters["cores"] = (p1 - p0) / wall;
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["lost"] = static_cast<double>(s.accepted - s.delivered);
        if (!flushed) std::fprintf(stderr, "BM_DeliveryRate: flush(120 s) timed out\n");
    }
}

// ---- an outage

// 1,000 events a second from one thread: 1 s healthy, the outage, then the
// collector is back; submission goes on for at least a second after it and
// until the backlog has gone.  Drain: from the return until everything
// accepted before it is delivered.  RSS growth: the peak over the RSS at the
// start (after malloc_trim), from VmHWM reset at the start and sampled.
void bm_outage(benchmark::State& state) {
    const double rate = 1000;
    watch w("BM_Outage", flags.outage_seconds + 180);
    shared.server->answer();
    for (auto _ : state) {
        std::size_t room = static_cast<std::size_t>(2 * rate * (flags.outage_seconds + 10));
        auto o = roomy(flags.workers, room);
        o.retry_max = milliseconds(flags.retry_max_ms);
        if (flags.smoke) o.retry_first = milliseconds(50);
        malloc_trim(0);
        long base_kb = status_kb("VmRSS");
        bool hwm = reset_peak_rss();
        auto d = start(o);
        if (!d) {
            state.SkipWithError("velmora_dispatcher start failed");
            break;
        }

        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> refused{0};
        std::thread submitter([&] {
            auto next = clock_type::now();
            auto period = from_seconds(1.0 / rate);
            while (!stop.load()) {
                velmora::property_map event = shared.event;
                std::this_thread::sleep_until(next);
                if (d->submit(std::move(event), nullptr, 1) != velmora_dispatcher::accepted) ++refused;
                next += period;
            }
        });
        std::atomic<long> peak_kb{base_kb};
        std::atomic<std::uint64_t> peak_pending{0};
        std::thread sampler([&] {
            while (!stop.load()) {
                long kb = status_kb("VmRSS");
                if (kb > peak_kb.load()) peak_kb.store(kb);
                std::uint64_t p = d->stats().pending;
                if (p > peak_pending.load()) peak_pending.store(p);
                std::this_thread::sleep_for(milliseconds(20));
            }
        });

        std::this_thread::sleep_for(flags.settle);
        if (flags.outage_silent)
            shared.server->silent();
        else
            shared.server->refuse();
        std::this_thread::sleep_for(from_seconds(flags.outage_seconds));
        shared.server->answer();
        auto back = clock_type::now();
        std::uint64_t owed = d->stats().accepted;
        double drain = NAN;
        auto give_up = back + milliseconds(flags.retry_max_ms) + std::chrono::seconds(60);
        while (clock_type::now() < give_up) {
            if (d->stats().delivered >= owed) {
                drain = seconds(clock_type::now() - back);
                break;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        std::this_thread::sleep_until(back + flags.settle);
        stop.store(true);
        submitter.join();
        sampler.join();
        bool flushed = d->flush(milliseconds(60000));
        auto s = d->stats();
        long hwm_kb = hwm ? status_kb("VmHWM") : -1;
        d->shutdown(milliseconds(1000));
        d.reset();

        long growth_kb = std::max(hwm_kb, peak_kb.load()) - base_kb;
        state.SetIterationTime(std::isnan(drain) ? 0.0 : drain);
        state.counters["lost"] = static_cast<double>(refused.load() + (s.accepted - s.delivered));
        state.counters["refused"] = static_cast<double>(refused.load());
        state.counters["accepted"] = static_cast<double>(s.accepted);
        state.counters["drain_s"] = drain;
        state.counters["rss_growth_MB"] = static_cast<double>(growth_kb) / 1024.0;
        state.counters["queue_bytes_MB"] = static_cast<double>(o.queue_bytes) / (1 << 20);
        state.counters["peak_pending"] = static_cast<double>(peak_pending.load());
        state.counters["rss_B_per_pending"] =
            peak_pending.load() ? static_cast<double>(growth_kb) * 1024.0 / static_cast<double>(peak_pending.load())
                                : NAN;
        state.counters["queue_B_per_event"] = static_cast<double>(shared.event_bytes);
        if (!flushed) std::fprintf(stderr, "BM_Outage: flush(60 s) after the outage timed out\n");
    }
}

// ---- shutdown against a silent collector

void bm_shutdown(benchmark::State& state) {
    watch w("BM_ShutdownSilent", 60);
    for (auto _ : state) {
        shared.server->answer();
        int threads_before = thread_count();
        shared.server->silent();
        std::uint64_t held0 = shared.server->held();
        auto d = start(roomy(8, 1000));
        if (!d) {
            state.SkipWithError("velmora_dispatcher start failed");
            break;
        }
        for (int i = 0; i < 64; ++i) d->submit(shared.event, nullptr, 1);
        // Until all eight calls are in flight and held by the collector.
        auto limit = clock_type::now() + std::chrono::seconds(5);
        while (clock_type::now() < limit &&
               (d->stats().in_flight < 8 || shared.server->held() < held0 + 8))
            std::this_thread::sleep_for(milliseconds(1));
        auto in_flight = d->stats().in_flight;
        auto t0 = clock_type::now();
        d->shutdown(milliseconds(flags.shutdown_ms));
        double took = seconds(clock_type::now() - t0);
        int threads_left = thread_count() - threads_before;
        d.reset();
        shared.server->answer();
        state.SetIterationTime(took);
        state.counters["shutdown_s"] = took;
        state.counters["in_flight"] = static_cast<double>(in_flight);
        state.counters["threads_left"] = threads_left;
    }
}

// ---- fork() under load

// Two threads submit 2,000 events a second each while the main thread forks;
// each child submits an event marked "fork_child", reads the stats, flushes,
// destroys its copy of the dispatcher and exits.  A child that has not
// exited after 5 s is killed and counted as a deadlock.
void bm_forks(benchmark::State& state) {
    watch w("BM_ForkUnderLoad", 120 + flags.forks * 0.5);
    shared.server->answer();
    for (auto _ : state) {
        shared.server->count_marker("fork_child=");
        malloc_trim(0);
        auto d = start(roomy(2, 200000));
        if (!d) {
            state.SkipWithError("velmora_dispatcher start failed");
            break;
        }
        velmora::property_map marked = shared.event;
        marked["fork_child"] = "yes";
        std::atomic<bool> stop{false};
        std::vector<std::thread> load;
        for (int t = 0; t < 2; ++t) {
            load.emplace_back([&] {
                auto next = clock_type::now();
                while (!stop.load()) {
                    velmora::property_map event = shared.event;
                    std::this_thread::sleep_until(next);
                    d->submit(std::move(event), nullptr, 1);
                    next += std::chrono::microseconds(500);
                }
            });
        }
        std::this_thread::sleep_for(flags.smoke ? milliseconds(20) : milliseconds(100));

        long rss_kb = status_kb("VmRSS");  // what fork() copies the page tables of
        int deadlocks = 0, crashed = 0, wrong = 0, done = 0, fork_failed = 0;
        double fork_s = 0, child_s = 0;
        for (int i = 0; i < flags.forks && deadlocks < 5; ++i) {
            auto t0 = clock_type::now();
            pid_t pid = ::fork();
            if (pid == 0) {
                auto r = d->submit(marked, nullptr, 1);
                auto s = d->stats();
                d->flush(milliseconds(100));
                d.reset();
                ::_exit(r == velmora_dispatcher::stopped && s.submitted > 0 ? 0 : 10 + static_cast<int>(r));
            }
            auto t1 = clock_type::now();
            if (pid < 0) {
                ++fork_failed;
                continue;
            }
            fork_s += seconds(t1 - t0);
            int status = 0;
            pid_t got = 0;
            auto limit = t1 + std::chrono::seconds(5);
            while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && clock_type::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (got == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++deadlocks;
                std::fprintf(stderr, "BM_ForkUnderLoad: child %d still running after 5 s; killed\n", pid);
                continue;
            }
            child_s += seconds(clock_type::now() - t1);
            ++done;
            if (WIFSIGNALED(status))
                ++crashed;
            else if (WEXITSTATUS(status) != 0)
                ++wrong;
        }
        stop.store(true);
        for (auto& t : load) t.join();
        bool flushed = d->flush(milliseconds(30000));
        auto s = d->stats();
        d->shutdown(milliseconds(1000));
        d.reset();
        // Whatever a child might have sent has arrived by now.
        std::this_thread::sleep_for(flags.smoke ? milliseconds(20) : milliseconds(200));
        state.SetIterationTime(fork_s + child_s);
        state.counters["forks"] = done + deadlocks;
        state.counters["deadlocks"] = deadlocks;
        state.counters["crashed"] = crashed;
        state.counters["wrong_result"] = wrong;
        state.counters["fork_failed"] = fork_failed;
        state.counters["child_events_sent"] = static_cast<double>(shared.server->markers());
        state.counters["parent_lost"] = static_cast<double>(s.accepted - s.delivered);
        state.counters["fork_ms"] = done ? fork_s / done * 1e3 : NAN;
        state.counters["child_ms"] = done ? child_s / done * 1e3 : NAN;
        state.counters["rss_MB"] = static_cast<double>(rss_kb) / 1024.0;
        shared.server->count_marker("");
        if (!flushed) std::fprintf(stderr, "BM_ForkUnderLoad: flush(30 s) timed out\n");
    }
}

// ---- the spool

velmora_dispatcher::options spooled(const temp_dir& dir, velmora_dispatcher::durability_level level) {
    velmora_dispatcher::options o = roomy(flags.workers, 10000);
    o.spool_dir = dir.spool();
    o.durability = level;
    o.spool_bytes = std::uint64_t{8} << 30;
    return o;
}

// The paced latency run with a spool and a healthy collector; syncs_per_s
// counts the process's fsync and fdatasync calls in the window.
void bm_spool_latency(benchmark::State& state, velmora_dispatcher::durability_level level) {
    bool power = level == velmora_dispatcher::power;
    watch w(power ? "BM_SpoolSubmitLatency/power" : "BM_SpoolSubmitLatency/process", flags.latency_seconds + 120);
    shared.server->answer();
    for (auto _ : state) {
        temp_dir dir;
        auto d = start(spooled(dir, level));
        if (!d) {
            state.SkipWithError("velmora_dispatcher start failed with a spool");
            break;
        }
        std::uint64_t syncs0 = sync_calls.load();
        auto t0 = clock_type::now();
        paced_result r = paced_load(*d, 8, 2000, flags.latency_seconds, flags.warmup_s);
        double window = seconds(clock_type::now() - t0);
        std::uint64_t syncs = sync_calls.load() - syncs0;
        state.SetIterationTime(r.seconds);
        set_latency_counters(state, r);
        state.counters["syncs_per_s"] = static_cast<double>(syncs) / window;
        bool flushed = d->flush(milliseconds(60000));
        auto s = d->stats();
        state.counters["lost"] = static_cast<double>(s.accepted - s.delivered);
        if (!flushed) std::fprintf(stderr, "BM_SpoolSubmitLatency: flush(60 s) timed out\n");
        d->shutdown(milliseconds(1000));
    }
}

// The floor beside the spool's figures: the same threads and pace, each
// call one write() of 700 bytes to an O_APPEND file (what a log line costs).
void bm_write_floor(benchmark::State& state) {
    watch w("BM_WriteFloor", flags.latency_seconds + 60);
    for (auto _ : state) {
        temp_dir dir;
        const std::string path = dir.path + "/floor";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot create the floor's file");
            break;
        }
        const std::string line(700, 'w');
        paced_result r = paced_calls(
            8, 2000, flags.latency_seconds, 0.25, [] { return 0; },
            [&](int) { return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()); });
        ::close(fd);
        state.SetIterationTime(r.seconds);
        set_latency_counters(state, r);
    }
}

// The floor beside the spooled submit: the spool's insert alone, from the
// same threads at the same pace, of the body submit() stores (the event's
// payload, compressed); a keeper removes what was inserted and commits the
// removals every millisecond, as the workers' and housekeeping's flushes do.
void bm_spool_insert_floor(benchmark::State& state) {
    watch w("BM_SpoolInsertFloor", flags.latency_seconds + 60);
    velmora::property_map event = shared.event;
    std::string body;
    if (!velmora_detail::build_payload(event, body) || velmora::gzip(body) <= 0) {
        state.SkipWithError("the event's body could not be built");
        return;
    }
    for (auto _ : state) {
        temp_dir dir;
        velmora_detail::spool_settings settings;
        settings.dir = dir.spool();
        settings.max_bytes = std::uint64_t{8} << 30;
        std::string error;
        auto sp = velmora_detail::spool::open(settings, error);
        if (!sp) {
            state.SkipWithError(("the spool did not open: " + error).c_str());
            break;
        }
        std::mutex mu;
        std::vector<std::int64_t> inserted;
        std::atomic<bool> done{false};
        std::thread keeper([&] {
            std::vector<std::int64_t> ids;
            while (!done.load()) {
                std::this_thread::sleep_for(milliseconds(1));
                {
                    std::lock_guard<std::mutex> g(mu);
                    ids.swap(inserted);
                }
                if (!ids.empty()) sp->remove(ids);
                ids.clear();
                sp->flush();
            }
        });
        paced_result r = paced_calls(
            8, 2000, flags.latency_seconds, flags.warmup_s, [&] { return body; },
            [&](std::string& b) {
                velmora_detail::spool_record rec;
                rec.submitted_ms = 1;
                rec.tp = 1;
                rec.body = std::move(b);
                if (sp->insert(rec) != velmora_detail::spool_status::ok) return false;
                std::lock_guard<std::mutex> g(mu);
                inserted.push_back(rec.id);
                return true;
            });
        done = true;
        keeper.join();
        state.SetIterationTime(r.seconds);
        set_latency_counters(state, r);
    }
}

// Eight threads submit as fast as they can into the spool for
// flags.spool_seconds, with the collector refusing: nothing leaves.
// Stops early at `limit` accepted events (0: none).
double fill_spool(velmora_dispatcher& d, double for_s, std::size_t limit, std::uint64_t& refused) {
    std::atomic<std::uint64_t> tickets{0}, no{0};
    auto end = clock_type::now() + from_seconds(for_s);
    auto t0 = clock_type::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&] {
            while (clock_type::now() < end) {
                if (limit && tickets.fetch_add(1) >= limit) break;
                if (d.submit(shared.event, nullptr, 1) != velmora_dispatcher::accepted) {
                    if (limit) tickets.fetch_sub(1);
                    if (++no > 1000) break;  // full, or failing: stop
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    refused = no.load();
    return seconds(clock_type::now() - t0);
}

void bm_spool_ingest(benchmark::State& state) {
    watch w("BM_SpoolIngest", flags.spool_seconds + 120);
    for (auto _ : state) {
        shared.server->refuse();
        temp_dir dir;
        auto d = start(spooled(dir, velmora_dispatcher::process));
        if (!d) {
            shared.server->answer();
            state.SkipWithError("velmora_dispatcher start failed with a spool");
            break;
        }
        std::uint64_t refused = 0;
        double took = fill_spool(*d, flags.spool_seconds, 0, refused);
        auto s = d->stats();
        d->shutdown(milliseconds(0));
        d.reset();
        shared.server->answer();
        state.SetIterationTime(took);
        state.counters["events_per_s"] = static_cast<double>(s.accepted) / took;
        state.counters["accepted"] = static_cast<double>(s.accepted);
        state.counters["refused"] = static_cast<double>(refused);
        state.counters["delivered"] = static_cast<double>(s.delivered);
    }
}

// Bytes the spool directory takes on disk (allocated blocks of its files).
double disk_bytes(const std::string& dir) {
    double total = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
        struct stat st {};
        if (::stat(f.path().c_str(), &st) == 0) total += static_cast<double>(st.st_blocks) * 512;
    }
    return total;
}

// An outage longer than the spool holds: with the collector refusing, submit
// until the spool says full (its default 64 MB bound), measure what the spool
// takes on disk, then bring the collector back and time the drain.  The rate
// of an hour-long outage changes nothing but the time to fill it.
void bm_spool_full(benchmark::State& state) {
    watch w("BM_SpoolFull", 900);
    for (auto _ : state) {
        temp_dir dir;
        auto o = spooled(dir, velmora_dispatcher::process);
        o.spool_bytes = flags.full_spool_bytes ? flags.full_spool_bytes
                                               : velmora_dispatcher::options{}.spool_bytes;  // the default bound
        o.retry_max = milliseconds(flags.retry_max_ms);
        if (flags.smoke) o.retry_first = milliseconds(50);
        shared.server->refuse();
        auto d = start(o);
        if (!d) {
            shared.server->answer();
            state.SkipWithError("velmora_dispatcher start failed with a spool");
            break;
        }
        std::uint64_t refused = 0;
        fill_spool(*d, 300, 0, refused);
        // Let the housekeeping thread's checkpoints run, as during a long outage.
        std::this_thread::sleep_for(flags.smoke ? flags.settle : milliseconds(500));
        auto full = d->stats();
        double disk = disk_bytes(dir.spool());
        auto t0 = clock_type::now();
        shared.server->answer();
        bool drained = d->flush(milliseconds(600000));
        double drain = seconds(clock_type::now() - t0);
        double after = disk_bytes(dir.spool());
        d->shutdown(milliseconds(1000));
        state.SetIterationTime(drain);
        state.counters["spooled_at_full"] = static_cast<double>(full.spooled);
        state.counters["spool_bytes_MB"] = static_cast<double>(full.spool_bytes) / 1e6;
        state.counters["bound_MB"] = static_cast<double>(o.spool_bytes) / 1e6;
        state.counters["disk_MB"] = disk / 1e6;
        state.counters["disk_after_drain_MB"] = after / 1e6;
        state.counters["drain_s"] = drained ? drain : -1;
        state.counters["refused_full"] = static_cast<double>(full.refused_full);
    }
}

// A spool left with flags.spool_events events (filled with the collector
// refusing), then start() and the first submit() that returns accepted, with
// the collector back.
void bm_spool_restart(benchmark::State& state) {
    watch w("BM_SpoolRestart", 600);
    for (auto _ : state) {
        temp_dir dir;
        auto o = spooled(dir, velmora_dispatcher::process);
        shared.server->refuse();
        auto d = start(o);
        if (!d) {
            shared.server->answer();
            state.SkipWithError("velmora_dispatcher start failed with a spool");
            break;
        }
        std::uint64_t refused = 0;
        double fill = fill_spool(*d, 500, flags.spool_events, refused);
        auto left = d->stats();  // before shutdown, which closes the spool
        d->shutdown(milliseconds(0));
        d.reset();
        shared.server->answer();

        auto t0 = clock_type::now();
        auto again = start(o);
        auto t1 = clock_type::now();
        int tries = 0;
        bool ok = false;
        while (again && !ok && tries++ < 100) ok = again->submit(shared.event, nullptr, 1) == velmora_dispatcher::accepted;
        auto t2 = clock_type::now();
        if (!again || !ok) {
            state.SkipWithError("the restarted dispatcher did not accept an event");
            break;
        }
        auto s = again->stats();
        again->shutdown(milliseconds(0));
        again.reset();
        state.SetIterationTime(seconds(t2 - t0));
        state.counters["ready_ms"] = seconds(t2 - t0) * 1e3;
        state.counters["start_ms"] = seconds(t1 - t0) * 1e3;
        state.counters["left_in_spool"] = static_cast<double>(left.spooled);
        state.counters["recovered"] = static_cast<double>(s.recovered);
        state.counters["fill_events_per_s"] = static_cast<double>(left.accepted) / fill;
        state.counters["submits_until_accepted"] = tries;
    }
}

// Whether start() gives a dispatcher with a spool, and the line it printed if not.
void probe_spool() {
    temp_dir dir;
    velmora_dispatcher::options o;
    o.workers = 1;
    o.spool_dir = dir.spool();
    auto d = start(o);
    shared.spool_works = d != nullptr;
    if (d) d->shutdown(milliseconds(0));
    if (dir.path.empty()) shared.spool_refusal = "no temporary directory under /tmp";
}

// ---- the goals

void goals() {
    using bench::figure;
    using bench::goal_line;
    auto line = [](const std::string& what, double v, const std::string& goal, bool met) {
        goal_line(what, v, goal, std::isnan(v) ? 0 : met ? 1 : 0);
    };
    const std::string h = "BM_SubmitLatency/healthy", s = "BM_SubmitLatency/silent";
    double hp50 = figure(h, 1, "p50_us"), hp99 = figure(h, 1, "p99_us");
    line("submit, 8 threads x 2,000/s, healthy collector: median (us)", hp50, "<= 2", hp50 <= 2);
    line("  p99 (us)", hp99, "<= 10", hp99 <= 10);
    goal_line("  reference: post_event on loopback, one thread (us per call)",
              figure("BM_SyncPost", 1, "us_per_event"), "report", -1);
    double sp99 = figure(s, 1, "p99_us");
    goal_line("submit, the same with the collector silent: median (us)", figure(s, 1, "p50_us"), "report", -1);
    line("  p99 (us)", sp99, "<= 1.5 x " + std::to_string(hp99).substr(0, 5), sp99 <= 1.5 * hp99);

    // Against the floor measured beside it: a write() of 700 B from the same threads at the same pace.
    double fp99 = figure("BM_WriteFloor", 1, "p99_us"), fp999 = figure("BM_WriteFloor", 1, "p999_us");
    double hp999 = figure(h, 1, "p999_us");
    char floor_goal[64];
    std::snprintf(floor_goal, sizeof floor_goal, "<= 1.5 x %.1f", fp99);
    line("  p99 (us), against the write() floor", hp99, floor_goal, hp99 <= 1.5 * fp99);
    std::snprintf(floor_goal, sizeof floor_goal, "<= 2 x %.1f", fp999);
    line("  p99.9 (us), against the write() floor", hp999, floor_goal, hp999 <= 2 * fp999);
    double per_event = figure("BM_QueueMemory", 1, "bytes_per_event");
    line("memory per queued event (bytes; the body sent is " +
             std::to_string(static_cast<long>(figure("BM_QueueMemory", 1, "body_bytes"))) + ")",
         per_event, "<= 1200", per_event <= 1200);

    double sync = figure("BM_SyncPost", 1, "events_per_s");
    double sync_cpu = figure("BM_SyncPost", 1, "cpu_us_per_event");
    goal_line("synchronous rate, one thread (events/s)", sync, "report", -1);
    unsigned cpus = std::thread::hardware_concurrency();
    for (unsigned n : {1u, 2u, 4u, 8u}) {
        std::string name = "BM_DeliveryRate/workers:" + std::to_string(n);
        double rate = figure(name, 1, "events_per_s");
        double cores = figure(name, 1, "cores");
        char what[160], target[48];
        std::snprintf(what, sizeof what, "events/s delivered, %u worker%s (%.1f of %u CPUs busy)", n,
                      n > 1 ? "s" : "", cores, cpus);
        // Once the process keeps (nearly) every CPU busy the CPUs have run out.
        bool cpu_bound = cores >= 0.85 * cpus;
        std::snprintf(target, sizeof target, ">= %.0f%s", 0.9 * n * sync, cpu_bound ? " (CPUs out)" : "");
        goal_line(what, rate, target, std::isnan(rate) || std::isnan(sync) ? 0 : cpu_bound ? -1 : rate >= 0.9 * n * sync);
        if (n > 1) {
            // What the synchronous path itself reaches with as many threads:
            // the scaling the loopback and the collector allow.
            double same = figure("BM_SyncPost/senders:" + std::to_string(n), 1, "events_per_s");
            std::snprintf(what, sizeof what, "  reference: synchronous path on %u threads (events/s)", n);
            std::snprintf(target, sizeof target, "x %.2f", rate / same);
            goal_line(what, same, target, -1);
        }
    }
    goal_line("CPU per event, synchronous post_event (us)", sync_cpu, "report", -1);
    for (unsigned n : {1u, 2u, 4u, 8u}) {
        std::string name = "BM_DeliveryRate/workers:" + std::to_string(n);
        double cpu = figure(name, 1, "worker_cpu_us_per_event");
        char what[160], target[48];
        std::snprintf(what, sizeof what, "  CPU per delivered event, worker side, %u worker%s (us)", n, n > 1 ? "s" : "");
        std::snprintf(target, sizeof target, "<= %.1f", sync_cpu);
        line(what, cpu, target, cpu <= sync_cpu);
    }

    char outage[160];
    std::snprintf(outage, sizeof outage, "outage of %.0f s at 1,000/s, collector %s: events lost", flags.outage_seconds,
                  flags.outage_silent ? "silent" : "refusing");
    double lost = figure("BM_Outage", 1, "lost");
    line(outage, lost, "0", lost == 0);
    double drain = figure("BM_Outage", 1, "drain_s");
    double drain_goal = static_cast<double>(flags.retry_max_ms) / 1000.0 + 1;
    char target[48];
    std::snprintf(target, sizeof target, "<= %.1f", drain_goal);
    line("  drained after the collector's return (s; retry_max " + std::to_string(flags.retry_max_ms) + " ms)", drain,
         target, drain <= drain_goal);
    double growth = figure("BM_Outage", 1, "rss_growth_MB");
    double qmb = figure("BM_Outage", 1, "queue_bytes_MB");
    std::snprintf(target, sizeof target, "<= %.0f", qmb + 4);
    line("  peak RSS growth (MB; queue_bytes + 4 MB)", growth, target, growth <= qmb + 4);
    goal_line("  RSS growth per pending event at the peak (bytes)", figure("BM_Outage", 1, "rss_B_per_pending"),
              "report", -1);

    double down = figure("BM_ShutdownSilent", 1, "shutdown_s");
    line("shutdown(2 s), silent collector, 8 calls in flight (s)", down, "<= 2.05", down <= 2.05);
    double left = figure("BM_ShutdownSilent", 1, "threads_left");
    line("  threads left after it", left, "0", left == 0);

    double forks = figure("BM_ForkUnderLoad", 1, "forks");
    double dead = figure("BM_ForkUnderLoad", 1, "deadlocks");
    line("forks under load: children deadlocked, of " + std::to_string(static_cast<long>(std::isnan(forks) ? 0 : forks)),
         dead, "0", dead == 0);
    double sent = figure("BM_ForkUnderLoad", 1, "child_events_sent");
    line("  events sent by a child", sent, "0", sent == 0);
    double odd = figure("BM_ForkUnderLoad", 1, "crashed") + figure("BM_ForkUnderLoad", 1, "wrong_result");
    line("  children crashed, or submit() not stopped in them", odd, "0", odd == 0);

    if (!shared.spool_works) {
        std::printf("spool: velmora_dispatcher::start returned null for a spool%s%s; spool goals skipped\n",
                    shared.spool_refusal.empty() ? "" : ": ", shared.spool_refusal.c_str());
        return;
    }
    const std::string sp = "BM_SpoolSubmitLatency/process", pw = "BM_SpoolSubmitLatency/power";
    double a = figure(sp, 1, "p50_us"), b = figure(sp, 1, "p99_us"), c = figure(sp, 1, "p999_us");
    // Each goal is the larger of a fixed figure and 1.2 x the spool's insert alone measured beside it.
    const std::string fl = "BM_SpoolInsertFloor";
    auto spool_goal = [&](const char* what, double v, double fixed, const char* counter) {
        const double alone = figure(fl, 1, counter);
        const double bound = std::isnan(alone) ? fixed : std::max(fixed, 1.2 * alone);
        char goal[64];
        std::snprintf(goal, sizeof goal, "<= %.0f", bound);
        line(what, v, goal, v <= bound);
    };
    spool_goal("spool, durability process, 8 threads x 2,000/s: submit p50 (us)", a, 40, "p50_us");
    spool_goal("  p99 (us)", b, 300, "p99_us");
    spool_goal("  p99.9 (us)", c, 2000, "p999_us");
    goal_line("  floor: the spool's insert alone, same threads and bodies: p50 (us)", figure(fl, 1, "p50_us"), "report", -1);
    goal_line("    p99 (us)", figure(fl, 1, "p99_us"), "report", -1);
    goal_line("    p99.9 (us)", figure(fl, 1, "p999_us"), "report", -1);
    goal_line("  floor: write() of 700 B to an O_APPEND file, same threads: p50 (us)", figure("BM_WriteFloor", 1, "p50_us"),
              "report", -1);
    goal_line("    p99 (us)", figure("BM_WriteFloor", 1, "p99_us"), "report", -1);
    goal_line("    p99.9 (us)", figure("BM_WriteFloor", 1, "p999_us"), "report", -1);
    goal_line("spool, durability power: submit p50 (us)", figure(pw, 1, "p50_us"), "report", -1);
    goal_line("  p99 (us)", figure(pw, 1, "p99_us"), "report", -1);
    goal_line("  p99.9 (us)", figure(pw, 1, "p999_us"), "report", -1);
    goal_line("  events/s accepted", figure(pw, 1, "events_per_s"), "report", -1);
    goal_line("  commits/s (fsync + fdatasync calls/s)", figure(pw, 1, "syncs_per_s"), "report", -1);
    double ingest = figure("BM_SpoolIngest", 1, "events_per_s");
    line("events/s into the spool, 8 threads, collector refusing", ingest, ">= 30000", ingest >= 30000);
    double ready = figure("BM_SpoolRestart", 1, "ready_ms");
    double in_spool = figure("BM_SpoolRestart", 1, "left_in_spool");
    line("start with " + std::to_string(static_cast<long>(std::isnan(in_spool) ? 0 : in_spool)) +
             " events in the spool, until a submit is accepted (ms)",
         ready, "<= 200", ready <= 200);
    double disk = figure("BM_SpoolFull", 1, "disk_MB"), bound = figure("BM_SpoolFull", 1, "bound_MB");
    line("spool on disk after an outage that filled it (MB)", disk, "<= " + std::to_string(bound + 1).substr(0, 5),
         disk <= bound + 1);
    double spool_drain = figure("BM_SpoolFull", 1, "drain_s");
    line("  all delivered after the collector's return (s; retry_max " + std::to_string(flags.retry_max_ms) + " ms)",
         spool_drain, "<= " + std::to_string(flags.retry_max_ms / 1000.0 + 10).substr(0, 5),
         spool_drain >= 0 && spool_drain <= flags.retry_max_ms / 1000.0 + 10);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!parse_flags(argc, argv)) return 2;

    collector server(collector_threads);
    if (!server.error().empty()) return 1;
    watchdog guard;
    dog = &guard;
    shared.server = &server;
    shared.event = bench::realistic_event();
    {
        // The queue holds the compressed body, as submit() builds it.
        std::string body;
        velmora::property_map copy = shared.event;  // build_payload() takes the values
        if (velmora_detail::build_payload(copy, body)) velmora::gzip(body);
        shared.event_bytes = velmora_detail::event_bytes(std::string(), body);
    }
    probe_spool();
    std::printf("%u CPUs; each event counts %zu bytes in the queue\n", std::thread::hardware_concurrency(),
                shared.event_bytes);
    std::fflush(stdout);

    auto once = [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    once(benchmark::RegisterBenchmark("BM_SyncPost", bm_sync, 1));
    for (int n : {2, 4, 8})
        once(benchmark::RegisterBenchmark(("BM_SyncPost/senders:" + std::to_string(n)).c_str(), bm_sync, n));
    once(benchmark::RegisterBenchmark("BM_SubmitLatency/healthy", bm_submit_latency, false));
    once(benchmark::RegisterBenchmark("BM_SubmitLatency/silent", bm_submit_latency, true));
    once(benchmark::RegisterBenchmark("BM_QueueMemory", bm_queue_memory));
    for (unsigned n : {1u, 2u, 4u, 8u})
        once(benchmark::RegisterBenchmark(("BM_DeliveryRate/workers:" + std::to_string(n)).c_str(), bm_delivery, n));
    once(benchmark::RegisterBenchmark("BM_Outage", bm_outage));
    once(benchmark::RegisterBenchmark("BM_ShutdownSilent", bm_shutdown));
    once(benchmark::RegisterBenchmark("BM_ForkUnderLoad", bm_forks));
    if (shared.spool_works) {
        once(benchmark::RegisterBenchmark("BM_WriteFloor", bm_write_floor));
        once(benchmark::RegisterBenchmark("BM_SpoolInsertFloor", bm_spool_insert_floor));
        once(benchmark::RegisterBenchmark("BM_SpoolSubmitLatency/process", bm_spool_latency, velmora_dispatcher::process));
        once(benchmark::RegisterBenchmark("BM_SpoolSubmitLatency/power", bm_spool_latency, velmora_dispatcher::power));
        once(benchmark::RegisterBenchmark("BM_SpoolIngest", bm_spool_ingest));
        once(benchmark::RegisterBenchmark("BM_SpoolRestart", bm_spool_restart));
        once(benchmark::RegisterBenchmark("BM_SpoolFull", bm_spool_full));
    } else {
        std::printf("spool: velmora_dispatcher::start returned null for a spool; spool benchmarks skipped\n");
    }
    int rc = bench::run_benchmarks(argc, argv, goals);
    dog = nullptr;
    return rc;
}
