// The CPU-bound steps of an event: payload assembly, compression, lookup.
//
// Every call is timed on its own (manual time), so that copying the input and
// trimming the heap between calls stay out of the figures.  Counters per call:
// heap bytes and allocations asked for, and minor page faults of the thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "reporting/field_table.h"
#include "reporting/payload.h"
#include "support.h"
#include "velmora.h"

// Times build_payload, the copy into a velmora object, four ways to gzip a payload, and lookup,
// each as a registered benchmark. Most loops prepare their input first, then bracket one call with
// call_cost and two clock reads, and hand the elapsed time to the library by SetIterationTime. The
// spawning compressors pass the payload through pipes with exchange and replace it on success. The
// names main registers are the keys goals uses to find its figures, so the two must change
// together. The allocator's trim threshold is process-wide state, which makes the order of
// registration matter.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Heap and page-fault totals of the calling thread over the calls it brackets.
struct call_cost {
    // Totals grow by one difference per start/stop pair; b0, a0 and f0 hold only the latest start.
    // Calls costing 300 and 500 bytes leave bytes at 800, which report() shows as 400 over two
    // iterations.
    std::size_t bytes = 0, allocations = 0;
    long faults = 0;
    std::size_t b0 = 0, a0 = 0;
    long f0 = 0;

    // Faults are read first here and last in stop(), so the fault window encloses the heap window.
    void start() noexcept {
        f0 = bench::minor_faults();
        b0 = bench_heap_bytes();
        a0 = bench_heap_allocations();
    }
    void stop() noexcept {
        bytes += bench_heap_bytes() - b0;
        allocations += bench_heap_allocations() - a0;
        faults += bench::minor_faults() - f0;
    }
    void report(benchmark::State& state) const {
        using benchmark::Counter;
        state.counters["heap_B"] = Counter(static_cast<double>(bytes), Counter::kAvgIterations);
        state.counters["allocs"] = Counter(static_cast<double>(allocations), Counter::kAvgIterations);
        state.counters["minflt"] = Counter(static_cast<double>(faults), Counter::kAvgIterations);
    }
};

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// Any kind other than "large" yields the realistic event, a misspelt one included.
velmora::property_map event_of(const std::string& kind) {
    return kind == "large" ? bench::large_event() : bench::realistic_event();
}

std::string payload_of(const std::string& kind) {
    auto props = event_of(kind);
    std::string payload;
    velmora_detail::build_payload(props, payload);
    return payload;
}

// ---- payload assembly

void bm_build_payload(benchmark::State& state, const std::string& kind) {
    const auto source = event_of(kind);
    call_cost cost;
    std::size_t size = 0;
    for (auto _ : state) {
        // A new copy for every call, made before the clock starts, so each call gets the same
        // event whatever the previous one did to its map.
        auto props = source;
        std::string payload;
        cost.start();
        auto t0 = clock_type::now();
        bool ok = velmora_detail::build_payload(props, payload);
        auto t1 = clock_type::now();
        cost.stop();
        // Keeps the results observable, so that the optimizer cannot drop the work being timed.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(payload.data());
        size = payload.size();
        state.SetIterationTime(seconds(t1 - t0));
    }
    cost.report(state);
    // A plain counter, shown as it stands: the size from the last iteration, not an average.
    state.counters["payload_B"] = static_cast<double>(size);
}

// What the reporter's constructor does with the application's map.
void bm_copy_event(benchmark::State& state, const std::string& kind) {
    const auto source = event_of(kind);
    call_cost cost;
    for (auto _ : state) {
        cost.start();
        auto t0 = clock_type::now();
        // The object lives until the end of the loop body, after cost.stop(), so its destruction
        // is in neither the time nor the counters.
        velmora event(source);
        auto t1 = clock_type::now();
        cost.stop();
        benchmark::DoNotOptimize(event.properties.size());
        state.SetIterationTime(seconds(t1 - t0));
    }
    cost.report(state);
}

// ---- compression

