// post_event against the floor of one event: resolve the collector, connect
// a fresh TCP socket, send the request, wait for the reply, read it, close.
//
// This process runs the collector, on a free loopback port.  post_event and
// post have their endpoint built in, so the measured paths are theirs with
// this endpoint: post_event_to() and post_here() call the library's internal
// functions exactly as post_event and post do.  The floor sends the very
// bytes the library sends (built by the library from the same event) with
// the same system calls and nothing else.
//
// `post_bench --sustained` is the sustained-rate run that time_wait.sh starts
// in a network namespace of its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "delivery/request.h"
#include "reporting/payload.h"
#include "support.h"
#include "velmora.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the collector

enum class after_reply {
    close,      // reply, then close
    keep_open,  // reply, then wait for the client to close (as nginx does with HTTP/1.1)
};

// A collector on `host` and a free port: worker threads with an epoll set
// each, sharing one listening socket; every connection is read until one
// request is complete, answered once, and then closed or kept open.
class collector {
public:
    collector(const char* host, int workers) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;  // any free port
        socklen_t length = sizeof addr;
        if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            error_ = std::string("cannot listen on ") + host + ": " + std::strerror(errno);
            return;
        }
        port_ = ntohs(addr.sin_port);
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    }

    ~collector() {
        if (stop_ >= 0) {
            std::uint64_t one = 1;
            if (::write(stop_, &one, sizeof one) < 0) std::abort();
        }
        for (auto& t : threads_) t.join();
        if (stop_ >= 0) ::close(stop_);
        ::close(listener_);
    }

    collector(const collector&) = delete;
    collector& operator=(const collector&) = delete;

    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    void set_mode(after_reply m) { mode_.store(m); }

private:
    struct connection {
        std::string in;
        bool replied = false;
    };

    static bool request_complete(const std::string& data) {
        auto end = data.find("\n\n");
        if (end == std::string::npos) return false;
        std::size_t body = 0;
        auto pos = data.find("\nContent-Length: ");
        if (pos != std::string::npos && pos < end)
            body = std::strtoul(data.c_str() + pos + 17, nullptr, 10);
        return data.size() >= end + 2 + body + 2;
    }

    // Reads what has arrived and answers a complete request; false when the
    // connection is finished and is to be closed.
    bool serve(int fd, connection& c) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (!c.replied) c.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;  // reset by the client
        }
        if (!c.replied && request_complete(c.in)) {
            bool keep = mode_.load() == after_reply::keep_open;
            static const char keep_reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            static const char close_reply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            const char* reply = keep ? keep_reply : close_reply;
            std::size_t size = keep ? sizeof keep_reply - 1 : sizeof close_reply - 1;
            if (::send(fd, reply, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
            c.replied = true;
            std::string().swap(c.in);
            if (!keep) return false;
        }
        return true;
    }

    void run() {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.fd = listener_;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
        ev.events = EPOLLIN;
        ev.data.fd = stop_;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);
        std::unordered_map<int, connection> open;
        epoll_event ready[64];
        for (bool stopping = false; !stopping;) {
            int n = ::epoll_wait(ep, ready, 64, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            for (int i = 0; i < n; ++i) {
                int fd = ready[i].data.fd;
                if (fd == stop_) {
                    stopping = true;
                } else if (fd == listener_) {
                    for (int k = 0; k < 16; ++k) {
                        int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) break;
                        // The request has usually arrived with the handshake: serve it at once.
                        auto& conn = open[c];
                        if (!serve(c, conn)) {
                            ::close(c);
                            open.erase(c);
                            continue;
                        }
                        epoll_event cev{};
                        cev.events = EPOLLIN | EPOLLRDHUP;
                        cev.data.fd = c;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    }
                } else if (auto it = open.find(fd); it != open.end() && !serve(fd, it->second)) {
                    ::close(fd);
                    open.erase(it);
                }
            }
        }
        for (auto& entry : open) ::close(entry.first);
        ::close(ep);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    int stop_ = -1;
    std::atomic<after_reply> mode_{after_reply::close};
    std::vector<std::thread> threads_;
    std::string error_;
};

constexpr int collector_workers = 8;
constexpr const char* collector_host = "127.0.0.1";

// ---- the floor