// Writes all of `in` to the child's input and reads its output until end of
// stream, polling both pipes so that neither side can block the other.
bool exchange(int to_child, int from_child, const std::string& in, std::string& out) {
    std::size_t sent = 0;
    char chunk[8192];
    out.clear();
    // With nothing to write, the pipe is closed at once, since the child would otherwise wait for
    // its end of input. The final comparison is then 0 == 0, a success.
    if (in.empty()) {
        ::close(to_child);
        to_child = -1;
    }
    while (from_child >= 0) {
        // Slot 0 is the child's output and slot 1 its input; the second is passed to poll only
        // while to_child is open, -1 marking a closed descriptor.
        pollfd p[2] = {{from_child, POLLIN, 0}, {to_child, POLLOUT, 0}};
        // The ten seconds limit each wait, not the whole exchange; a timeout returns 0 and leaves
        // the loop.
        int rc = ::poll(p, to_child >= 0 ? 2 : 1, 10000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        // Error and hang-up count as ready too: the write then fails, and that failure is what
        // closes the descriptor. Without them the loop would spin on a pipe whose reader has gone.
        if (to_child >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // The descriptor is non-blocking, so a write may take only part. Of 100000 bytes, a
            // first write of 65536 leaves the next to start at that offset with 34464.
            ssize_t n = ::write(to_child, in.data() + sent, in.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // Closing after the last byte gives the child its end of input, which it needs to
            // finish the stream. EAGAIN and EINTR keep the pipe open for another round.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == in.size()) {
                ::close(to_child);
                to_child = -1;
            }
        }
        // A child that has exited may show only POLLHUP; the read then returns 0 and ends the
        // loop.
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = ::read(from_child, chunk, sizeof chunk);
            if (n > 0) {
                out.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(from_child);
                from_child = -1;
            }
        }
    }
    // Still open here after a timeout or poll error, or when the child ended its output before
    // taking all its input.
    if (to_child >= 0) ::close(to_child);
    if (from_child >= 0) ::close(from_child);
    // Tells only that the input was fully written; whether the child succeeded is for the caller
    // to learn from its exit status.
    return sent == in.size();
}

// Compression by a child process, for comparison: the gzip
// program itself, or the shell command line that popen() would run.
std::int32_t spawn_gzip(std::string& payload, bool through_shell) {
    int in[2], out[2];
    // Close-on-exec keeps in[1] out of the child, which would otherwise hold its own input open
    // and never see it end. The copies dup2 makes on 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return 0;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* direct[] = {const_cast<char*>("gzip"), const_cast<char*>("-c"), const_cast<char*>("-f"),
                      nullptr};
    char* shell[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                     const_cast<char*>("gzip -c -f"), nullptr};
    pid_t pid;
    int rc = through_shell ? posix_spawn(&pid, "/bin/sh", &actions, nullptr, shell, environ)
                           : posix_spawn(&pid, "/usr/bin/gzip", &actions, nullptr, direct, environ);
    // The parent next closes its copies of the child's ends: while it held out[1], reading out[0]
    // could never reach end of stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns the error number itself; no child exists then, so there is nothing to
    // wait for.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return 0;
    }
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string compressed;
    bool fed = exchange(in[1], out[0], payload, compressed);
    int status = 0;
    // Reaps the child in every case, so that repeated iterations do not pile up zombies.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A return of 0 means failure and leaves payload as it was; the swap happens only after a
    // complete feed and a normal exit with status 0.
    if (!fed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    payload.swap(compressed);
    return static_cast<std::int32_t>(payload.size());
}

enum class compressor { library, zlib_default, spawn_gzip, spawn_shell };

std::int32_t compress(compressor c, std::string& payload) {
    switch (c) {
        case compressor::library: return velmora::gzip(payload);
        case compressor::zlib_default: return bench::zlib_default_gzip(payload);
        case compressor::spawn_gzip: return spawn_gzip(payload, false);
        case compressor::spawn_shell: return spawn_gzip(payload, true);
    }
    // Reached only by a value outside the enumerators.
    return 0;
}

// warm: the allocator keeps freed memory (trim threshold raised);
// default: glibc's own policy, which trims the top of the heap once more than
// 128 KB are free there; trim: malloc_trim(0) before every call, untimed.
enum class heap_mode { warm, fresh, trim };

constexpr int glibc_trim_threshold = 128 * 1024;

void bm_compress(benchmark::State& state, compressor c, const std::string& kind, heap_mode heap) {
    const std::string input = payload_of(kind);
    // 256 << 20 is 268435456 bytes. The setting holds for the whole process, hence the reset after
    // the loop.
    if (heap == heap_mode::warm) mallopt(M_TRIM_THRESHOLD, 256 << 20);
    call_cost cost;
    std::int32_t produced = 0;
    for (auto _ : state) {
        std::string payload = input;
        // Trimming follows the copy, so that the timed call itself meets the trimmed heap and pays
        // for getting pages back.
        if (heap == heap_mode::trim) malloc_trim(0);
        cost.start();
        auto t0 = clock_type::now();
        produced = compress(c, payload);
        auto t1 = clock_type::now();
        cost.stop();
        benchmark::DoNotOptimize(payload.data());
        if (produced <= 0) {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError("compression failed");
            break;
        }
        state.SetIterationTime(seconds(t1 - t0));
    }
    if (heap == heap_mode::warm) mallopt(M_TRIM_THRESHOLD, glibc_trim_threshold);
    cost.report(state);
    state.counters["bytes_in"] = static_cast<double>(input.size());
    state.counters["bytes_out"] = static_cast<double>(produced);
}

// ---- lookup