// One event's kernel work and nothing else: resolve, connect, send the
// pre-built request, wait for the reply, read it once, close.  The close is
// the library's: abortive once a reply was read (`abortive`), normal else.
// Returns the bytes read, or -1 with `error` set.
ssize_t floor_post(const char* host, const char* port, const std::string& request, char* reply,
                   std::size_t room, bool abortive, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host, port, &hints, &found)) {
        error = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        ::freeaddrinfo(found);
        return -1;
    }
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    ssize_t n = -1;
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    if (rc != 0) {
        error = errno;
    } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(request.size())) {
        error = errno;
    } else if ((ready = ::poll(&p, 1, 10000)) != 1) {
        error = ready == 0 ? ETIMEDOUT : errno;
    } else if ((n = ::recv(fd, reply, room, 0)) < 0) {
        error = errno;
    } else if (n == 0) {
        error = ECONNRESET;
    }
    if (n > 0 && abortive) {
        linger no_linger{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    }
    ::close(fd);
    return n > 0 ? n : -1;
}

// ---- what the benchmarks share, prepared once in main()

struct fixture {
    collector* server = nullptr;
    velmora_detail::endpoint to{collector_host, 0};  // the collector's
    velmora::property_map event;
    std::string payload;  // the event's payload, before compression
    std::string body;     // the event's payload as velmora::gzip compresses it
    std::string request;  // the bytes the library sends for it
    std::string host, port;
};
fixture shared;

void prepare(collector& server) {
    shared.server = &server;
    shared.to.port = server.port();
    shared.event = bench::realistic_event();
    auto props = shared.event;
    velmora_detail::build_payload(props, shared.payload);
    shared.body = shared.payload;
    std::int32_t length = velmora::gzip(shared.body);
    velmora_detail::request_head head{&shared.to, nullptr, 1, length};
    shared.request = velmora_detail::request_bytes(head, shared.body.data());
    shared.host = shared.to.host;
    shared.port = std::to_string(shared.to.port);
}

// velmora::post towards the collector of this process: post_to with post's
// step limit.
std::int32_t post_here(const char* body, std::int32_t length, const char* forward_ip, std::int32_t tp) {
    return velmora_detail::post_to(shared.to, velmora_detail::step_limit, body, length, forward_ip, tp);
}

// event.post_event(forward_ip, tp) towards the collector of this process:
// the same steps as velmora::post_event (src/reporting/reporter.cpp).
std::int32_t post_event_to(velmora& event, const char* forward_ip, std::int32_t tp) {
    if (event.properties.empty()) return 0;
    std::string payload;
    if (!velmora_detail::build_payload(event.properties, payload)) return 0;
    std::int32_t length = velmora::gzip(payload);
    if (length == 0) return 0;
    return post_here(payload.data(), length, forward_ip, tp);
}

struct reply_buffer {
    std::vector<char> bytes = std::vector<char>(shared.body.size() + velmora_detail::spare_bytes);
};

// An event as an application builds it: the reporter takes a copy of its map.
velmora new_event() { return velmora(shared.event); }

// The same event with zlib's default state in place of the library's sized
// one: the path before the compressor was sized to the event.
std::int32_t post_event_zlib_default(velmora& event) {
    std::string payload;
    if (!velmora_detail::build_payload(event.properties, payload)) return 0;
    std::int32_t length = bench::zlib_default_gzip(payload);
    return post_here(payload.data(), length, nullptr, 1);
}

ssize_t floor_once(reply_buffer& r, bool abortive = true) {
    int error = 0;
    return floor_post(shared.host.c_str(), shared.port.c_str(), shared.request, r.bytes.data(),
                      r.bytes.size(), abortive, error);
}

// ---- benchmarks