void bm_lookup_all(benchmark::State& state) {
    // Strings are built beforehand, leaving only the lookups in the loop.
    std::vector<std::string> codes(velmora_detail::field_codes.begin(),
                                   velmora_detail::field_codes.end());
    call_cost cost;
    // One bracket around the whole loop, so heap_B, allocs and minflt are per pass over all codes,
    // not per lookup.
    cost.start();
    for (auto _ : state) {
        for (const auto& code : codes) {
            std::string name = velmora::lookup(code);
            benchmark::DoNotOptimize(name.data());
        }
    }
    cost.stop();
    cost.report(state);
    // Items are single lookups: 1000 passes over 85 codes count as 85000.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * codes.size()));
}

void bm_lookup_miss(benchmark::State& state) {
    const std::string code = "zz";
    for (auto _ : state) {
        std::string name = velmora::lookup(code);
        benchmark::DoNotOptimize(name.data());
    }
}

// The performance goals for the compressor, from this run's figures.
void goals() {
    auto time = [](const std::string& c, const std::string& heap) {
        return bench::figure("BM_Compress/" + c + "/realistic/" + heap, 1, "time_us");
    };
    auto out = [](const std::string& c) {
        return bench::figure("BM_Compress/" + c + "/realistic/default_trim", 1, "bytes_out");
    };
    auto heap = [](const std::string& c) {
        return bench::figure("BM_Compress/" + c + "/realistic/default_trim", 1, "heap_B");
    };
    double lib = time("library", "default_trim");
    // The other time over the library's, so larger is better: 800 us against 10 us gives 80 and
    // meets the goal of 50.
    double spawn = time("spawn_gzip", "default_trim") / lib;
    double shell = time("spawn_shell", "default_trim") / lib;
    double cold = time("zlib_default", "default_trim") / lib;
    double trimmed = time("zlib_default", "malloc_trim") / time("library", "malloc_trim");
    // Turned the other way round: library over zlib default, so smaller is better.
    double warm = time("library", "warm") / time("zlib_default", "warm");
    // 402 bytes against 400 gives 0.005, within the 1%; fabs below makes a smaller output count as
    // a deviation too.
    double size = out("library") / out("zlib_default") - 1;
    bench::goal_line("compressor vs spawning gzip per event, 1 KB (times faster)", spawn, ">= 50",
                     spawn >= 50);
    bench::goal_line("compressor vs gzip through a shell, as popen runs it (times faster)", shell,
                     "report", -1);
    bench::goal_line("compressor vs zlib default state, 1 KB, default trim (times faster)", cold,
                     ">= 4", cold >= 4);
    bench::goal_line("  the same with malloc_trim(0) between calls (times faster)", trimmed,
                     "report", -1);
    // "No slower": equal within the run-to-run noise of a few percent.
    bench::goal_line("compressor / zlib default state, 1 KB, warm heap (time ratio)", warm,
                     "<= 1 (+5%)", warm <= 1.05);
    bench::goal_line("compressed size vs zlib default state, 1 KB (relative)", size, "within 1%",
                     std::fabs(size) <= 0.01);
    bench::goal_line("compressor heap per call, 1 KB (bytes)", heap("library"), "report", -1);
    bench::goal_line("zlib default state heap per call, 1 KB (bytes)", heap("zlib_default"),
                     "report", -1);
}

}  // namespace

int main(int argc, char** argv) {
    // A child that exits early must not kill the benchmark with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    for (const std::string kind : {"realistic", "large"}) {
        benchmark::RegisterBenchmark(("BM_BuildPayload/" + kind).c_str(), bm_build_payload, kind)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_CopyEvent/" + kind).c_str(), bm_copy_event, kind)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }

    // glibc's default policy first: raising the trim threshold for the warm
    // runs also turns off its adaptive mmap threshold for the rest of the process.
    struct named_heap {
        const char* name;
        heap_mode mode;
    };
    const named_heap heaps[] = {
        {"default_trim", heap_mode::fresh}, {"malloc_trim", heap_mode::trim}, {"warm", heap_mode::warm}};
    for (const auto& h : heaps) {
        for (const std::string kind : {"realistic", "large"}) {
            for (auto [cname, c] : {std::pair{"library", compressor::library},
                                    std::pair{"zlib_default", compressor::zlib_default},
                                    std::pair{"spawn_gzip", compressor::spawn_gzip},
                                    std::pair{"spawn_shell", compressor::spawn_shell}}) {
                // A child process starts with a heap of its own: one mode is enough.
                bool spawns = c == compressor::spawn_gzip || c == compressor::spawn_shell;
                // Leaves 16 of the 24 combinations: two spawning compressors skip two modes for
                // each of two kinds.
                if (spawns && h.mode != heap_mode::fresh) continue;
                std::string name = std::string("BM_Compress/") + cname + "/" + kind + "/" + h.name;
                benchmark::RegisterBenchmark(name.c_str(), bm_compress, c, kind, h.mode)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }

    // Lookups keep the library's own timing, as their loops never call SetIterationTime.
    benchmark::RegisterBenchmark("BM_Lookup/all_85_codes", bm_lookup_all)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("BM_Lookup/miss", bm_lookup_miss)->Unit(benchmark::kNanosecond);

    return bench::run_benchmarks(argc, argv, goals);
}