// Four arms interleaved call by call, in rotating order, so that they share
// the machine's state: post_event (payload, compression and delivery; the
// reporter is constructed before the clock starts), post (delivery of the
// pre-compressed body), the floor, and the compression of the event's
// payload alone (the copy it works on is made before the clock starts).
// post_event cannot cost less than floor + compression: the wire bytes are fixed.
void bm_vs_floor(benchmark::State& state, after_reply mode) {
    if (state.thread_index() == 0) shared.server->set_mode(mode);
    reply_buffer r;
    constexpr int arms = 4;
    double spent[arms] = {0, 0, 0, 0};
    int first = state.thread_index() % arms;
    for (auto _ : state) {
        double iteration = 0;
        for (int k = 0; k < arms; ++k) {
            int arm = (first + k) % arms;
            velmora event = new_event();  // the application's part, not timed
            std::string payload = shared.payload;
            auto t0 = clock_type::now();
            std::int64_t n = arm == 0   ? post_event_to(event, nullptr, 1)
                             : arm == 1 ? post_here(shared.body.data(),
                                                    static_cast<std::int32_t>(shared.body.size()), nullptr, 1)
                             : arm == 2 ? floor_once(r)
                                        : velmora::gzip(payload);
            auto t1 = clock_type::now();
            benchmark::DoNotOptimize(n);
            if (n <= 0) {
                state.SkipWithError("a call failed: is the collector reachable?");
                break;
            }
            spent[arm] += seconds(t1 - t0);
            iteration += seconds(t1 - t0);
        }
        state.SetIterationTime(iteration);
        first = (first + 1) % arms;
    }
    using benchmark::Counter;
    state.counters["event_us"] = Counter(spent[0] * 1e6, Counter::kAvgIterations);
    state.counters["post_us"] = Counter(spent[1] * 1e6, Counter::kAvgIterations);
    state.counters["floor_us"] = Counter(spent[2] * 1e6, Counter::kAvgIterations);
    state.counters["gzip_us"] = Counter(spent[3] * 1e6, Counter::kAvgIterations);
    if (spent[2] > 0) {
        state.counters["event/floor"] = Counter(spent[0] / spent[2], Counter::kAvgThreads);
        state.counters["post/floor"] = Counter(spent[1] / spent[2], Counter::kAvgThreads);
        state.counters["event/(floor+gzip)"] =
            Counter(spent[0] / (spent[2] + spent[3]), Counter::kAvgThreads);
    }
}

enum class path { event, event_zlib_default, floor };

// Process CPU time (all threads, the collector's included) over wall time.
struct cpu_meter {
    double cpu0 = 0;
    clock_type::time_point wall0;
    static double process_cpu() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    void start() {
        cpu0 = process_cpu();
        wall0 = clock_type::now();
    }
    double cores() const { return (process_cpu() - cpu0) / seconds(clock_type::now() - wall0); }
};

// One path on its own, for events per second at each thread count.  An
// event is timed whole, as the application pays for it: the reporter copies
// the map, then post_event.  Heap bytes and allocations are post_event's
// (or the floor call's), page faults the thread's; `cores` is how many CPUs
// the whole process kept busy.
void bm_path(benchmark::State& state, path p, after_reply mode) {
    if (state.thread_index() == 0) shared.server->set_mode(mode);
    reply_buffer r;
    std::size_t bytes = 0, allocations = 0;
    cpu_meter cpu;
    long faults = bench::minor_faults();
    bool metering = false;
    for (auto _ : state) {
        if (!metering) {
            cpu.start();  // after the threads met at the start of the loop
            metering = true;
        }
        std::int64_t n;
        if (p == path::floor) {
            std::size_t b0 = bench_heap_bytes(), a0 = bench_heap_allocations();
            n = floor_once(r);
            bytes += bench_heap_bytes() - b0;
            allocations += bench_heap_allocations() - a0;
        } else {
            velmora event = new_event();
            std::size_t b0 = bench_heap_bytes(), a0 = bench_heap_allocations();
            n = p == path::event ? post_event_to(event, nullptr, 1) : post_event_zlib_default(event);
            bytes += bench_heap_bytes() - b0;
            allocations += bench_heap_allocations() - a0;
        }
        benchmark::DoNotOptimize(n);
        if (n <= 0) {
            state.SkipWithError("a call failed: is the collector reachable?");
            break;
        }
    }
    faults = bench::minor_faults() - faults;
    using benchmark::Counter;
    state.SetItemsProcessed(state.iterations());
    state.counters["heap_B"] = Counter(static_cast<double>(bytes), Counter::kAvgIterations);
    state.counters["allocs"] = Counter(static_cast<double>(allocations), Counter::kAvgIterations);
    state.counters["minflt"] = Counter(static_cast<double>(faults), Counter::kAvgIterations);
    if (state.thread_index() == 0) state.counters["cores"] = cpu.cores();
}

// post_event's steps, composed as it composes them, each timed: where an
// event's time goes when the calls run between network round trips (with
// caches that the kernel's work has cooled) rather than in a tight loop.
void bm_phases(benchmark::State& state, after_reply mode) {
    shared.server->set_mode(mode);
    double spent[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        auto t0 = clock_type::now();
        velmora event(shared.event);
        auto t1 = clock_type::now();
        std::string payload;
        bool built = velmora_detail::build_payload(event.properties, payload);
        auto t2 = clock_type::now();
        std::int32_t length = velmora::gzip(payload);
        auto t3 = clock_type::now();
        std::int32_t n = post_here(payload.data(), length, nullptr, 1);
        auto t4 = clock_type::now();
        benchmark::DoNotOptimize(built);
        if (n <= 0) {
            state.SkipWithError("a call failed: is the collector reachable?");
            break;
        }
        spent[0] += seconds(t1 - t0);
        spent[1] += seconds(t2 - t1);
        spent[2] += seconds(t3 - t2);
        spent[3] += seconds(t4 - t3);
    }
    using benchmark::Counter;
    state.counters["copy_us"] = Counter(spent[0] * 1e6, Counter::kAvgIterations);
    state.counters["build_us"] = Counter(spent[1] * 1e6, Counter::kAvgIterations);
    state.counters["gzip_us"] = Counter(spent[2] * 1e6, Counter::kAvgIterations);
    state.counters["post_us"] = Counter(spent[3] * 1e6, Counter::kAvgIterations);
}

// ---- sustained rate (time_wait.sh)

// Counts the library's one-line diagnostics by their text, read from a pipe
// that stands in for standard error during the run.
class stderr_tally {
public:
    stderr_tally() {
        saved_ = ::dup(2);
        if (::pipe2(pipe_, O_CLOEXEC) != 0) std::abort();
        ::dup2(pipe_[1], 2);
        reader_ = std::thread([this] { read_lines(); });
    }
    // Restores standard error and returns the count of each line.
    std::map<std::string, std::uint64_t> finish() {
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(pipe_[1]);
        reader_.join();
        ::close(pipe_[0]);
        return lines_;
    }

private:
    void read_lines() {
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe_[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0, end;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                ++lines_[pending.substr(start, end - start)];
                start = end + 1;
            }
            pending.erase(0, start);
        }
    }

    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::thread reader_;
    std::map<std::string, std::uint64_t> lines_;
};

int sustained(int argc, char** argv) {
    int threads = 8;
    double duration = 120;
    bool library = true;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--threads=", 0) == 0) {
            threads = std::atoi(a.c_str() + 10);
        } else if (a.rfind("--seconds=", 0) == 0) {
            duration = std::atof(a.c_str() + 10);
        } else if (a == "--client=library") {
            library = true;
        } else if (a == "--client=normal-close") {
            library = false;
        } else {
            std::fprintf(stderr,
                         "usage: %s --sustained [--threads=N] [--seconds=S] "
                         "[--client=library|normal-close]\n",
                         argv[0]);
            return 2;
        }
    }
    if (threads < 1 || threads > 1024 || !(duration > 0)) {
        std::fprintf(stderr, "--threads must be 1..1024 and --seconds positive\n");
        return 2;
    }

    collector server(collector_host, collector_workers);
    if (!server.error().empty()) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    server.set_mode(after_reply::keep_open);
    prepare(server);

    std::printf("client: %s, %d threads, %.0f s, collector keeps connections open after replying\n",
                library ? "the library (post_event)" : "the floor's steps with a normal close",
                threads, duration);
    std::fflush(stdout);

    std::atomic<std::uint64_t> delivered{0}, failed{0};
    std::mutex errors_mutex;
    std::map<std::string, std::uint64_t> floor_errors;
    auto start = clock_type::now();
    auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double>(duration));
    stderr_tally tally;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            reply_buffer r;
            std::map<std::string, std::uint64_t> mine;
            while (clock_type::now() < deadline) {
                bool ok;
                if (library) {
                    velmora event = new_event();
                    ok = post_event_to(event, nullptr, 1) > 0;
                } else {
                    int error = 0;
                    ok = floor_post(shared.host.c_str(), shared.port.c_str(), shared.request,
                                    r.bytes.data(), r.bytes.size(), false, error) > 0;
                    if (!ok) ++mine[std::strerror(error)];
                }
                (ok ? delivered : failed).fetch_add(1, std::memory_order_relaxed);
            }
            std::lock_guard<std::mutex> lock(errors_mutex);
            for (auto& [text, n] : mine) floor_errors[text] += n;
        });
    }
    for (auto next = start + std::chrono::seconds(10); next < deadline; next += std::chrono::seconds(10)) {
        std::this_thread::sleep_until(next);
        std::printf("  %5.0f s: %llu delivered, %llu failed\n", seconds(next - start),
                    static_cast<unsigned long long>(delivered.load()),
                    static_cast<unsigned long long>(failed.load()));
        std::fflush(stdout);
    }
    for (auto& c : clients) c.join();
    double elapsed = seconds(clock_type::now() - start);
    auto messages = tally.finish();
    for (auto& [text, n] : floor_errors) messages[text] += n;

    std::uint64_t calls = delivered + failed;
    std::printf("calls            %llu\n", static_cast<unsigned long long>(calls));
    std::printf("delivered        %llu\n", static_cast<unsigned long long>(delivered.load()));
    std::printf("failed calls     %llu\n", static_cast<unsigned long long>(failed.load()));
    std::printf("events/s         %.0f\n", static_cast<double>(delivered) / elapsed);
    std::printf("elapsed s        %.1f\n", elapsed);
    for (auto& [text, n] : messages)
        std::printf("  %8llu x %s\n", static_cast<unsigned long long>(n), text.c_str());
    return delivered > 0 ? 0 : 1;
}

// The performance goals for the event path, from this run's figures.
void goals() {
    using bench::figure;
    using bench::goal_line;
    for (const char* mode : {"keep_open", "close"}) {
        std::string m = mode;
        double event = figure("BM_PostEventVsFloor/" + m, 1, "event/floor");
        double post = figure("BM_PostEventVsFloor/" + m, 1, "post/floor");
        double limit = figure("BM_PostEventVsFloor/" + m, 1, "event/(floor+gzip)");
        goal_line("post_event / (floor + compression), 1 thread, collector " + m, limit, "<= 1.03",
                  limit <= 1.03);
        goal_line("  post (delivery of the compressed body) / floor", post, "<= 1.02", post <= 1.02);
        goal_line("  post_event / floor", event, "<= 1.10", event <= 1.10);
    }
    double heap = figure("BM_PostEvent/keep_open", 1, "heap_B");
    double faults = figure("BM_PostEvent/keep_open", 1, "minflt");
    goal_line("heap asked for per post_event, 1 KB payload (bytes)", heap, "<= 32768", heap <= 32768);
    goal_line("page faults per post_event, steady state", faults, "< 0.01", faults < 0.01);
    goal_line("  the same path with zlib's default state: heap (bytes)",
              figure("BM_PostEventZlibDefault/keep_open", 1, "heap_B"), "report", -1);
    goal_line("  the same path with zlib's default state: page faults",
              figure("BM_PostEventZlibDefault/keep_open", 1, "minflt"), "report", -1);
    for (const char* path : {"BM_PostEvent/keep_open", "BM_Floor/keep_open"}) {
        std::string p = path;
        double one = figure(p, 1, "items_per_second");
        for (int threads : {1, 2, 4, 8, 16}) {
            double rate = figure(p, threads, "items_per_second");
            char what[128], scale[32];
            std::snprintf(what, sizeof what, "%s, %2d threads: events/s (%4.1f cores busy)", path,
                          threads, figure(p, threads, "cores"));
            std::snprintf(scale, sizeof scale, "x %.2f", rate / one);
            goal_line(what, rate, scale, -1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "--sustained") == 0) return sustained(argc, argv);

    collector server(collector_host, collector_workers);
    if (!server.error().empty()) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    prepare(server);

    struct named_mode {
        const char* name;
        after_reply mode;
    };
    const named_mode modes[] = {{"close", after_reply::close}, {"keep_open", after_reply::keep_open}};
    for (const auto& m : modes) {
        benchmark::RegisterBenchmark((std::string("BM_PostEventVsFloor/") + m.name).c_str(),
                                     bm_vs_floor, m.mode)
            ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(16)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (const auto& m : modes) {
        for (auto [pname, p] : {std::pair{"BM_PostEvent/", path::event}, std::pair{"BM_Floor/", path::floor}}) {
            benchmark::RegisterBenchmark((pname + std::string(m.name)).c_str(), bm_path, p, m.mode)
                ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(16)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RegisterBenchmark("BM_PostEventPhases/keep_open", bm_phases, after_reply::keep_open)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_PostEventZlibDefault/keep_open", bm_path, path::event_zlib_default,
                                 after_reply::keep_open)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    return bench::run_benchmarks(argc, argv, goals);
}
